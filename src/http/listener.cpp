// Serving one bound socket (plain or TLS) with the router: threads, time limits, binding.
#include "http/listener.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/String.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "http/body.h"
#include "http/buffered_request.h"
#include "http/event_loop.h"
#include "http/sockets.h"
#include "logging/logger.h"
#include "util/quote.h"

namespace http {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Poco::Timespan timespan(std::chrono::milliseconds ms) {
  return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms.count()) * 1000);
}

// Logs what Poco's server threads catch (failed accepts, broken connections) instead of
// dropping it; installed once for the process. A failing accept (out of descriptors, say)
// fails again at once, so the accepting thread backs off before its next try instead of
// spinning and flooding the log.
class LoggingErrorHandler : public Poco::ErrorHandler {
 public:
  void exception(const Poco::Exception& e) override { report(e.displayText()); }
  void exception(const std::exception& e) override { report(e.what()); }
  void exception() override { report("unknown exception"); }

 private:
  static void report(const std::string& text) {
    Poco::Thread* thread = Poco::Thread::current();
    if (thread == nullptr || !thread->name().starts_with("TCPServer:")) {
      logging::Println("http: " + text);
      return;
    }
    // Per accepting thread: 5 ms after the first failure, doubling up to 1 s, starting over
    // once accepts have worked for a while.
    thread_local std::chrono::milliseconds delay{0};
    thread_local std::chrono::steady_clock::time_point last;
    auto now = std::chrono::steady_clock::now();
    if (now - last > delay + std::chrono::seconds(1)) delay = std::chrono::milliseconds(0);
    delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay * 2, std::chrono::milliseconds(1000));
    logging::Printf("http: Accept error: {}; retrying in {}ms", text, delay.count());
    std::this_thread::sleep_for(delay);
    last = std::chrono::steady_clock::now();
  }
};

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    static LoggingErrorHandler handler;
    Poco::ErrorHandler::set(&handler);
  });
}

// One open connection as the watchdog sees it.
struct Watch {
  SocketHandle fd =
      kNoSocket;  // a duplicate of the connection's socket: ours to shut down and close
  std::atomic<int64_t> waitingSince{0};
  std::atomic<bool> inHandler{false};
};

// The connection served by the current thread, so the request handler can tell the watchdog
// when the request head has been read and when the handler is done.
thread_local Watch* currentWatch = nullptr;

// Cuts connections whose request head does not arrive within the deadline. Shutting the
// socket down (not closing it) wakes the blocked read in the connection's thread.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds deadline)
      : deadline_(deadline), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Add(Watch* w) {
    std::lock_guard lock(mu_);
    watches_.insert(w);
  }
  void Remove(Watch* w) {
    std::lock_guard lock(mu_);
    watches_.erase(w);
  }
  void CutAll() {
    std::lock_guard lock(mu_);
    for (Watch* w : watches_) shutdownSocket(w->fd);
  }

 private:
  void run() {
    auto period =
        std::clamp(deadline_ / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, period);
      int64_t now = nowMs();
      for (Watch* w : watches_) {
        if (!w->inHandler && now - w->waitingSince > deadline_.count()) {
          shutdownSocket(w->fd);
        }
      }
    }
  }

  const std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::unordered_set<Watch*> watches_;
  std::thread thread_;  // last: starts after the members it uses
};

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The accepted connections of a listener that wait for a thread; zero until the listener runs.
class Waiting {
 public:
  void Watch(const Poco::Net::TCPServer* server) { server_.store(server); }
  int Count() const {
    const Poco::Net::TCPServer* server = server_.load();
    return server != nullptr ? server->queuedConnections() : 0;
  }

 private:
  std::atomic<const Poco::Net::TCPServer*> server_{nullptr};
};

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

