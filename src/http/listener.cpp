// Serving one bound socket (plain or TLS) with the router: the event loop, time limits,
// binding.
#include "http/listener.h"

#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "http/body.h"
#include "http/buffered_request.h"
#include "http/event_loop.h"
#include "http/sockets.h"
#include "logging/logger.h"
#include "sys/file.h"
#include "util/quote.h"

namespace http {

namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

void failed(Poco::Net::HTTPServerRequest& request, Reply& reply, const char* what) {
  logging::Printf("http: panic serving {}: {}", request.clientAddress().toString(), what);
  if (!reply.HeaderWritten()) {
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.WriteHeader(500);
    reply.Write("Internal Server Error\n");
  } else {
    // The status is already fixed, so the client could not tell the reply is incomplete:
    // drop the connection instead.
    reply.Abandon();
  }
}

// Answers a request whose head rules out serving it: framing that cannot be trusted (400) or
// a body announced over the limit (413, unread). False when the request goes on to the router.
bool refusedByHead(Poco::Net::HTTPServerRequest& request, Reply& reply, const Limits& limits) {
  if (BadFraming(request)) {
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("Connection", "close");
    reply.WriteHeader(400);
    reply.Write("400 Bad Request");
    return true;
  }
  if (AnnouncedOver(request, limits.maxBody)) {
    // Refused unread, whatever the route.
    RefuseBody(util::Quote(RequestPath(request.getURI())),
               BodyStatus::TooLarge(limits.maxBody, "a request body"), request, reply);
    return true;
  }
  return false;
}

// Runs the router; whatever a handler throws is caught here so no request can take the
// server down.
void route(const Router& router, Poco::Net::HTTPServerRequest& request, Reply& reply) {
  try {
    router.Serve(request, reply);
  } catch (const std::exception& e) {
    failed(request, reply, e.what());
  } catch (...) {
    failed(request, reply, "unknown exception");
  }
}

// Serves a request the event loop has read whole: the reply is buffered in its response.
// False when the reply is abandoned.
bool serveWhole(const Router& router, const Limits& limits, BufferedRequest& request) {
  Reply reply(request.Response());
  if (!refusedByHead(request, reply, limits)) route(router, request, reply);
  if (reply.Abandoned()) return false;
  // The rest of a body that did not arrive whole is still on the connection.
  if (request.BodyEnd().Refused()) request.Response().setKeepAlive(false);
  reply.Finish();
  return true;
}

}  // namespace

int ConnectionCap(std::optional<uint64_t> descriptors, int listeners, int cap) {
  if (!descriptors) return cap;
  // At least a few connections, however low the limit: a server that takes none serves none.
  constexpr uint64_t kFewest = 4;
  const uint64_t reserve = 64 + *descriptors / 16;
  const uint64_t spare = *descriptors > reserve ? *descriptors - reserve : 0;
  const uint64_t each = spare / 2 / static_cast<uint64_t>(std::max(listeners, 1));
  return static_cast<int>(std::clamp<uint64_t>(each, kFewest, static_cast<uint64_t>(cap)));
}

[[nodiscard]] std::expected<Poco::Net::ServerSocket, std::string> BindTCP(const std::string& host,
                                                                          const std::string& port,
                                                                          int backlog) {
  std::string addr = host + ":" + port;
  auto fail = [&](const std::string& reason) {
    return std::unexpected("listen tcp " + addr + ": " + reason);
  };
  std::string name = host;
  bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
  if (bracketed) {
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  std::string service = port.empty() ? "0" : port;
  if (allDigits(service) && (service.size() > 5 || std::stoi(service) > 65535)) {
    return fail("invalid port");
  }
  try {
    if (name.empty() && Poco::Net::Socket::supportsIPv6()) {
      // Every local address: one dual-stack socket where IPv6 works, else IPv4 only.
      try {
        Poco::Net::ServerSocket socket;
        bindListening(socket, Poco::Net::SocketAddress("::", service), false);
        markNoInherit(socket);
        socket.listen(backlog);
        return socket;
      } catch (const Poco::Exception&) {
        // fall through to IPv4
      }
    }
    Poco::Net::SocketAddress address(name.empty() ? std::string("0.0.0.0") : name, service);
    Poco::Net::ServerSocket socket;
    bindListening(socket, address, true);
    markNoInherit(socket);
    socket.listen(backlog);
    return socket;
  } catch (const Poco::Exception& e) {
    return fail(e.displayText());
  }
}

namespace {

// `file` is UTF-8, as the paths the server works with are (also on Windows).
[[nodiscard]] std::expected<void, std::string> readable(const std::string& file) {
  std::ifstream in(sys::Utf8Path(file));
  if (!in) return std::unexpected("open " + file + ": " + std::strerror(errno));
  return {};
}

}  // namespace

uint16_t BoundPort(const Poco::Net::ServerSocket& socket) { return socket.address().port(); }

[[nodiscard]] std::expected<TlsSocket, std::string> BindTLS(const std::string& host,
                                                            const std::string& port,
                                                            const std::string& certFile,
                                                            const std::string& keyFile,
                                                            const TlsOpener& openTls, int backlog) {
  if (auto ok = readable(certFile); !ok) return std::unexpected(ok.error());
  if (auto ok = readable(keyFile); !ok) return std::unexpected(ok.error());
  auto sessions = openTls(certFile, keyFile);
  if (!sessions) return std::unexpected(sessions.error());
  auto socket = BindTCP(host, port, backlog);
  if (!socket) return std::unexpected(socket.error());
  return TlsSocket{std::move(*socket), std::move(*sessions)};
}

struct Listener::Impl {
  Impl(const Router& router, const Poco::Net::ServerSocket& socket, Limits lim, TlsSessions tls)
      : limits(lim),
        loop(
            socket, limits, std::move(tls),
            [&router, this](BufferedRequest& r) { return serveWhole(router, limits, r); },
            [&router](const Poco::Net::HTTPServerRequest& r) {
              return router.BodyLimit(r.getURI());
            }) {}

  const Limits limits;
  EventLoop loop;
};

Listener::Listener(const Router& router, const Poco::Net::ServerSocket& socket, Limits limits)
    : impl_(std::make_unique<Impl>(router, socket, limits, nullptr)) {}

Listener::Listener(const Router& router, const TlsSocket& socket, Limits limits)
    : impl_(std::make_unique<Impl>(router, socket.socket, limits, socket.sessions)) {}

Listener::~Listener() = default;

void Listener::Start() { impl_->loop.Start(); }

}  // namespace http
