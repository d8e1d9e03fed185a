// The gate of the routes that change the server's state (/shutdown, /printer/, /config):
// requests a browser sends on behalf of another site, and requests for a host name that is
// not this machine's (DNS rebinding), are refused.
#pragma once

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>

#include <expected>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "webserver/server.h"

namespace webserver {

// The names a request may address the server by, besides IP addresses and "localhost".
struct SiteNames {
  std::string configuredHost;  // Config.Host
  std::string machineName;     // this machine's host name
};

// Decides whether `request` may change the server's state; the error says why not:
//  - a Host header whose name is neither an IPv4 or bracketed IPv6 address, "localhost" (or a
//    name under ".localhost"), the machine's name (also under ".local") nor the configured
//    host (letter case and a final dot ignored): a page on another site whose name was pointed
//    at this machine;
//  - Sec-Fetch-Site "cross-site" or "same-site": the browser says another site sent it;
//  - an Origin header that names another origin than the one the request addresses (its
//    scheme, `secure` meaning https, and its Host), "null" included.
// Requests without those headers (command-line clients, scripts) pass, as do the pages' own
// links and scripts (Sec-Fetch-Site "same-origin", or "none" for a typed address).
std::expected<void, std::string> CheckSameSite(const Poco::Net::HTTPRequest& request, bool secure,
                                               const SiteNames& names);

// For handlers of state-changing routes: true when CheckSameSite admits the request; otherwise
// logs the refusal, answers 403 and returns false (the handler then stops).
bool RequireSameSite(const Server& server, Poco::Net::HTTPServerRequest& request,
                     http::Reply& reply);

}  // namespace webserver
