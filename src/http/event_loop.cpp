// The front end of a listener: one thread accepts connections, runs their TLS handshakes,
// reads request heads and bodies without blocking and writes replies, under deadlines;
// workers run the handlers.
#include "http/event_loop.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/PollSet.h>
#include <Poco/Net/SocketDefs.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/body.h"
#include "http/chunked.h"
#include "http/sockets.h"
#include "http/workers.h"
#include "logging/logger.h"
#include "sys/temp_file.h"

namespace http {

namespace {

using PollSet = Poco::Net::PollSet;

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Bytes taken off a connection per readiness, so that one fast sender cannot starve the rest.
constexpr size_t kReadSize = 64 << 10;
// Bytes handed to the system per send.
constexpr size_t kWriteSize = 1 << 20;
// A reply body up to this size is sent in one piece with its head; a larger one is sent from
// where it lies.
constexpr size_t kJoinBody = 16 << 10;
// Over TLS a reply is encrypted a record (16 KiB) at a time while less than this waits for
// the socket, so a large reply is never held twice.
constexpr size_t kSealAhead = 64 << 10;
constexpr size_t kRecordSize = 16 << 10;
// After a reply that ends its connection, what the client still sends is read and dropped for
// at most this long (up to Limits::drainLimit bytes), so that closing with unread input does
// not reset the connection and destroy the reply on its way.
constexpr int64_t kLingerMs = 2000;
// New connections taken per readiness of the listening socket.
constexpr int kAcceptBurst = 64;

const char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n";
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True when a socket call failed only because it would have had to wait.
bool wouldBlock(const Poco::Exception& e) {
  return e.code() == POCO_EWOULDBLOCK || e.code() == POCO_EAGAIN;
}

// Where the empty line that ends a request head ends (CRLF or bare LF lines), or npos.
size_t headEnd(const std::string& in) {
  for (size_t at = in.find('\n'); at != std::string::npos; at = in.find('\n', at + 1)) {
    if (at + 1 < in.size() && in[at + 1] == '\n') return at + 2;
    if (at + 2 < in.size() && in[at + 1] == '\r' && in[at + 2] == '\n') return at + 3;
  }
  return std::string::npos;
}

enum class Phase : uint8_t {
  kHead,    // waiting for (the rest of) a request head
  kBody,    // reading the body
  kBusy,    // a worker runs the handler
  kWrite,   // writing the reply
  kLinger,  // reply written, connection ending: the client's rest is dropped
};

// A reply handed back by a worker (or early, by HandOverReply).
struct Done {
  uint64_t id = 0;    // the connection
  uint64_t seq = 0;   // its request
  std::string bytes;  // the head (and a body written with it)
  ReplyBody body;     // the body, sent after `bytes`
  bool keepAlive = false;
  bool abandoned = false;
  size_t memory = 0;                            // body bytes that were held in memory, now freed
  std::shared_ptr<std::promise<void>> written;  // hand-over: set once written or failed
};

struct Conn {
  uint64_t id = 0;
  Poco::Net::StreamSocket socket;
  Poco::Net::SocketAddress peer;
  Phase phase = Phase::kHead;
  int mode = 0;           // what the poll set watches; 0: not in it
  std::string in;         // bytes read and not yet taken: a head, body bytes, a next request
  int64_t waitStart = 0;  // when the wait for the current request began
  int64_t lastIo = 0;     // the last byte read or written
  bool keptAlive = false;
  int served = 0;
  uint64_t seq = 0;
  bool closeAfter = false;  // the reply ends the connection

  // The request being read.
  std::unique_ptr<BufferedRequest> request;
  std::optional<ChunkedDecoder> chunked;
  uint64_t lengthLeft = 0;  // of a Content-Length body
  int64_t bodyStart = 0;
  uint64_t bodyRaw = 0;  // bytes of the body as sent (chunk framing included)
  std::string body;      // held in memory
  size_t counted = 0;    // of it, counted against Limits::bodiesInMemory
  sys::TempFile spill;   // or held in a temporary file
  bool noSpill = false;  // a temporary file failed: memory only
  uint64_t bodySize = 0;

  // The reply being written: `out`, then `tail`; `outAt` counts over both.
  std::string out;
  ReplyBody tail;
  size_t outAt = 0;
  size_t held = 0;  // of it, bytes counted against Limits::repliesInMemory
  int64_t writeStart = 0;
  std::shared_ptr<std::promise<void>> written;
  size_t lingered = 0;