// Runs the router for one request on its connection's thread: the buffered reply is sent
// after the handler returns.
class Dispatch : public Poco::Net::HTTPRequestHandler {
 public:
  Dispatch(const Router& router, const Limits& limits, const Waiting& waiting)
      : router_(router), limits_(limits), waiting_(waiting) {}

  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override {
    Watch* watch = currentWatch;
    if (watch) watch->inHandler = true;
    Reply reply(response);
    if (refusedByHead(request, reply, limits_)) {
      reply.Finish();
      if (watch) watch->inHandler = false;
      return;
    }
    route(router_, request, reply);
    if (reply.Abandoned()) {
      // Nothing is sent; closing the connection tells the client.
      response.setKeepAlive(false);
    } else {
      // A handler that already gave up the connection (a refused body) needs no draining:
      // waiting for a rest the client may never send would only hold up the reply.
      if (response.getKeepAlive() && !DrainBody(request, limits_.drainLimit)) {
        response.setKeepAlive(false);
      }
      // Every thread is taken and connections wait for one: this connection ends with its
      // reply instead of holding its thread through the keep-alive wait, so no client waits
      // behind idle ones (its next request comes on a new connection, queued fairly).
      if (response.getKeepAlive() && waiting_.Count() > 0) response.setKeepAlive(false);
      try {
        reply.Finish();
      } catch (const std::exception& e) {
        // The client went away or stalled; the connection ends with it.
        response.setKeepAlive(false);
      }
    }
    if (watch) {
      watch->waitingSince = nowMs();
      watch->inHandler = false;
    }
  }

 private:
  const Router& router_;
  const Limits& limits_;
  const Waiting& waiting_;
};

class DispatchFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  DispatchFactory(const Router& router, const Limits& limits, const Waiting& waiting)
      : router_(router), limits_(limits), waiting_(waiting) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    return new Dispatch(router_, limits_, waiting_);
  }

 private:
  const Router& router_;
  const Limits& limits_;
  const Waiting& waiting_;
};

// An HTTP connection registered with the watchdog for its lifetime.
class WatchedConnection : public Poco::Net::HTTPServerConnection {
 public:
  WatchedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                    Poco::Net::HTTPRequestHandlerFactory::Ptr factory, Watchdog& watchdog,
                    const Limits& limits)
      : HTTPServerConnection(socket, params, factory), watchdog_(watchdog), limits_(limits) {}

  void run() override {
    Watch watch;
    watch.waitingSince = nowMs();
    watch.fd = duplicateSocket(socket());
    if (watch.fd == kNoSocket) return;  // out of descriptors: drop this connection, keep serving
    struct Guard {
      Watchdog& dog;
      Watch& w;
      ~Guard() {
        currentWatch = nullptr;
        dog.Remove(&w);
        closeSocket(w.fd);
      }
    } guard{watchdog_, watch};
    socket().setReceiveTimeout(timespan(limits_.ioTimeout));
    socket().setSendTimeout(timespan(limits_.ioTimeout));
    watchdog_.Add(&watch);
    currentWatch = &watch;
    HTTPServerConnection::run();
  }

 private:
  Watchdog& watchdog_;
  const Limits& limits_;
};

class WatchedConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  WatchedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                           Poco::Net::HTTPRequestHandlerFactory::Ptr factory, Watchdog& watchdog,
                           const Limits& limits)
      : params_(params), factory_(factory), watchdog_(watchdog), limits_(limits) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    markNoInherit(socket);
    return new WatchedConnection(socket, params_, factory_, watchdog_, limits_);
  }

 private:
  Poco::Net::HTTPServerParams::Ptr params_;
  Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
  Watchdog& watchdog_;
  const Limits& limits_;
};

// Opens a listening socket for host:port; `make` makes a fresh unbound socket (plain or TLS).
template <typename MakeSocket>
[[nodiscard]] std::expected<Poco::Net::ServerSocket, std::string> bindListen(
    MakeSocket make, const std::string& host, const std::string& port, int backlog) {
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
        Poco::Net::ServerSocket socket = make();
        bindListening(socket, Poco::Net::SocketAddress("::", service), false);
        markNoInherit(socket);
        socket.listen(backlog);
        return socket;
      } catch (const Poco::Exception&) {
        // fall through to IPv4
      }
    }
    Poco::Net::SocketAddress address(name.empty() ? std::string("0.0.0.0") : name, service);
    Poco::Net::ServerSocket socket = make();
    bindListening(socket, address, true);
    markNoInherit(socket);
    socket.listen(backlog);
    return socket;
  } catch (const Poco::Exception& e) {
    return fail(e.displayText());
  }
}

