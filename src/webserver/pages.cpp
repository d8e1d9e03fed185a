// Page assembly and the page handlers: every view reads its templates through the asset store
// and parses them anew, so a replacement file under embed/ shows at the next request.
#include "webserver/pages.h"

#include <Poco/Net/HTTPRequest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <iterator>
#include <map>

#include "embed/embed.h"
#include "http/body.h"
#include "http/form.h"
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

// Compares two secrets in time that depends on neither's content nor length: both are hashed
// first, so only the digests, of equal length, are compared. Without libcrypto nothing
// matches (and the log says why).
bool sameSecret(std::string_view a, std::string_view b) {
  const sys::CryptoLibrary& crypto = sys::Crypto();
  if (!crypto.error.empty()) {
    logging::Println("login: " + crypto.error);
    return false;
  }
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  crypto.api.SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  crypto.api.SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return crypto.api.CRYPTO_memcmp(da, db, sizeof da) == 0;
}

std::string configPath(const Server& server) { return server.config.ExecPath + "/config.json"; }

// A user name as a log line shows it: quoted and escaped, so that nothing from the request
// breaks the line, and cut after 64 bytes, so that a guesser cannot fill the log.
std::string loggedUser(std::string_view username) {
  constexpr size_t kShown = 64;
  if (username.size() <= kShown) return util::Quote(username);
  return util::Quote(username.substr(0, kShown)) + "...";
}

// 429 for a client that must wait before its next login attempt.
void tooManyLogins(http::Reply& reply, std::chrono::seconds retryAfter) {
  const std::string seconds = std::to_string(retryAfter.count());
  reply.SetHeader("Retry-After", seconds);
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  reply.WriteHeader(429);
  reply.Write("Too many failed logins; try again in " + seconds + " s\n");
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
  for (const std::string& name : printroad::GetAvailablePrinterNames(server.Backend())) {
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
  return params;
}

void renderPage(http::Reply& reply, std::string_view page, const data& params,
                bool abandonOnParseError, int status) {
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
    reply.WriteHeader(status);
    return;
  }
  data view = params;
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
  reply.WriteHeader(status);
  reply.Write(body);
}

void login(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST) {
    loginPost(server, request, reply);
    return;
  }
  // No values: the frame shows the stored logo, no printers and no alerts.
  renderPage(reply, "/embed/login.html", data(data::type::object), false);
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
    tooManyLogins(reply, attempt.retryAfter);
    return;
  }
  http::FormLimits limits;
  limits.max_body = kMaxLoginBody;
  http::Form form = http::ReadBodyForm(request, limits);
  if (http::RefuseBody("/login", form.Body(), request, reply)) return;
  const configuration::Config& c = server.config;
  const std::string username = form.Value("username");
  // Both compared every time, so the answer's timing tells nothing about which one was wrong.
  const bool userOk = sameSecret(username, c.Username);
  const bool passwordOk = sameSecret(form.Value("password"), c.Password);
  if (!(userOk && passwordOk)) {
    logging::Printf("Failed login for user {} from {}", loggedUser(username), address.toString());
    if (attempt.waitIfWrong.count() > 0) {
      logging::Printf("Logins from {} refused for {} s after repeated failures", client,
                      attempt.waitIfWrong.count());
    }
    reply.WriteHeader(200);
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

void testLabelGet(Server& server, Poco::Net::HTTPServerRequest&, http::Reply& reply) {
  reply.SetHeader("Access-Control-Allow-Origin", "*");
  renderPage(reply, "/embed/test.html", newTemplateParams(server), false);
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
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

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

  std::string content;
  if (!refused) {
    reply.SetHeader("Content-Type", contentTypeFor(name));
    content = embed::GetFile("/embed/" + std::string(name));
  }
  if (content.empty()) {
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("X-Content-Type-Options", "nosniff");
    reply.WriteHeader(404);
    reply.Write("404 page not found\n");
    return;
  }
  reply.WriteHeader(200);
  reply.Write(content);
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

void editConfigPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (!RequireLogin(server, request, reply)) return;
  http::Form form = http::ReadBodyForm(request);
  // A text cut short would replace the file with half of it.
  if (http::RefuseBody("/config", form.Body(), request, reply)) return;
  const std::string text = form.Value("config");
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
  if (auto saved = sys::ReplaceFileContent(configPath(server), text); !saved) {
    const std::string reason =
        saved.error().op + " " + configPath(server) + ": " + saved.error().code.message();
    logging::Println(reason);
    showUnsaved(server, reply, text, 500, "Not saved: " + reason);
    return;
  }
  SetFlash(reply, "alert-warning", FlashText(FlashKind::ConfigSaved));
  http::Redirect(request, reply, "/config", 302);
}

}  // namespace webserver
