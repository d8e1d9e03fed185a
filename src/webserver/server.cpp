// The web interface's process-wide state and the access gate.
#include "webserver/server.h"

#include "http/cookies.h"
#include "sys/crypto_api.h"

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

bool Server::isLoggedIn(const Poco::Net::HTTPServerRequest& request) const {
  if (config.Username.empty()) return true;
  auto session = http::Cookie(request, "session");
  return session && IsOpenSession(*session);
}

bool RequireLogin(const Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (server.isLoggedIn(request)) return true;
  http::Redirect(request, reply, "/login", 302);
  return false;
}

}  // namespace webserver