[[nodiscard]] std::expected<void, std::string> readable(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::unexpected("open " + file + ": " + std::strerror(errno));
  return {};
}

}  // namespace

uint16_t BoundPort(const Poco::Net::ServerSocket& socket) { return socket.address().port(); }

[[nodiscard]] std::expected<Poco::Net::ServerSocket, std::string> BindTCP(const std::string& host,
                                                                          const std::string& port,
                                                                          int backlog) {
  return bindListen([] { return Poco::Net::ServerSocket(); }, host, port, backlog);
}

[[nodiscard]] std::expected<Poco::Net::ServerSocket, std::string> BindTLS(
    const std::string& host, const std::string& port, const std::string& certFile,
    const std::string& keyFile, const TlsOpener& openTls, int backlog) {
  if (auto ok = readable(certFile); !ok) return std::unexpected(ok.error());
  if (auto ok = readable(keyFile); !ok) return std::unexpected(ok.error());
  auto sockets = openTls(certFile, keyFile);
  if (!sockets) return std::unexpected(sockets.error());
  return bindListen(*sockets, host, port, backlog);
}

namespace {

// Serves a TLS socket with a thread per connection (the TLS layer reads and writes blocking).
struct ThreadedServer {
  ThreadedServer(const Router& router, const Poco::Net::ServerSocket& socket, const Limits& lim)
      : limits(lim),
        pool(limits.minThreads, limits.maxThreads, 60),
        watchdog(limits.requestHeadDeadline),
        params(new Poco::Net::HTTPServerParams),
        dispatch(new DispatchFactory(router, limits, waiting)) {
    params->setMaxThreads(limits.maxThreads);
    params->setMaxQueued(limits.maxQueued);
    params->setThreadIdleTime(Poco::Timespan(10, 0));
    params->setTimeout(timespan(limits.ioTimeout));
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(timespan(limits.keepAliveTimeout));
    params->setMaxKeepAliveRequests(limits.maxKeepAliveRequests);
    server = std::make_unique<Poco::Net::TCPServer>(
        new WatchedConnectionFactory(params, dispatch, watchdog, limits), pool, socket, params);
    waiting.Watch(server.get());
  }
  ~ThreadedServer() {
    server->stop();
    watchdog.CutAll();
    pool.joinAll();
    waiting.Watch(nullptr);
    server.reset();
  }

  const Limits limits;
  Waiting waiting;  // before `dispatch`, which refers to it
  Poco::ThreadPool pool;
  Watchdog watchdog;
  Poco::Net::HTTPServerParams::Ptr params;
  Poco::Net::HTTPRequestHandlerFactory::Ptr dispatch;
  std::unique_ptr<Poco::Net::TCPServer> server;
};

}  // namespace

struct Listener::Impl {
  Impl(const Router& router, const Poco::Net::ServerSocket& socket, Limits lim) : limits(lim) {
    if (socket.secure()) {
      threaded = std::make_unique<ThreadedServer>(router, socket, limits);
    } else {
      loop = std::make_unique<EventLoop>(
          socket, limits,
          [&router, this](BufferedRequest& r) { return serveWhole(router, limits, r); },
          [&router](const Poco::Net::HTTPServerRequest& r) {
            return router.BodyLimit(r.getURI());
          });
    }
  }

  void Start() {
    if (threaded) threaded->server->start();
    if (loop) loop->Start();
  }

  const Limits limits;
  std::unique_ptr<ThreadedServer> threaded;
  std::unique_ptr<EventLoop> loop;
};

Listener::Listener(const Router& router, const Poco::Net::ServerSocket& socket, Limits limits)
    : impl_(std::make_unique<Impl>(router, socket, limits)) {
  installErrorHandler();
}

Listener::~Listener() = default;

void Listener::Start() { impl_->Start(); }

}  // namespace http
