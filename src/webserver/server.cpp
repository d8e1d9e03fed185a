// The web interface's process-wide state and the access gate.
#include "webserver/server.h"

#include <optional>

#include "http/cookies.h"
#include "logging/logger.h"
#include "sys/crypto_api.h"
#include "util/json_write.h"
#include "webserver/gate.h"
#include "webserver/outcome.h"

namespace webserver {

std::expected<std::string, std::string> Server::OpenSession() {
  const sys::CryptoLibrary& crypto = sys::Crypto();
  if (!crypto.error.empty()) return std::unexpected("session: " + crypto.error);
  unsigned char bytes[32];
  if (crypto.api.RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::unexpected(std::string("session: the random source failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  std::lock_guard lock(sessionsMu_);
  sessions_.insert(id);
  return id;
}

bool Server::IsOpenSession(std::string_view id) const {
  std::lock_guard lock(sessionsMu_);
  return sessions_.contains(std::string(id));
}

void Server::CloseSession(std::string_view id) {
  std::lock_guard lock(sessionsMu_);
  sessions_.erase(std::string(id));
}

bool SameSecret(std::string_view a, std::string_view b, std::string_view what) {
  const sys::CryptoLibrary& crypto = sys::Crypto();
  if (!crypto.error.empty()) {
    logging::Println(std::string(what) + ": " + crypto.error);
    return false;
  }
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  crypto.api.SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  crypto.api.SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return crypto.api.CRYPTO_memcmp(da, db, sizeof da) == 0;
}

namespace {

// The token of an "Authorization: Bearer <token>" header; nullopt for none or another scheme.
std::optional<std::string_view> bearerToken(const Poco::Net::HTTPServerRequest& request) {
  if (!request.has("Authorization")) return std::nullopt;
  std::string_view value = request.get("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return value;
}

}  // namespace

bool Server::HasApiToken(const Poco::Net::HTTPServerRequest& request) const {
  if (config.ApiToken.empty()) return false;
  auto token = bearerToken(request);
  return token && SameSecret(*token, config.ApiToken, "api token");
}

bool Server::isLoggedIn(const Poco::Net::HTTPServerRequest& request) const {
  if (config.Username.empty()) return true;
  auto session = http::Cookie(request, "session");
  return session && IsOpenSession(*session);
}

std::string TokenClient(const Server& server, const Poco::Net::HTTPServerRequest& request) {
  std::string client = ClientKey(request.clientAddress().host());
  if (!CheckSameSite(request, request.secure(),
                     SiteNames{server.config.Host, server.machineName})) {
    client += " (pages of other sites)";
  }
  return client;
}

namespace {

// A refusal that names a reason to programs: JSON, without the CORS headers a handler may have
// set before (no page of another site learns from it whether its token was right).
void refuseProgram(http::Reply& reply, int status, std::string_view reason) {
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                           "Access-Control-Allow-Headers", "Access-Control-Allow-Credentials",
                           "Access-Control-Expose-Headers"}) {
    reply.RemoveHeader(name);
  }
  util::json::Writer w;
  w.BeginObject().Key("error").String(reason).EndObject();
  reply.SetHeader("Content-Type", "application/json");
  reply.SetHeader("Cache-Control", "no-store");
  reply.WriteHeader(status);
  reply.Write(std::move(w).Text());
}

enum class TokenCheck : uint8_t { kAdmitted, kWrong, kWaiting };

// Checks the request's token under the failure limit; kWaiting has answered the request.
TokenCheck checkToken(Server& server, const Poco::Net::HTTPServerRequest& request,
                      http::Reply& reply) {
  const std::string client = TokenClient(server, request);
  // A program sends its token with every request, often many at once: only a wrong one
  // counts, so a right one is never refused for the sake of its neighbours. (Guesses sent
  // together before the first is counted are all checked: a handful more, not a free run.)
  const LoginThrottle::Decision state = server.loginThrottle.Check(client, server.clock());
  if (!state.admitted) {
    const std::string seconds = std::to_string(state.retryAfter.count());
    reply.SetHeader("Retry-After", seconds);
    refuseProgram(
        reply, 429,
        "too many failed tokens or logins from this client; try again in " + seconds + " s");
    return TokenCheck::kWaiting;
  }
  if (server.HasApiToken(request)) {
    server.loginThrottle.Succeeded(client);
    return TokenCheck::kAdmitted;
  }
  logging::Printf("Failed api_token from {}", request.clientAddress().host().toString());
  if (const auto wait = server.loginThrottle.Failed(client, server.clock()); wait.count() > 0) {
    logging::Printf("Logins and tokens from {} refused for {} s after repeated failures", client,
                    wait.count());
  }
  return TokenCheck::kWrong;
}

}  // namespace

bool RequireLogin(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply,
                  Programs programs) {
  if (server.isLoggedIn(request)) return true;
  const bool sentToken = request.has("Authorization");
  if (programs == Programs::kByToken && sentToken && !server.config.ApiToken.empty()) {
    const TokenCheck checked = checkToken(server, request, reply);
    if (checked == TokenCheck::kAdmitted) return true;
    if (checked == TokenCheck::kWaiting) return false;
  }
  if (!sentToken && !AsksForJSON(request)) {
    http::Redirect(request, reply, "/login", 302);
    return false;
  }
  // A program: it cannot follow a login page, so it is told what to send instead.
  std::string reason;
  if (programs == Programs::kRefused) {
    reason = "log in first: this route takes the login's session only";
  } else if (server.config.ApiToken.empty()) {
    reason = "a login is set and no api_token is configured: programs cannot print here";
  } else if (sentToken) {
    reason = "the token is not valid";
  } else {
    reason = "a login is set: send Authorization: Bearer <api_token>";
  }
  reply.SetHeader("WWW-Authenticate", sentToken
                                          ? "Bearer realm=\"printserver\", error=\"invalid_token\""
                                          : "Bearer realm=\"printserver\"");
  refuseProgram(reply, 401, reason);
  return false;
}

}  // namespace webserver
