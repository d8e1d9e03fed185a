// Page assembly and the page handlers: every view reads its templates through the asset store
// and parses them anew, so a replacement file under embed/ shows at the next request.
#include "webserver/pages.h"

#include <Poco/Net/HTTPRequest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

#include "embed/embed.h"
#include "http/body.h"
#include "http/buffered_request.h"
#include "http/cookies.h"
#include "http/form.h"
#include "http/listener.h"
#include "http/router.h"
#include "logging/logger.h"
#include "printroad/dispatch.h"
#include "sys/crypto_api.h"
#include "sys/file.h"
#include "sys/temp_file.h"
#include "util/quote.h"
#include "webserver/flash.h"
#include "webserver/gate.h"
#include "webserver/handlers.h"
#include "webserver/login_throttle.h"
#include "webserver/platform.h"

#ifndef PRINTSERVER_TRACKING_PIXEL_BASE
#define PRINTSERVER_TRACKING_PIXEL_BASE ""
#endif

namespace webserver {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

constexpr std::string_view kLayout = "/embed/layout.html";

// The title of a page file's page (the part before the program's name in the window title).
std::string pageTitle(std::string_view page) {
  static const std::map<std::string, std::string, std::less<>> kTitles = {
      {"/embed/index.html", "Status"}, {"/embed/test.html", "Test labels"},
      {"/embed/login.html", "Log in"}, {"/embed/config.html", "Configuration"},
      {"/embed/log.html", "Log"},      {"/embed/certificate.html", "HTTPS certificate"},
  };
  auto it = kTitles.find(page);
  return it == kTitles.end() ? std::string() : it->second;
}

// The login page: no menu, no About values, and `error` (plain text) when there is one.
void showLogin(http::Reply& reply, const std::string& error, int status) {
  data params(data::type::object);
  params.set("HideMenu", true);
  params.set("LoggedIn", false);
  params.set("LoginError", error);
  params.set("HasLoginError", !error.empty());
  renderPage(reply, "/embed/login.html", params, false, status);
}

// The lines a log page shows, at most this many, from at most the file's last bytes.
constexpr size_t kLogLines = 200;
constexpr std::streamoff kLogTail = 256 * 1024;

// The last kLogLines lines of the file at `path` (only its last kLogTail bytes are read, so a
// large log costs no more than a small one); the error says why it cannot be read.
std::expected<std::string, std::string> logTail(const std::string& path) {
  std::ifstream in(sys::Utf8Path(path), std::ios::binary);
  if (!in) return std::unexpected("open " + path + ": cannot be read");
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff start = size > kLogTail ? size - kLogTail : 0;
  in.seekg(start);
  std::string text(static_cast<size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // A cut through the middle of a line drops that line.
  if (start > 0) {
    size_t firstEnd = text.find('\n');
    text.erase(0, firstEnd == std::string::npos ? text.size() : firstEnd + 1);
  }
  size_t lines = 0;
  size_t from = text.size();
  if (from > 0 && text.back() == '\n') --from;
  while (from > 0) {
    size_t nl = text.rfind('\n', from - 1);
    if (++lines == kLogLines || nl == std::string::npos) {
      from = nl == std::string::npos ? 0 : nl + 1;
      break;
    }
    from = nl;
  }
  return text.substr(from);
}

std::string configPath(const Server& server) { return server.config.ExecPath + "/config.json"; }

// A user name as a log line shows it: quoted and escaped, so that nothing from the request
// breaks the line, and cut after 64 bytes, so that a guesser cannot fill the log.
std::string loggedUser(std::string_view username) {
  constexpr size_t kShown = 64;
  if (username.size() <= kShown) return util::Quote(username);
  return util::Quote(username.substr(0, kShown)) + "...";
}

// The editor again after a save that did not happen: the posted text stays in it to be fixed,
// and the warning says why (`why` is plain text).
void showUnsaved(const Server& server, http::Reply& reply, const std::string& text, int status,
                 const std::string& why) {
  data params = newTemplateParams(server);
  params.set("config", text);
  params.set("AlertWarning", http::EscapeHTML(why));
  renderPage(reply, "/embed/config.html", params, false, status);
}

}  // namespace

namespace {

std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string AboutSystem(std::string_view system) {
  return system.empty() ? std::string("unknown") : lowerCase(system);
}

std::string AboutArch(std::string_view processor) {
  static const std::map<std::string, std::string, std::less<>> kShort = {
      {"x86_64", "amd64"},  {"amd64", "amd64"}, {"x64", "amd64"},  {"i386", "386"},
      {"i486", "386"},      {"i586", "386"},    {"i686", "386"},   {"x86", "386"},
      {"aarch64", "arm64"}, {"arm64", "arm64"}, {"armv6l", "arm"}, {"armv7l", "arm"},
      {"arm", "arm"},
  };
  if (processor.empty()) return "unknown";
  std::string lower = lowerCase(processor);
  auto it = kShort.find(lower);
  return it != kShort.end() ? it->second : lower;
}

std::string_view TrackingPixelBase() { return PRINTSERVER_TRACKING_PIXEL_BASE; }

std::string urlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string buildTrackingPixel(std::string_view base,
                               const std::map<std::string, std::string>& params) {
  // std::map orders its keys by byte value.
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query.push_back('&');
    query += urlEncode(key) + "=" + urlEncode(value);
  }
  std::string url(base);
  if (!query.empty()) url += "?" + query;
  return url;
}

data newTemplateParams(const Server& server) {
  const configuration::Config& c = server.config;
  const std::string printer = c.Printer();
  const std::string port = c.Port();

  data printers = data::type::list;
  bool defaultInstalled = false;
  for (const std::string& name : printroad::GetAvailablePrinterNames(server.Backend())) {
    defaultInstalled = defaultInstalled || name == printer;
    data entry;
    entry.set("name", name);
    entry.set("url", "/printer/" + urlEncode(name));
    entry.set("selected", name == printer);
    printers.push_back(entry);
  }

  data record;
  record.set("Version", c.Version);
  record.set("BuildDate", c.BuildDate);
  record.set("Host", c.Host);
  record.set("Port", port);
  record.set("SecurePort", c.SecurePort);
  record.set("Printer", printer);
  record.set("Username", c.Username);
  record.set("HeartBeatURL", c.HeartBeatURL);
  record.set("HeartBeatInterval", std::to_string(c.HeartBeatInterval));
  record.set("UseSSL", c.UseSSL);
  record.set("OpenBrowser", c.OpenBrowser);
  record.set("LogoPath", c.LogoPath);
  record.set("ExecPath", c.ExecPath);

  data params;
  params.set("LogoPath", c.LogoPath);
  params.set("Printer", printer);
  params.set("Printers", printers);
  params.set("Version", c.Version);
  params.set("Host", c.Host);
  params.set("Port", port);
  params.set("Config", record);
  params.set("LabelsPrinted", std::to_string(server.labelsPrinted.load()));
  static const MachineNames machine = machineNames();
  params.set("OS", AboutSystem(machine.system));
  params.set("Arch", AboutArch(machine.processor));
  params.set("AlertWarning", "");
  params.set("AlertSuccess", "");
  params.set("DefaultPrinterMissing", !defaultInstalled);
  // Every page but the open ones is shown only to a logged-in user; those set it themselves.
  params.set("LoggedIn", !c.Username.empty());
  return params;
}

void renderPage(http::Reply& reply, std::string_view page, const data& params,
                bool abandonOnParseError, int status, std::string_view connectTo) {
  mustache layout(embed::GetFile(kLayout));
  const std::string content = embed::GetFile(page);
  if (abandonOnParseError) {
    mustache pageTemplate(content);
    const std::string& error =
        !layout.is_valid() ? layout.error_message() : pageTemplate.error_message();
    if (!layout.is_valid() || !pageTemplate.is_valid()) {
      logging::Println(error);
      reply.Abandon();
      return;
    }
  }
  if (!layout.is_valid()) {
    // Without its frame the page has nothing to show.
    logging::Println(layout.error_message());
    reply.SetHeader("Content-Type", "text/html; charset=utf-8");
    http::SetPageHeaders(reply, connectTo);
    reply.WriteHeader(status);
    return;
  }
  data view = params;
  if (view.get("Title") == nullptr) view.set("Title", pageTitle(page));
  // Mustache takes every text, the empty one too, for true: the templates test these flags.
  for (const char* name : {"LogoPath", "AlertWarning", "AlertSuccess", "TrackingPixelUrl"}) {
    const data* value = view.get(name);
    view.set(std::string("Has") + name,
             value != nullptr && value->is_string() && !value->string_value().empty());
  }
  view.set("content", kainjow::mustache::partial([&content] { return content; }));
  std::string body = layout.render(view);
  if (!layout.is_valid()) logging::Println(layout.error_message());
  reply.SetHeader("Content-Type", "text/html; charset=utf-8");
  http::SetPageHeaders(reply, connectTo);
  reply.WriteHeader(status);
  reply.Write(body);
}

void login(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST) {
    loginPost(server, request, reply);
    return;
  }
  // No values: the frame shows the stored logo, no menu, no printers and no alerts.
  showLogin(reply, "", 200);
}

void loginPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  // A page of another site has no business logging in here; were it let through, its wrong
  // passwords, posted by the user's own browser, would make the user's own address wait.
  if (!RequireSameSite(server, request, reply)) return;
  const Poco::Net::IPAddress& address = request.clientAddress().host();
  const std::string client = ClientKey(address);
  // Checked before the body is read: a waiting client costs no more than its refusal.
  const LoginThrottle::Decision attempt = server.loginThrottle.Attempt(client, server.clock());
  if (!attempt.admitted) {
    const std::string seconds = std::to_string(attempt.retryAfter.count());
    reply.SetHeader("Retry-After", seconds);
    showLogin(reply, "Too many failed logins; try again in " + seconds + " s", 429);
    return;
  }
  http::FormLimits limits;
  limits.max_body = kMaxLoginBody;
  http::Form form = http::ReadBodyForm(request, limits);
  if (http::RefuseBody("/login", form.Body(), request, reply)) return;
  const configuration::Config& c = server.config;
  const std::string username = form.Value("username");
  // Both compared every time, so the answer's timing tells nothing about which one was wrong.
  const bool userOk = SameSecret(username, c.Username, "login");
  const bool passwordOk = SameSecret(form.Value("password"), c.Password, "login");
  if (!(userOk && passwordOk)) {
    logging::Printf("Failed login for user {} from {}", loggedUser(username), address.toString());
    if (attempt.waitIfWrong.count() > 0) {
      logging::Printf("Logins and tokens from {} refused for {} s after repeated failures", client,
                      attempt.waitIfWrong.count());
    }
    showLogin(reply, "Wrong user name or password", 401);
    return;
  }
  server.loginThrottle.Succeeded(client);
  auto session = server.OpenSession();
  if (!session) {
    logging::Println(session.error());
    reply.WriteHeader(500);
    return;
  }
  const std::string& id = *session;
  // Over HTTPS the browser must never send the cookie over plain HTTP, where anyone on the
  // way could read it. A plain listener cannot set it: the browser would then drop the cookie.
  std::string cookie = "session=" + id + "; Path=/; HttpOnly; SameSite=Lax";
  if (request.secure()) cookie += "; Secure";
  reply.AddHeader("Set-Cookie", cookie);
  http::Redirect(request, reply, "/", 302);
}

void testLabelGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  reply.SetHeader("Access-Control-Allow-Origin", "*");
  data params = newTemplateParams(server);
  // The page is open to everyone: only a session of its own makes a visitor logged in.
  params.set("LoggedIn", !server.config.Username.empty() && server.isLoggedIn(request));
  renderPage(reply, "/embed/test.html", params, false);
}

std::string contentTypeFor(std::string_view name) {
  std::string_view last = name.substr(name.find_last_of('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (std::optional<std::string> registered = registeredContentType(ext)) {
    if (registered->starts_with("text/") && registered->find("charset") == std::string::npos) {
      *registered += "; charset=utf-8";
    }
    return *registered;
  }
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".js", "application/x-javascript"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

namespace {

// Stored files at least this large (compressed) are sent compressed where the client takes it.
constexpr size_t kCompressedFrom = 64 * 1024;

// True when the request's Accept-Encoding names gzip (without q=0).
bool acceptsGzip(const Poco::Net::HTTPRequest& request) {
  if (!request.has("Accept-Encoding")) return false;
  std::string list = lowerCase(request.get("Accept-Encoding"));
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(at, comma - at);
    at = comma + 1;
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    if (item != "gzip" && !item.starts_with("gzip;")) continue;
    const size_t q = item.find(";q=");
    if (q == std::string::npos) return true;
    double quality = 0;
    const char* start = item.data() + q + 3;
    auto [end, ec] = std::from_chars(start, item.data() + item.size(), quality);
    if (ec == std::errc() && quality > 0) return true;
  }
  return false;
}

}  // namespace

void StaticHandler(Server&, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  std::string path = http::RequestPath(request.getURI());
  std::string_view name = path;
  if (name.starts_with("/static/")) name.remove_prefix(8);

  bool refused = name.find('\0') != std::string_view::npos;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") refused = true;
    start = end + 1;
  }

  // A stored page (or picture that may hold script) opened on its own is framed and
  // sniffed no more than a rendered one.
  http::SetPageHeaders(reply);
  // Replies point into the stored files (held once, read-only) instead of copying them: a
  // hundred clients fetching the 9 MB ZPL renderer cost no more memory than one.
  embed::SharedFile content;
  if (!refused) {
    reply.SetHeader("Content-Type", contentTypeFor(name));
    // A large stored file goes out as it is stored, gzip-compressed, to a client that takes
    // that: neither inflated for it nor sent at full size (the ZPL renderer is 9 MB, 3 MB
    // compressed).
    const auto gzip = embed::StoredGzip("/embed/" + std::string(name));
    if (gzip && gzip->size() >= kCompressedFrom && acceptsGzip(request)) {
      reply.SetHeader("Content-Encoding", "gzip");
      reply.SetHeader("Vary", "Accept-Encoding");
      reply.WriteHeader(200);
      reply.WriteShared(std::string_view(reinterpret_cast<const char*>(gzip->data()), gzip->size()),
                        nullptr);
      return;
    }
    content = embed::GetSharedFile("/embed/" + std::string(name));
    if (!content.found) logging::Printf("didn't find file in embed");
  }
  if (content.bytes.empty()) {
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.WriteHeader(404);
    reply.Write("404 page not found\n");
    return;
  }
  reply.WriteHeader(200);
  reply.WriteShared(content.bytes, std::move(content.owner));
}

void editConfigGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (!RequireLogin(server, request, reply)) return;
  if (!RequireSameSite(server, request, reply)) return;
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST) {
    editConfigPost(server, request, reply);
    return;
  }
  // A file that cannot be read shows an empty editor; the log says why ("open PATH: reason").
  std::string text;
  if (auto read = sys::ReadWholeFile(sys::Utf8Path(configPath(server))); read) {
    text = std::move(*read);
  } else {
    logging::Println(read.error());
  }
  data params = newTemplateParams(server);
  params.set("config", text);
  params.set("AlertWarning", TakeFlashMarkup(reply, request, "alert-warning"));
  renderPage(reply, "/embed/config.html", params, false);
}

namespace {

// The address of the host the browser asked for (the Host header without its port, an IPv6
// address in its brackets), or `fallback` when the request names none.
std::string requestedHost(const Poco::Net::HTTPServerRequest& request,
                          const std::string& fallback) {
  std::string_view host = request.getHost();
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  return host.empty() ? fallback : std::string(host);
}

// Where the browser finds the server once it has restarted with `next`: the host it asked for,
// on the port the new configuration gives the listener the request came through (the plain
// one when HTTPS is switched off).
std::string addressAfterRestart(const Server& server, const Poco::Net::HTTPServerRequest& request,
                                const configuration::Config& next) {
  const std::string host = requestedHost(request, server.config.Host);
  if (request.secure() && next.UseSSL && !next.SecurePort.empty()) {
    return "https://" + host + ":" + next.SecurePort;
  }
  return "http://" + host + ":" + next.Port();
}

// Why the server could not start with `next`, beyond what its reading refuses: a host that is
// no address of this machine (or none the resolver knows) leaves the start with no listener
// at all. "" when it can.
std::string startRefusal(const Server& server, const configuration::Config& next) {
  if (next.Host.empty()) return "";  // the start looks for an address of its own
  if (server.listenRefusal) return server.listenRefusal(next.Host);
  if (auto socket = http::BindTCP(next.Host, "0"); !socket) {
    return "the server could not listen at its next start: " + socket.error();
  }
  return "";
}

// The editor after a save that restarts the server: the saved text, a message that says so
// and the page's script that waits for the new run and then opens the editor there.
void showRestarting(const Server& server, const Poco::Net::HTTPServerRequest& request,
                    http::Reply& reply, const std::string& text,
                    const configuration::Config& next) {
  data params = newTemplateParams(server);
  params.set("config", text);
  params.set("AlertSuccess",
             http::EscapeHTML("Saved. The server is restarting with the new configuration; "
                              "this page opens the editor again once it answers."));
  params.set("Restarting", true);
  const std::string address = addressAfterRestart(server, request, next);
  params.set("RestartAddress", address);
  // The page asks only once this run can no longer answer in its stead.
  params.set("RestartWaitMs",
             std::to_string((server.restartDelay + std::chrono::seconds(1)).count()));
  // The page's script asks the new run, which may answer at another origin.
  renderPage(reply, "/embed/config.html", params, false, 200, address);
}

}  // namespace

void editConfigPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (!RequireLogin(server, request, reply)) return;
  http::Form form = http::ReadBodyForm(request);
  // A text cut short would replace the file with half of it.
  if (http::RefuseBody("/config", form.Body(), request, reply)) return;
  const std::string text = form.Value("config");
  const bool restart = form.Value("restart") == "1";
  if (restart && !server.restartProcess) throw std::logic_error("config: no process restart");
  if (text.empty()) {
    http::Redirect(request, reply, "/config", 302);
    return;
  }
  // The reading of the next start: a text it would refuse would end that start at once.
  configuration::Config next;
  if (auto parsed = configuration::Parse(text, next); !parsed) {
    logging::Printf("config.json not saved: {}", parsed.error());
    showUnsaved(
        server, reply, text, 400,
        "Not saved: the server would refuse this text at its next start: " + parsed.error());
    return;
  }
  next.New();
  // Saved or restarted with now, a host the server cannot listen at would end its next start
  // before anyone could fix it: both buttons check what that start will meet.
  if (const std::string refusal = startRefusal(server, next); !refusal.empty()) {
    logging::Printf("config.json not saved: {}", refusal);
    showUnsaved(server, reply, text, 400, "Not saved: " + refusal);
    return;
  }
  if (auto saved = sys::ReplaceFileContent(configPath(server), text, sys::FileAccess::OwnerOnly);
      !saved) {
    const std::string reason =
        saved.error().op + " " + configPath(server) + ": " + saved.error().code.message();
    logging::Println(reason);
    showUnsaved(server, reply, text, 500, "Not saved: " + reason);
    return;
  }
  if (!restart) {
    SetFlash(reply, "alert-warning", FlashText(FlashKind::ConfigSaved));
    http::Redirect(request, reply, "/config", 302);
    return;
  }

  showRestarting(server, request, reply, text, next);
  // The page reaches the browser whole before this process is replaced.
  try {
    reply.Finish();
  } catch (const std::exception&) {
    // The client went away; the restart goes ahead all the same.
  }
  http::HandOverReply(request);
  logging::Println("Restarting with the new configuration");
  std::this_thread::sleep_for(server.restartDelay);
  if (auto restarted = server.restartProcess(); !restarted) {
    logging::Printf("Restart failed, the server goes on as it was: {}", restarted.error());
  }
}

void logout(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_POST) {
    reply.SetHeader("Allow", "POST");
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.WriteHeader(405);
    reply.Write("Log out with a POST\n");
    return;
  }
  // Another site may not end the user's session either.
  if (!RequireSameSite(server, request, reply)) return;
  if (auto session = http::Cookie(request, "session")) server.CloseSession(*session);
  std::string cookie = "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  if (request.secure()) cookie += "; Secure";
  reply.AddHeader("Set-Cookie", cookie);
  http::Redirect(request, reply, "/login", 302);
}

void logGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (!RequireLogin(server, request, reply)) return;
  // The log holds what was printed (addresses): no other site may read it, not even through a
  // name it points at this machine.
  if (!RequireSameSite(server, request, reply)) return;
  const std::string file = server.config.ExecPath + "/log.log";
  data params = newTemplateParams(server);
  params.set("LogFile", file);
  if (auto lines = logTail(file)) {
    params.set("LogLines", *lines);
  } else {
    params.set("LogLines", "");
    params.set("AlertWarning", http::EscapeHTML(lines.error()));
  }
  reply.SetHeader("Cache-Control", "no-store");
  renderPage(reply, "/embed/log.html", params, false);
}

}  // namespace webserver
