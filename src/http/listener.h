// Serving one bound socket (plain or TLS) with the router: threads, time limits, binding.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "http/body.h"
#include "http/router.h"
#include "http/tls.h"

namespace http {

// Limits of one listener. A listener (plain or HTTPS) reads requests and writes replies on one
// event loop and runs handlers on a pool of threads, so a slow client holds no thread and a
// slow handler (a heartbeat, a long document print) holds only its own connection.
struct Limits {
  int minThreads = 4;    // threads kept ready
  int maxThreads = 128;  // handlers running at the same time
  int backlog = 128;     // the kernel's queue of connections not yet accepted
  // Longest wait for one read or write on a connection (a stalled client).
  std::chrono::milliseconds ioTimeout{20000};
  // How long an idle keep-alive connection is kept for its next request.
  std::chrono::milliseconds keepAliveTimeout{15000};
  int maxKeepAliveRequests = 1000;  // requests on one connection before it is closed
  // Longest time from the start of the wait for a request until its head (request line and
  // headers) has been read, the TLS handshake included; stops clients that trickle a head byte
  // by byte. Handlers, which may legitimately run long, are not limited by it.
  std::chrono::milliseconds requestHeadDeadline{30000};
  // Unread request body the server skips after a handler to keep the connection alive;
  // a longer rest closes the connection instead.
  std::size_t drainLimit = 256 * 1024;
  // The longest request body taken; a request announcing more is answered 413 unread. Must
  // match the form reader's FormLimits::max_body.
  uint64_t maxBody = uint64_t{64} << 20;

  // Connections open at once; a new one beyond it takes the place of the connection that has
  // waited longest for its request head (an idle or trickling one).
  int maxConnections = 2000;
  // The longest request head taken (request line and header fields); a longer one is 400.
  // Real heads, cookies included, stay far below it.
  std::size_t maxHead = 64 * 1024;
  // A request body must arrive, and a reply be taken by the client, at this many bytes per
  // second on average, counted from its start after `rateGrace`; a slower one is cut (408 for
  // a body). 1 KiB/s is below any data link still in use (8 kbit/s); a trickle of a byte a
  // second is cut after the grace, while 64 MiB at 100 kB/s passes with room to spare.
  uint64_t minRate = 1024;
  std::chrono::milliseconds rateGrace{10000};
  // A body up to this size is held in memory, a larger one in a private temporary file; and
  // all bodies held in memory at once together stay below `bodiesInMemory` (beyond it, bodies
  // go to disk too).
  std::size_t bodyInMemory = 1 << 20;
  std::size_t bodiesInMemory = std::size_t{64} << 20;
  // Reply bytes of their own (a stored file sent from where it lies does not count) that the
  // listener holds for replies its clients have not yet taken, all connections together;
  // beyond it the connection whose client has taken nothing for longest is closed.
  std::size_t repliesInMemory = std::size_t{64} << 20;
};

// The connections each of `listeners` listeners may hold open when the process may hold
// `descriptors` descriptors (nullopt: no limit): `cap`, or fewer, so that every connection may
// hold a second descriptor (its body in a temporary file) and a reserve stays for the rest of
// the server (the log, the journal, the spooler's connections, Ghostscript, uploads). A server
// at its cap makes room for a new connection by closing one that waits for its request head, so
// it never runs out of descriptors and stops accepting.
int ConnectionCap(std::optional<uint64_t> descriptors, int listeners,
                  int cap = Limits{}.maxConnections);

// A listening socket whose connections speak TLS.
struct TlsSocket {
  Poco::Net::ServerSocket socket;
  TlsSessions sessions;
};

// Serves `socket` with `router` from Start() until destroyed. The router must outlive it.
class Listener {
 public:
  Listener(const Router& router, const Poco::Net::ServerSocket& socket, Limits limits = {});
  Listener(const Router& router, const TlsSocket& socket, Limits limits = {});
  // Stops accepting, closes open connections and waits for the running handlers.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the event loop on a thread of its own; returns at once.
  void Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens a listening TCP socket on host:port. An empty host means every local address (IPv6
// and IPv4 when the system has both); a name such as "localhost" is resolved, IPv4 preferred.
// Port "0" or "" lets the system choose. Errors read "listen tcp HOST:PORT: reason".
[[nodiscard]] std::expected<Poco::Net::ServerSocket, std::string> BindTCP(
    const std::string& host, const std::string& port, int backlog = Limits{}.backlog);

// As BindTCP, serving TLS with the PEM certificate (chain) and private key files, which
// `openTls` reads (OpenTls, or the server's own ServerTls).
[[nodiscard]] std::expected<TlsSocket, std::string> BindTLS(
    const std::string& host, const std::string& port, const std::string& certFile,
    const std::string& keyFile, const TlsOpener& openTls, int backlog = Limits{}.backlog);

// The port a listening socket is bound to.
uint16_t BoundPort(const Poco::Net::ServerSocket& socket);

}  // namespace http
