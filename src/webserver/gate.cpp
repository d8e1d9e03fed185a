// The gates of the routes: cross-site requests, foreign host names and, without a login,
// other machines refused.
#include "webserver/gate.h"

#include <Poco/Net/IPAddress.h>

#include <optional>

#include "logging/logger.h"
#include "util/quote.h"
#include "webserver/login_throttle.h"
#include "webserver/outcome.h"

namespace webserver {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An authority split into its host (lower case, brackets of an IPv6 address kept, one final
// dot removed) and its port ("" when none is given).
struct Authority {
  std::string host;
  std::string port;
};

std::optional<Authority> splitAuthority(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  Authority a;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = lower(text.substr(0, close + 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      a.port = rest.substr(1);
    }
  } else {
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      a.port = text.substr(colon + 1);
      text = text.substr(0, colon);
    }
    a.host = lower(text);
    if (a.host.empty()) return std::nullopt;
  }
  if (a.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (a.host.size() > 1 && a.host.back() == '.') a.host.pop_back();
  return a;
}

// Four decimal numbers 0-255 without leading zeros, as browsers write an IPv4 host.
bool isIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool isIPv6(std::string_view bracketed) {
  if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') return false;
  Poco::Net::IPAddress address;
  return Poco::Net::IPAddress::tryParse(std::string(bracketed.substr(1, bracketed.size() - 2)),
                                        address) &&
         address.family() == Poco::Net::IPAddress::IPv6;
}

bool sameName(std::string_view host, std::string_view name) {
  if (name.empty()) return false;
  std::string n = lower(name);
  if (n.size() > 1 && n.back() == '.') n.pop_back();
  return host == n;
}

bool knownHost(const std::string& host, const SiteNames& names) {
  if (isIPv4(host) || isIPv6(host)) return true;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // "NAME.local" is the machine's multicast DNS name on the local network; no public name
  // server answers for ".local", so a remote site cannot point it here.
  return sameName(host, names.machineName) || sameName(host, names.configuredHost) ||
         (!names.machineName.empty() && sameName(host, names.machineName + ".local"));
}

// "scheme://host:port" with the port the scheme implies when none is written.
std::string originOf(std::string_view scheme, const Authority& a) {
  std::string port = a.port;
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return std::string(scheme) + "://" + a.host + ":" + port;
}

// The most of a request's text (a host name, a path) that goes into one refusal's log line.
constexpr size_t kLoggedText = 200;

std::string quoteBounded(std::string_view text) {
  if (text.size() <= kLoggedText) return util::Quote(text);
  return util::Quote(text.substr(0, kLoggedText)) + "...";
}

// The request's Host as an authority of one of the server's own names; nullopt when it sends
// none. The error says why the name is not the server's.
std::expected<std::optional<Authority>, std::string> ownHost(const Poco::Net::HTTPRequest& request,
                                                             const SiteNames& names) {
  if (!request.has("Host")) return std::nullopt;
  std::optional<Authority> host = splitAuthority(request.get("Host"));
  if (!host) return std::unexpected("the Host header cannot be read");
  if (!knownHost(host->host, names)) {
    return std::unexpected("the Host header names another site: " + quoteBounded(host->host));
  }
  return host;
}

void refuse(http::Reply& reply, int status, std::string_view text) {
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  reply.SetHeader("Cache-Control", "no-store");
  reply.WriteHeader(status);
  reply.Write(text);
}

}  // namespace

std::expected<void, std::string> CheckOwnName(const Poco::Net::HTTPRequest& request,
                                              const SiteNames& names) {
  auto host = ownHost(request, names);
  if (!host) return std::unexpected(host.error());
  return {};
}

std::expected<void, std::string> CheckSameSite(const Poco::Net::HTTPRequest& request, bool secure,
                                               const SiteNames& names) {
  auto checked = ownHost(request, names);
  if (!checked) return std::unexpected(checked.error());
  const std::optional<Authority>& host = *checked;
  if (request.has("Sec-Fetch-Site")) {
    std::string site = lower(trim(request.get("Sec-Fetch-Site")));
    if (site == "cross-site" || site == "same-site") {
      return std::unexpected("the browser marks it as sent by another site (Sec-Fetch-Site: " +
                             util::Quote(site) + ")");
    }
  }
  if (request.has("Origin")) {
    std::string origin = lower(trim(request.get("Origin")));
    std::string own;
    if (host) own = originOf(secure ? "https" : "http", *host);
    std::string sent;
    size_t sep = origin.find("://");
    if (sep != std::string::npos) {
      std::string scheme = origin.substr(0, sep);
      if (auto a = splitAuthority(std::string_view(origin).substr(sep + 3))) {
        sent = originOf(scheme, *a);
      }
    }
    if (own.empty() || sent != own) {
      return std::unexpected("it comes from another origin (Origin: " + util::Quote(origin) + ")");
    }
  }
  return {};
}

bool RequireSameSite(const Server& server, Poco::Net::HTTPServerRequest& request,
                     http::Reply& reply) {
  SiteNames names{server.config.Host, server.machineName};
  auto allowed = CheckSameSite(request, request.secure(), names);
  if (allowed) return true;
  logging::Printf("Refused {} {}: {}", util::Escape(request.getMethod()),
                  quoteBounded(request.getURI()), allowed.error());
  refuse(reply, 403, "403 Forbidden: this route does not take requests from other sites\n");
  return false;
}

bool RequireOwnName(const Server& server, Poco::Net::HTTPServerRequest& request,
                    http::Reply& reply) {
  auto own = CheckOwnName(request, SiteNames{server.config.Host, server.machineName});
  if (own) return true;
  logging::Printf("Refused {} {}: {}", util::Escape(request.getMethod()),
                  quoteBounded(request.getURI()), own.error());
  refuse(reply, 421,
         "421 Misdirected Request: this server answers only to its own names (its address, "
         "localhost or the machine's name), not to a name of another site\n");
  return false;
}

std::string LabelOwner(const Server& server, const Poco::Net::HTTPRequest& request) {
  std::string origin = RequestOrigin(request);
  if (!origin.empty()) return origin;
  if (CheckOwnName(request, SiteNames{server.config.Host, server.machineName})) return origin;
  std::optional<Authority> host = splitAuthority(request.get("Host"));
  return "Host: " + (host ? host->host : lower(trim(request.get("Host"))));
}

bool MachineGateAdmits(bool loginSet, const Poco::Net::IPAddress& peer) {
  return loginSet || IsLoopback(peer);
}

bool RequireThisMachine(const Server& server, Poco::Net::HTTPServerRequest& request,
                        http::Reply& reply) {
  const Poco::Net::IPAddress peer = request.clientAddress().host();
  if (MachineGateAdmits(!server.config.Username.empty(), peer)) return true;
  logging::Printf("Refused {} {} from {}: no login is set, so only this machine may use it",
                  util::Escape(request.getMethod()), quoteBounded(request.getURI()),
                  peer.toString());
  refuse(reply, 403,
         "403 Forbidden: set a login (username and password in config.json) to use this from "
         "another machine\n");
  return false;
}

}  // namespace webserver
