// The pages of the browser interface (home, login, test, configuration editor), the static
// files under /static/ and the helpers that build what the templates show.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>

#include <cstddef>
#include <kainjow/mustache.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "webserver/server.h"

namespace webserver {

// The most of a login form that is read.
inline constexpr std::size_t kMaxLoginBody = std::size_t{1} << 20;

// The base address of the usage-tracking image, fixed when the program is built (empty unless
// the build sets PRINTSERVER_TRACKING_PIXEL_BASE). With an empty base the home page carries no
// tracking image.
std::string_view TrackingPixelBase();

// The About dialog's system and processor names for what the system calls them: the system in
// lower case ("linux", "windows"); the processor by its usual short name ("x86_64" and "AMD64"
// are "amd64", "i686" and "x86" are "386", "aarch64" is "arm64", "armv7l" is "arm"), any other
// in lower case, "unknown" when there is none.
std::string AboutSystem(std::string_view system);
std::string AboutArch(std::string_view processor);

// Escapes text as a URL query component: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte "%XX" (upper-case hex).
std::string urlEncode(std::string_view s);

// The tracking image address: `base`, then "?" and the pairs key=value (both urlEncode'd) in
// ascending byte order of the keys, joined with "&"; `base` alone when there are no pairs.
std::string buildTrackingPixel(std::string_view base,
                               const std::map<std::string, std::string>& params);

// The values every page may show: LogoPath, Printer, Printers (each {name, url, selected}),
// Version, Host, Port, Config (the record's fields, the password left out), LabelsPrinted, OS,
// Arch, AlertWarning and AlertSuccess (empty), DefaultPrinterMissing (the default printer is
// not installed) and LoggedIn (a login is set: the protected pages show a logout). Read anew
// on every call. renderPage adds Title from the page file when the params have none.
kainjow::mustache::data newTemplateParams(const Server& server);

// The content type of a static file from its name's extension (letter case ignored): what the
// platform registers for it, else the built-in table, else "".
std::string contentTypeFor(std::string_view name);

// "/login": POST checks the form (loginPost); every other method gets the login form.
void login(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);
// Opens a session when the body's "username" and "password" are the configured ones: cookie
// "session" (Path=/, HttpOnly, SameSite=Lax, and Secure over HTTPS) and 302 to "/". Otherwise
// the login page again with "Wrong user name or password" (401) and a log line naming the user
// and the client's address. A client that failed too often (server.loginThrottle) gets the
// login page with the time to wait (429, Retry-After) and is not checked.
void loginPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/logout" (POST, same-site gate): ends the request's session, clears its cookie and
// redirects to "/login".
void logout(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/log": login, then the same-site gate; the last lines of log.log in a page.
void logGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/test" (open): the label and packing-slip test page.
void testLabelGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/static/NAME": the file embed/NAME (working folder first, then the store) with its content
// type and the page headers (http::SetPageHeaders); 404 "404 page not found" when it is missing,
// empty, or NAME holds a ".." element or a NUL byte (which would cut the name the system opens
// short of the one the type comes from).
void StaticHandler(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/config": login, then the same-site gate; POST saves (editConfigPost), every other method
// shows config.json in the editor with the "alert-warning" flash.
void editConfigGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);
// Replaces config.json with a non-empty "config" body value (atomically) when the start-up's
// configuration::Parse accepts it, leaves the "alert-warning" flash and redirects to
// "/config" (as it does for an empty value, which saves nothing). A text the start-up would
// refuse (400), a host the next start could not listen at (400, the same check for both
// buttons) or a failed write (500) leaves config.json as it was and shows the editor again
// with the posted text and a warning that says why.
// With "restart=1" ("Save and restart"), after the save the editor page says the server is
// restarting (its
// script waits for the new run's /info, then opens the editor there), goes out whole, and
// after server.restartDelay the process restarts (server.restartProcess). A restart that
// fails is logged and the server goes on.
void editConfigPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// Renders "/embed/layout.html" around the page file `page` ("/embed/index.html") with `params`
// into the reply (`status`, text/html). When `abandonOnParseError` and either template does not
// parse, the failure is logged and the request abandoned without a reply; otherwise what
// rendered before the failure is sent and the failure logged. The templates see, besides
// `params`, HasLogoPath, HasAlertWarning, HasAlertSuccess and HasTrackingPixelUrl: whether that
// text is non-empty. The reply carries the page headers (http::SetPageHeaders), with
// `connectTo` as the one other origin the page's script may ask.
void renderPage(http::Reply& reply, std::string_view page, const kainjow::mustache::data& params,
                bool abandonOnParseError, int status = 200, std::string_view connectTo = "");

}  // namespace webserver