  // Over TLS: the session, and the records (handshake, reply, closing alert) the socket has
  // not yet taken.
  std::unique_ptr<TlsSession> tls;
  std::string cipher;
  size_t cipherAt = 0;
  bool alerted = false;     // the closing alert is queued
  bool peerClosed = false;  // the client's closing alert arrived
};

}  // namespace

struct EventLoop::Impl {
  Impl(const Poco::Net::ServerSocket& socket, const Limits& lim, TlsSessions tlsSessions,
       Serve serveRequest, BodyLimit limitFor)
      : limits(lim),
        listen(socket),
        tls(std::move(tlsSessions)),
        serve(std::move(serveRequest)),
        bodyLimit(std::move(limitFor)),
        params(new Poco::Net::HTTPServerParams),
        readBuffer(kReadSize, '\0'),
        workers(lim.minThreads, lim.maxThreads, std::chrono::seconds(10)) {
    params->setKeepAlive(true);
    params->setMaxKeepAliveRequests(limits.maxKeepAliveRequests);
    params->setKeepAliveTimeout(Poco::Timespan(limits.keepAliveTimeout.count() * 1000));
    params->setTimeout(Poco::Timespan(limits.ioTimeout.count() * 1000));
    listen.setBlocking(false);
    // A datagram to itself wakes the loop when a worker hands back a reply.
    wake.bind(Poco::Net::SocketAddress("127.0.0.1", 0));
    wake.connect(wake.address());
    wake.setBlocking(false);
    markNoInherit(wake);
    poll.add(listen, PollSet::POLL_READ);
    poll.add(wake, PollSet::POLL_READ);
  }

  ~Impl() {
    stop = true;
    wakeUp();
    if (thread.joinable()) thread.join();
    std::vector<Conn*> all;
    for (auto& [id, c] : conns) all.push_back(c.get());
    for (Conn* c : all) close(*c);
    // The workers go first (declared last): the replies they hand back find no connection.
  }

  void run();
  void sweep(int64_t now);
  int64_t deadline(const Conn& c) const;
  void schedule(const Conn& c) { nextSweep = std::min(nextSweep, deadline(c)); }
  void expire(Conn& c, int64_t now);

  void acceptAll();
  void acceptFailed(const std::string& text);
  void open(Poco::Net::StreamSocket socket, const Poco::Net::SocketAddress& peer);
  bool evictOne();
  void setMode(Conn& c, int mode);
  void watch(Conn& c, int mode);
  void close(Conn& c);
  [[nodiscard]] int sendSome(Conn& c, const char* data, size_t size);
  [[nodiscard]] bool flush(Conn& c);
  bool pending(const Conn& c) const { return c.cipherAt < c.cipher.size(); }
  void decrypt(Conn& c, std::string_view cipher);

  void readable(Conn& c);
  void advance(Conn& c);
  bool takeHead(Conn& c);
  void enterBody(Conn& c);
  void takeBody(Conn& c);
  void ended(Conn& c);
  void broken(Conn& c, const std::string& text);
  [[nodiscard]] bool store(Conn& c, std::string_view data);
  [[nodiscard]] bool spillBody(Conn& c);
  void dispatch(Conn& c, BodyStatus status);

  void wakeUp();
  void post(Done done);
  void takeDone();
  void finished(Done& done);
  void startWrite(Conn& c, std::string bytes, ReplyBody body, bool closeAfter,
                  std::shared_ptr<std::promise<void>> written);
  void release(Conn& c);
  bool evictSlowReader(const Conn& keep);
  static size_t outSize(const Conn& c) { return c.out.size() + c.tail.bytes.size(); }
  static std::string_view unsent(const Conn& c);
  void writable(Conn& c);
  [[nodiscard]] bool sendPlain(Conn& c);
  [[nodiscard]] bool sealAndSend(Conn& c);
  void linger(Conn& c);
  void handOver(uint64_t id, uint64_t seq, BufferedRequest& request);

  const Limits limits;
  Poco::Net::ServerSocket listen;
  const TlsSessions tls;
  const Serve serve;
  const BodyLimit bodyLimit;
  Poco::Net::HTTPServerParams::Ptr params;
  Poco::Net::DatagramSocket wake{Poco::Net::SocketAddress::IPv4};
  PollSet poll;
  std::atomic<bool> stop{false};
  std::thread thread;

  // Loop thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::unordered_map<const Poco::Net::SocketImpl*, Conn*> bySocket;
  uint64_t nextId = 0;
  int64_t nextSweep = 0;
  size_t memoryInUse = 0;  // body bytes held in memory by connections and handlers
  size_t replyMemory = 0;  // reply bytes of their own held for connections (Conn::held)
  std::string readBuffer;
  int64_t acceptResume = 0;  // accepting paused after a failure until then; 0: not paused
  std::chrono::milliseconds acceptDelay{0};
  int64_t lastAcceptFailure = 0;

  std::mutex doneMu;
  std::vector<Done> done;

