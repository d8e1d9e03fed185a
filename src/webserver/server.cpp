// The web interface's process-wide state and the access gate.
#include "webserver/server.h"

#include <optional>

#include "http/cookies.h"
#include "logging/logger.h"
#include "sys/crypto_api.h"
#include "util/json_write.h"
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

bool RequireLogin(const Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply,
                  Programs programs) {
  if (server.isLoggedIn(request)) return true;
  if (programs == Programs::kByToken && server.HasApiToken(request)) return true;
  const bool sentToken = request.has("Authorization");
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
  util::json::Writer w;
  w.BeginObject().Key("error").String(reason).EndObject();
  reply.SetHeader("WWW-Authenticate", sentToken
                                          ? "Bearer realm=\"printserver\", error=\"invalid_token\""
                                          : "Bearer realm=\"printserver\"");
  reply.SetHeader("Content-Type", "application/json");
  reply.WriteHeader(401);
  reply.Write(std::move(w).Text());
  return false;
}

}  // namespace webserver