  Workers workers;  // last: destroyed first, while what its jobs use still exists
};

void EventLoop::Impl::run() {
  while (!stop) {
    int64_t now = nowMs();
    if (now >= nextSweep) sweep(now);
    const int64_t wait = std::clamp<int64_t>(nextSweep - now, 1, 1000);
    PollSet::SocketModeMap ready;
    try {
      ready = poll.poll(Poco::Timespan(wait * 1000));
    } catch (const Poco::Exception& e) {
      logging::Printf("http: poll: {}", e.displayText());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (const auto& [socket, mode] : ready) {
      if (socket == listen) {
        acceptAll();
        continue;
      }
      if (socket == wake) {
        char drain[64];
        try {
          while (wake.receiveBytes(drain, sizeof drain) > 0) {
          }
        } catch (const Poco::Exception&) {
          // Nothing more to drain.
        }
        continue;
      }
      // `ready` holds the socket, so its address cannot be reused by a connection opened
      // while this batch is handled.
      auto it = bySocket.find(socket.impl());
      if (it == bySocket.end()) continue;
      Conn& c = *it->second;
      const uint64_t id = c.id;
      if (c.phase == Phase::kWrite) {
        writable(c);
      } else if (c.phase == Phase::kBusy || mode == PollSet::POLL_WRITE) {
        // Records of a handshake or an interim reply that did not fit at once; a connection
        // that failed meanwhile is left to its reply's write.
        const int base = c.phase == Phase::kBusy ? 0 : PollSet::POLL_READ;
        if (flush(c)) {
          watch(c, base);
        } else {
          c.cipher.clear();
          c.cipherAt = 0;
          setMode(c, base);
        }
      } else if (c.phase == Phase::kHead || c.phase == Phase::kBody || c.phase == Phase::kLinger) {
        readable(c);
      }
      if (auto still = conns.find(id); still != conns.end()) schedule(*still->second);
    }
    takeDone();
  }
}

int64_t EventLoop::Impl::deadline(const Conn& c) const {
  auto rate = [&](int64_t start, uint64_t bytes) {
    if (limits.minRate == 0) return kNever;
    return start + limits.rateGrace.count() + static_cast<int64_t>(bytes * 1000 / limits.minRate);
  };
  switch (c.phase) {
    case Phase::kHead: {
      // An idle connection waits for its first byte no longer than a stalled read; a kept-alive
      // one for its keep-alive time. A head arrives whole within the head deadline.
      int64_t idle =
          c.keptAlive && c.in.empty() ? limits.keepAliveTimeout.count() : limits.ioTimeout.count();
      return std::min(c.waitStart + limits.requestHeadDeadline.count(), c.lastIo + idle);
    }
    case Phase::kBody:
      return std::min(c.lastIo + limits.ioTimeout.count(), rate(c.bodyStart, c.bodyRaw));
    case Phase::kWrite:
      return std::min(c.lastIo + limits.ioTimeout.count(), rate(c.writeStart, c.outAt));
    case Phase::kLinger:
      return c.writeStart + kLingerMs;
    case Phase::kBusy:
      break;
  }
  return kNever;
}

void EventLoop::Impl::sweep(int64_t now) {
  int64_t next = now + 1000;
  std::vector<uint64_t> due;
  for (const auto& [id, c] : conns) {
    int64_t d = deadline(*c);
    if (d <= now) {
      due.push_back(id);
    } else {
      next = std::min(next, d);
    }
  }
  for (uint64_t id : due) {
    if (auto it = conns.find(id); it != conns.end()) expire(*it->second, now);
  }
  if (acceptResume != 0) {
    if (now >= acceptResume) {
      acceptResume = 0;
      poll.add(listen, PollSet::POLL_READ);
    } else {
      next = std::min(next, acceptResume);
    }
  }
  nextSweep = next;
  for (uint64_t id : due) {
    if (auto it = conns.find(id); it != conns.end()) schedule(*it->second);
  }
}

void EventLoop::Impl::expire(Conn& c, int64_t now) {
  if (c.phase != Phase::kBody) {
    // A head that did not arrive in time, a reply the client does not take, an ending
    // connection: nothing more is owed.
    close(c);
    return;
  }
  BodyStatus s = now >= c.lastIo + limits.ioTimeout.count()
                     ? BodyStatus::Cut("no data within the read timeout")
                     : BodyStatus::Cut("the body arrived slower than " +
                                       FormatSize(limits.minRate) + " per second");
  s.timedOut = true;
  c.closeAfter = true;
  dispatch(c, std::move(s));
}

void EventLoop::Impl::acceptAll() {
  for (int i = 0; i < kAcceptBurst; ++i) {
    Poco::Net::SocketAddress peer;
    Poco::Net::StreamSocket socket;
    try {
      socket = listen.acceptConnection(peer);
    } catch (const Poco::Exception& e) {
      if (!wouldBlock(e)) acceptFailed(e.displayText());
      return;
    }
    open(std::move(socket), peer);
  }
}

// A failing accept (out of descriptors, say) fails again at once: accepting pauses, 5 ms after
// the first failure, doubling up to 1 s, starting over once accepts have worked for a while.
// The connection that waited longest for its head makes room, in case descriptors ran out.
void EventLoop::Impl::acceptFailed(const std::string& text) {
  const int64_t now = nowMs();
  if (now - lastAcceptFailure > acceptDelay.count() + 1000) acceptDelay = {};
  acceptDelay = acceptDelay.count() == 0
                    ? std::chrono::milliseconds(5)
                    : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
  lastAcceptFailure = now;
  logging::Printf("http: Accept error: {}; retrying in {}ms", text, acceptDelay.count());
  evictOne();
  poll.remove(listen);
  acceptResume = now + acceptDelay.count();
  nextSweep = std::min(nextSweep, acceptResume);
}

void EventLoop::Impl::open(Poco::Net::StreamSocket socket, const Poco::Net::SocketAddress& peer) {
  try {
    markNoInherit(socket);
    socket.setBlocking(false);
    socket.setNoDelay(true);
  } catch (const Poco::Exception&) {
    return;  // gone already
  }
  if (static_cast<int>(conns.size()) >= limits.maxConnections && !evictOne()) {
    socket.close();
    return;
  }
  auto c = std::make_unique<Conn>();
  c->id = ++nextId;
  c->socket = std::move(socket);
  c->peer = peer;
  c->waitStart = c->lastIo = nowMs();
  Conn& conn = *c;
  if (tls) {
    conn.tls = tls();
    if (!conn.tls) {
      logging::Println("http: no memory for a TLS session");
      conn.socket.close();
      return;
    }
  }
  bySocket[conn.socket.impl()] = &conn;
  conns.emplace(conn.id, std::move(c));
  setMode(conn, PollSet::POLL_READ);
  schedule(conn);
}

// Closes the connection that has waited longest for a request head; false when none waits.
bool EventLoop::Impl::evictOne() {
  Conn* oldest = nullptr;
  for (const auto& [id, c] : conns) {
    if (c->phase == Phase::kHead && (oldest == nullptr || c->waitStart < oldest->waitStart)) {
      oldest = c.get();
    }
  }
  if (oldest == nullptr) return false;
  close(*oldest);
  return true;
}

void EventLoop::Impl::setMode(Conn& c, int mode) {
  if (mode == c.mode) return;
  try {
    if (mode == 0) {
      poll.remove(c.socket);
    } else if (c.mode == 0) {
      poll.add(c.socket, mode);
    } else {
      poll.update(c.socket, mode);
    }
    c.mode = mode;
  } catch (const Poco::Exception& e) {
    logging::Printf("http: poll set: {}", e.displayText());
  }
}

// Watches `mode`, and writing too while records wait to be sent.
void EventLoop::Impl::watch(Conn& c, int mode) {
  setMode(c, pending(c) ? mode | PollSet::POLL_WRITE : mode);
}

// Hands bytes to the system: how many it took, 0 when it would have had to wait, -1 when the
// connection failed.
int EventLoop::Impl::sendSome(Conn& c, const char* data, size_t size) {
  try {
    const int n =
        c.socket.sendBytes(data, static_cast<int>(std::min(kWriteSize, size)), sendFlags());
    if (n > 0) c.lastIo = nowMs();
    return std::max(n, 0);
  } catch (const Poco::Exception& e) {
    return wouldBlock(e) ? 0 : -1;
  }
}

// Sends the records that wait, as far as the socket takes them; false when the connection
// failed (the caller closes it).
bool EventLoop::Impl::flush(Conn& c) {
  while (pending(c)) {
    const int n = sendSome(c, c.cipher.data() + c.cipherAt, c.cipher.size() - c.cipherAt);
    if (n < 0) return false;
    if (n == 0) return true;
    c.cipherAt += static_cast<size_t>(n);
  }
  c.cipher.clear();
  c.cipherAt = 0;
  return true;
}

void EventLoop::Impl::close(Conn& c) {
  if (c.written) {
    c.written->set_value();
    c.written.reset();
  }
  setMode(c, 0);
  try {
    c.socket.close();
  } catch (const Poco::Exception&) {
    // Closed either way.
  }
  memoryInUse -= c.counted;
  replyMemory -= c.held;
  if (c.spill.file != nullptr) {
    std::fclose(c.spill.file);
    std::error_code ec;
    std::filesystem::remove(c.spill.path, ec);
  }
  bySocket.erase(c.socket.impl());
  conns.erase(c.id);  // c is gone
}

void EventLoop::Impl::readable(Conn& c) {
  int n = 0;
  try {
    n = c.socket.receiveBytes(readBuffer.data(), static_cast<int>(readBuffer.size()));
  } catch (const Poco::Exception& e) {
    if (!wouldBlock(e)) broken(c, e.displayText());
    return;
  }
  if (n < 0) return;
  if (n == 0) {
    ended(c);
    return;
  }
  c.lastIo = nowMs();
  if (c.phase == Phase::kLinger) {
    c.lingered += static_cast<size_t>(n);
    if (c.lingered > limits.drainLimit) close(c);
    return;
  }
  if (c.tls) {
    decrypt(c, std::string_view(readBuffer.data(), static_cast<size_t>(n)));
    return;
  }
  c.in.append(readBuffer.data(), static_cast<size_t>(n));
  advance(c);
}

// Takes records read from a TLS connection: handshake messages are answered, request bytes
// go on as from a plain connection.
void EventLoop::Impl::decrypt(Conn& c, std::string_view cipher) {
  c.tls->Receive(cipher);
  const size_t before = c.in.size();
  const TlsSession::State state = c.tls->Read(c.in);
  c.tls->TakeOutput(c.cipher);
  if (!flush(c)) {
    broken(c, "connection reset");
    return;
  }
  if (state == TlsSession::State::kFailed) {
    // A failed handshake (a client that distrusts the certificate, a plain-HTTP request on
    // the HTTPS port) or a damaged record; any alert the session queued is on its way.
    broken(c, "tls: " + c.tls->Error());
    return;
  }
  watch(c, PollSet::POLL_READ);
  if (state == TlsSession::State::kClosed) c.peerClosed = true;
  const uint64_t id = c.id;
  if (c.in.size() > before) advance(c);
  if (!c.peerClosed) return;
  // The client sends nothing more; a request in progress is answered as far as it can be.
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& still = *it->second;
  if (still.phase == Phase::kHead || still.phase == Phase::kBody) {
    ended(still);
  } else {
    still.closeAfter = true;
  }
}

void EventLoop::Impl::advance(Conn& c) {
  if (c.phase == Phase::kHead && !takeHead(c)) return;
  if (c.phase == Phase::kBody) takeBody(c);
}

bool EventLoop::Impl::takeHead(Conn& c) {
  // Empty lines before a request line are skipped (some clients end a body with one).
  const size_t start = c.in.find_first_not_of("\r\n");
  c.in.erase(0, start == std::string::npos ? c.in.size() : start);
  const size_t end = headEnd(c.in);
  if (end == std::string::npos && c.in.size() <= limits.maxHead) return false;
  auto request =
      std::make_unique<BufferedRequest>(c.peer, c.socket.address(), params, c.tls != nullptr);
  bool parsed = end != std::string::npos && end <= limits.maxHead;
  if (parsed) {
    try {
      std::istringstream head(c.in.substr(0, end));
      request->read(head);
    } catch (const Poco::Exception&) {
      parsed = false;
    }
  }
  if (!parsed) {
    // Unreadable or too long: where the next request would start is unknown.
    c.in.clear();
    startWrite(c, kBadRequest, {}, true, nullptr);
    return false;
  }
  c.in.erase(0, end);
  ++c.served;
  ++c.seq;
  BufferedResponse& response = request->Response();
  response.setVersion(request->getVersion());
  response.setKeepAlive(request->getKeepAlive() && c.served < limits.maxKeepAliveRequests);
  response.setDate(Poco::Timestamp());
  c.request = std::move(request);
  c.closeAfter = false;
  c.chunked.reset();
  c.lengthLeft = 0;
  c.bodyRaw = 0;
  c.bodySize = 0;
  c.noSpill = false;
  BufferedRequest& r = *c.request;
  if (BadFraming(r)) {
    // Answered 400 by the worker; the body is not read.
    c.closeAfter = true;
    dispatch(c, BodyStatus{});
    return true;
  }
  const uint64_t limit = std::min(limits.maxBody, bodyLimit(r));
  if (r.getChunkedTransferEncoding()) {
    c.chunked.emplace(limit);
    enterBody(c);
  } else if (r.hasContentLength() && r.getContentLength64() > 0) {
    if (AnnouncedOver(r, limit)) {
      // Refused unread (413) by the worker; the handler's own limit names it.
      c.closeAfter = true;
      dispatch(c, BodyStatus::TooLarge(limit, ""));
    } else {
      c.lengthLeft = static_cast<uint64_t>(r.getContentLength64());
      enterBody(c);
    }
  } else {
    dispatch(c, BodyStatus::Complete());
  }
  return true;
}

void EventLoop::Impl::enterBody(Conn& c) {
  c.phase = Phase::kBody;
  c.bodyStart = c.lastIo = nowMs();
  // An HTTP/1.0 client knows no interim replies: it would take this one for the answer.
  if (c.request->getExpectContinue() &&
      c.request->getVersion() != Poco::Net::HTTPMessage::HTTP_1_0) {
    // The client waits for this before it sends the body. A socket just read from has room
    // for these few bytes; if it had none, the client sends after its own wait. A failed
    // send is seen at the next read or write.
    if (c.tls) {
      if (c.tls->Write(std::string_view(kContinue, sizeof kContinue - 1)) ==
          TlsSession::State::kOpen) {
        c.tls->TakeOutput(c.cipher);
        if (flush(c)) watch(c, PollSet::POLL_READ);
      }
    } else {
      (void)sendSome(c, kContinue, sizeof kContinue - 1);
    }
  }
}

void EventLoop::Impl::takeBody(Conn& c) {
  if (c.in.empty()) return;
  size_t taken = 0;
  bool stored = true;
  if (c.chunked) {
    std::string piece;
    taken = c.chunked->Feed(c.in, piece);
    stored = store(c, piece);
  } else {
    taken = static_cast<size_t>(std::min<uint64_t>(c.lengthLeft, c.in.size()));
    stored = store(c, std::string_view(c.in).substr(0, taken));
    c.lengthLeft -= taken;
  }
  c.in.erase(0, taken);
  c.bodyRaw += taken;
  if (!stored) {
    BodyStatus s;
    s.end = BodyEnd::kNotStored;
    s.why = "it could not be stored";
    c.closeAfter = true;
    dispatch(c, std::move(s));
  } else if (c.chunked && c.chunked->Ended()) {
    BodyStatus s = c.chunked->Status();
    if (s.end != BodyEnd::kComplete) c.closeAfter = true;
    dispatch(c, std::move(s));
  } else if (!c.chunked && c.lengthLeft == 0) {
    dispatch(c, BodyStatus::Complete());
  }
}

void EventLoop::Impl::ended(Conn& c) {
  if (c.phase != Phase::kBody) {
    close(c);
    return;
  }
  // The client may have only half-closed and still wait for the answer.
  c.closeAfter = true;
  dispatch(c, c.chunked ? c.chunked->CutHere()
                        : BodyStatus::Cut("body ended before its Content-Length"));
}

void EventLoop::Impl::broken(Conn& c, const std::string& text) {
  if (c.phase != Phase::kBody) {
    close(c);
    return;
  }
  // The handler still learns of the cut body (and logs it); no reply can reach the client.
  BodyStatus s = BodyStatus::Cut("connection failed: " + text);
  s.clientGone = true;
  c.closeAfter = true;
  dispatch(c, std::move(s));
}

bool EventLoop::Impl::store(Conn& c, std::string_view data) {
  if (data.empty()) return true;
  if (c.spill.file == nullptr && !c.noSpill &&
      (c.body.size() + data.size() > limits.bodyInMemory ||
       memoryInUse + data.size() > limits.bodiesInMemory)) {
    if (!spillBody(c)) c.noSpill = true;
  }
  if (c.spill.file != nullptr) {
    if (std::fwrite(data.data(), 1, data.size(), c.spill.file) == data.size()) {
      c.bodySize += data.size();
      return true;
    }
    logging::Printf("Unable to store request body: write {}: {}", c.spill.path.string(),
                    std::strerror(errno));
    std::fclose(c.spill.file);
    std::error_code ec;
    std::filesystem::remove(c.spill.path, ec);
    c.spill = {};
    return false;
  }
  if (memoryInUse + data.size() > limits.bodiesInMemory) {
    logging::Println("Unable to store request body: too large to be kept in memory");
    return false;
  }
  c.body.append(data);
  c.counted += data.size();
  memoryInUse += data.size();
  c.bodySize += data.size();
  return true;
}

// Moves the body held so far to a new private temporary file. On failure the body stays in
// memory and may grow there within Limits::bodiesInMemory.
bool EventLoop::Impl::spillBody(Conn& c) {
  auto temp = sys::CreateTempFile("body-");
  if (!temp) {
    logging::Printf("Unable to store request body on disk, keeping it in memory: {}", temp.error());
    return false;
  }
  if (std::fwrite(c.body.data(), 1, c.body.size(), temp->file) != c.body.size()) {
    logging::Printf("Unable to store request body on disk, keeping it in memory: write {}: {}",
                    temp->path.string(), std::strerror(errno));
    std::fclose(temp->file);
    std::error_code ec;
    std::filesystem::remove(temp->path, ec);
    return false;
  }
  c.spill = std::move(*temp);
  std::string().swap(c.body);
  memoryInUse -= c.counted;
  c.counted = 0;
  return true;
}

void EventLoop::Impl::dispatch(Conn& c, BodyStatus status) {
  std::filesystem::path file;
  if (c.spill.file != nullptr) {
    file = c.spill.path;
    if (std::fclose(c.spill.file) != 0 && !status.Refused()) {
      logging::Printf("Unable to store request body: close {}: {}", file.string(),
                      std::strerror(errno));
      status = BodyStatus{};
      status.end = BodyEnd::kNotStored;
      status.why = "it could not be stored";
      c.closeAfter = true;
    }
    c.spill = {};
  }
  const bool whole = status.end == BodyEnd::kComplete || status.end == BodyEnd::kNone;
  if (!whole) {
    // The handler gets the reason, not a part of the body.
    std::error_code ec;
    if (!file.empty()) std::filesystem::remove(file, ec);
    file.clear();
    std::string().swap(c.body);
    c.bodySize = 0;
  }
  c.request->SetBody(std::move(status), std::move(c.body), std::move(file), c.bodySize);
  c.body.clear();
  const size_t memory = c.counted;  // freed when the handler is done with the request
  c.counted = 0;
  c.phase = Phase::kBusy;
  watch(c, 0);
  BufferedRequest* request = c.request.release();
  const uint64_t id = c.id;
  const uint64_t seq = c.seq;
  request->handOver = [this, id, seq, request] { handOver(id, seq, *request); };
  workers.Post([this, id, seq, request, memory] {
    std::unique_ptr<BufferedRequest> owned(request);
    Done d;
    d.id = id;
    d.seq = seq;
    d.memory = memory;
    bool sent = false;
    try {
      sent = serve(*owned);
    } catch (const std::exception& e) {
      logging::Printf("http: panic serving {}: {}", owned->clientAddress().toString(), e.what());
    } catch (...) {
      logging::Printf("http: panic serving {}: unknown exception",
                      owned->clientAddress().toString());
    }
    if (sent) {
      d.bytes = owned->Response().Take();
      d.body = owned->Response().TakeBody();
      d.keepAlive = owned->Response().getKeepAlive();
    } else {
      d.abandoned = true;
    }
    owned.reset();  // its temporary file goes here, not on the loop
    post(std::move(d));
  });
}

void EventLoop::Impl::wakeUp() {
  const char byte = 0;
  try {
    wake.sendBytes(&byte, 1);
  } catch (const Poco::Exception&) {
    // A full queue of wake-ups wakes the loop as well.
  }
}

void EventLoop::Impl::post(Done d) {
  {
    std::lock_guard lock(doneMu);
    done.push_back(std::move(d));
  }
  wakeUp();
}

void EventLoop::Impl::takeDone() {
  std::vector<Done> batch;
  {
    std::lock_guard lock(doneMu);
    batch.swap(done);
  }
  for (Done& d : batch) finished(d);
}

void EventLoop::Impl::finished(Done& d) {
  memoryInUse -= d.memory;
  auto it = conns.find(d.id);
  if (it == conns.end() || it->second->phase != Phase::kBusy || it->second->seq != d.seq) {
    // Closed meanwhile, or handed over already.
    if (d.written) d.written->set_value();
    return;
  }
  Conn& c = *it->second;
  if (d.abandoned) {
    close(c);
    return;
  }
  const bool closeAfter = c.closeAfter || !d.keepAlive || stop;
  startWrite(c, std::move(d.bytes), std::move(d.body), closeAfter, std::move(d.written));
  if (auto still = conns.find(d.id); still != conns.end()) schedule(*still->second);
}

void EventLoop::Impl::startWrite(Conn& c, std::string bytes, ReplyBody body, bool closeAfter,
                                 std::shared_ptr<std::promise<void>> written) {
  c.phase = Phase::kWrite;
  c.out = std::move(bytes);
  if (body.bytes.size() <= kJoinBody) {
    // A small body goes out in the same segment as its head.
    c.out.append(body.bytes);
    body = {};
  }
  c.tail = std::move(body);
  c.outAt = 0;
  c.held = c.out.size() + c.tail.owned;
  replyMemory += c.held;
  while (replyMemory > limits.repliesInMemory && evictSlowReader(c)) {
  }
  c.writeStart = c.lastIo = nowMs();
  c.closeAfter = closeAfter;
  c.written = std::move(written);
  writable(c);
}

// Gives back what the connection's reply held.
void EventLoop::Impl::release(Conn& c) {
  replyMemory -= c.held;
  c.held = 0;
  std::string().swap(c.out);
  c.tail = {};
  c.outAt = 0;
}

// The replies not yet sent hold more than Limits::repliesInMemory: the connection whose client
// has taken nothing for longest (other than `keep`) goes. False when there is none.
bool EventLoop::Impl::evictSlowReader(const Conn& keep) {
  Conn* slowest = nullptr;
  for (const auto& [id, c] : conns) {
    if (c.get() == &keep || c->phase != Phase::kWrite || c->held == 0) continue;
    if (slowest == nullptr || c->lastIo < slowest->lastIo) slowest = c.get();
  }
  if (slowest == nullptr) return false;
  close(*slowest);
  return true;
}

std::string_view EventLoop::Impl::unsent(const Conn& c) {
  if (c.outAt < c.out.size()) return std::string_view(c.out).substr(c.outAt);
  return c.tail.bytes.substr(std::min(c.outAt - c.out.size(), c.tail.bytes.size()));
}

void EventLoop::Impl::writable(Conn& c) {
  if (c.tls ? !sealAndSend(c) : !sendPlain(c)) return;
  release(c);
  if (c.closeAfter) {
    linger(c);
    return;
  }
  // Kept alive: the wait for the next request starts now; it may be here already.
  c.phase = Phase::kHead;
  c.keptAlive = true;
  c.waitStart = c.lastIo;
  setMode(c, PollSet::POLL_READ);
  if (c.peerClosed) {
    close(c);
  } else if (!c.in.empty()) {
    advance(c);
  }
}

// Sends what is left of a plain reply; false while the socket is full (it is then watched
// for room) or when the connection failed and was closed.
bool EventLoop::Impl::sendPlain(Conn& c) {
  while (c.outAt < outSize(c)) {
    const std::string_view rest = unsent(c);
    const int n = sendSome(c, rest.data(), rest.size());
    if (n < 0) {
      close(c);
      return false;
    }
    if (n == 0) {
      setMode(c, PollSet::POLL_WRITE);
      return false;
    }
    c.outAt += static_cast<size_t>(n);
  }
  return true;
}

// As sendPlain over TLS: the reply is encrypted a piece at a time as the socket takes the
// records, and a reply that ends its connection ends with the closing alert.
bool EventLoop::Impl::sealAndSend(Conn& c) {
  for (;;) {
    c.cipher.erase(0, c.cipherAt);
    c.cipherAt = 0;
    while (c.cipher.size() < kSealAhead && (c.outAt < outSize(c) || (c.closeAfter && !c.alerted))) {
      if (c.outAt < outSize(c)) {
        const std::string_view piece = unsent(c).substr(0, kRecordSize);
        const size_t size = piece.size();
        if (c.tls->Write(piece) != TlsSession::State::kOpen) {
          close(c);
          return false;
        }
        c.outAt += size;
      } else {
        c.tls->Close();
        c.alerted = true;
      }
      c.tls->TakeOutput(c.cipher);
    }
    if (!flush(c)) {
      close(c);
      return false;
    }
    if (pending(c)) {
      setMode(c, PollSet::POLL_WRITE);
      return false;
    }
    if (c.outAt == outSize(c) && (!c.closeAfter || c.alerted)) {
      if (c.cipher.capacity() > kRecordSize) std::string().swap(c.cipher);
      return true;
    }
  }
}

void EventLoop::Impl::linger(Conn& c) {
  try {
    c.socket.shutdownSend();
  } catch (const Poco::Exception&) {
    close(c);
    return;
  }
  if (c.written) {
    c.written->set_value();
    c.written.reset();
  }
  c.phase = Phase::kLinger;
  c.writeStart = nowMs();
  c.lingered = 0;
  c.in.clear();
  setMode(c, PollSet::POLL_READ);
}

// On a worker: the reply so far goes to the client now, and the connection ends after it.
void EventLoop::Impl::handOver(uint64_t id, uint64_t seq, BufferedRequest& request) {
  Done d;
  d.id = id;
  d.seq = seq;
  d.bytes = request.Response().Take();
  d.body = request.Response().TakeBody();
  d.keepAlive = false;
  d.written = std::make_shared<std::promise<void>>();
  std::future<void> written = d.written->get_future();
  post(std::move(d));
  written.wait_for(limits.ioTimeout + std::chrono::seconds(1));
}

EventLoop::EventLoop(const Poco::Net::ServerSocket& socket, const Limits& limits, TlsSessions tls,
                     Serve serve, BodyLimit bodyLimit)
    : impl_(std::make_unique<Impl>(socket, limits, std::move(tls), std::move(serve),
                                   std::move(bodyLimit))) {}

EventLoop::~EventLoop() = default;

void EventLoop::Start() {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

}  // namespace http
