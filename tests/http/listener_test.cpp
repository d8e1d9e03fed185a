// Serving under stress: bad requests, tricklers, slow handlers, thrown errors, bodies, TLS.
#include "http/listener.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "configuration/first_run.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/tls_connection.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::TlsConnection;

// A gate that slow handlers wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return open; });
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

constexpr size_t kBigReply = size_t{32} << 20;

void registerTestRoutes(http::Router& router, Gate& gate) {
  router.Handle("/", [](Poco::Net::HTTPServerRequest&, http::Reply& reply) { reply.Write("ok"); });
  router.Handle("/slow", [&gate](Poco::Net::HTTPServerRequest&, http::Reply& reply) {
    gate.Wait();
    reply.Write("slow done");
  });
  router.Handle("/throw", [](Poco::Net::HTTPServerRequest&, http::Reply& reply) {
    reply.SetHeader("X-Before", "1");
    throw std::runtime_error("handler bug");
  });
  router.Handle("/throw-late", [](Poco::Net::HTTPServerRequest&, http::Reply& reply) {
    reply.Write("half a page");
    throw 42;
  });
  router.Handle("/abandon",
                [](Poco::Net::HTTPServerRequest&, http::Reply& reply) { reply.Abandon(); });
  // A reply larger than what the system buffers between server and client.
  router.Handle("/big", [](Poco::Net::HTTPServerRequest&, http::Reply& reply) {
    reply.Write(std::string(kBigReply, 'b'));
  });
  // Reports whether a body was announced and reads it whole when it was.
  router.Handle("/body", [](Poco::Net::HTTPServerRequest& req, http::Reply& reply) {
    std::string body;
    if (http::HasBody(req)) {
      char buf[4096];
      std::istream& in = req.stream();
      while (in.read(buf, sizeof buf), in.gcount() > 0) body.append(buf, in.gcount());
    }
    reply.Write((http::HasBody(req) ? "body " : "none ") + std::to_string(body.size()));
  });
}

bool servesOk(int port) {
  auto r = RawExchange(port, RawRequest("GET", "/"));
  return r && r->status == 200 && r->body == "ok";
}

class ListenerTest : public ::testing::Test {
 protected:
  void start(const http::Limits& limits = {}) {
    registerTestRoutes(ts.router, gate);
    ts.Start(limits);
  }
  Gate gate;
  httptest::TestServer ts;
};

TEST_F(ListenerTest, MalformedRequestsGet400AndServingGoesOn) {
  start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage line", "GARBAGE\r\n\r\n"},
      {"no target", "GET\r\n\r\n"},
      {"overlong target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"overlong method", std::string(100, 'G') + " / HTTP/1.1\r\n\r\n"},
      {"overlong header value", "GET / HTTP/1.1\r\nX-Big: " + std::string(10000, 'v') + "\r\n\r\n"},
      {"overlong header name", "GET / HTTP/1.1\r\n" + std::string(300, 'n') + ": v\r\n\r\n"},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello"},
      {"differing lengths",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    RawConnection c(ts.port);
    ASSERT_TRUE(c.Connected());
    c.Send(request);
    auto r = c.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.WaitClosed(10s)) << "connection kept open after a bad request";
    EXPECT_TRUE(servesOk(ts.port));
  }
  // Too many header fields.
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 200; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  auto r = RawExchange(ts.port, many + "\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  // A length that is no number at all: the connection is dropped without a reply.
  {
    RawConnection c(ts.port);
    c.Send("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nhello");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  // Binary junk, such as a TLS hello on the plain port.
  {
    RawConnection c(ts.port);
    c.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15));
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  EXPECT_TRUE(servesOk(ts.port));
}

TEST_F(ListenerTest, TricklingClientIsCutAtTheHeadDeadline) {
  http::Limits limits;
  limits.requestHeadDeadline = 1s;
  start(limits);
  RawConnection trickler(ts.port);
  ASSERT_TRUE(trickler.Connected());
  // One byte every 100 ms keeps every single read well inside the read timeout; 100 bytes
  // would take 10 s, far past the 1 s deadline.
  std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
  size_t sent = 0;
  bool otherServed = false;
  for (; sent < 100; ++sent) {
    if (!trickler.Send(head.substr(sent, 1)) || trickler.WaitClosed(100ms)) break;
    if (sent == 3) otherServed = servesOk(ts.port);
  }
  EXPECT_TRUE(otherServed);
  EXPECT_TRUE(trickler.Closed() || trickler.WaitClosed(5s));
  EXPECT_LT(sent, 100u) << "the trickler was never cut";
  EXPECT_TRUE(servesOk(ts.port));
}

// Whether a reply announces that its connection ends.
bool closing(const testsupport::RawResponse& r) {
  std::string value = r.Header("Connection").value_or("");
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "close";
}

// Connections kept alive between requests hold no thread: with two threads, ten idle
// keep-alive clients leave room for a new one, and each of them is served again later.
TEST_F(ListenerTest, IdleKeepAliveClientsHoldNoThread) {
  http::Limits limits;
  limits.minThreads = 2;
  limits.maxThreads = 2;
  limits.keepAliveTimeout = 20s;
  start(limits);
  std::vector<RawConnection> idle;
  for (int i = 0; i < 10; ++i) {
    RawConnection& c = idle.emplace_back(ts.port);
    ASSERT_TRUE(c.Send(RawRequest("GET", "/")));
    auto r = c.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(closing(*r));
  }
  EXPECT_TRUE(servesOk(ts.port));
  for (auto& c : idle) {
    ASSERT_TRUE(c.Send(RawRequest("GET", "/")));
    auto again = c.Read(10s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "ok");
    EXPECT_FALSE(closing(*again));
  }
}

TEST_F(ListenerTest, IdleClientsAndSlowHandlersDoNotBlockOthers) {
  start();
  // Idle connections that never send a byte.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 20; ++i) idle.emplace_back(ts.port);
  // Slow requests held in their handlers.
  std::vector<RawConnection> slow;
  for (int i = 0; i < 10; ++i) {
    slow.emplace_back(ts.port);
    slow.back().Send(RawRequest("GET", "/slow"));
  }
  ASSERT_TRUE(gate.WaitForWaiting(10));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(servesOk(ts.port)) << i;
  gate.Open();
  for (auto& c : slow) {
    auto r = c.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "slow done");
  }
}

TEST_F(ListenerTest, ThrownErrorsAreCaughtPerRequest) {
  start();
  auto r = RawExchange(ts.port, RawRequest("GET", "/throw"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_EQ(r->Header("X-Before").value_or(""), "1");

  // With the status already fixed, the incomplete reply is not sent: the connection drops.
  for (std::string target : {"/throw-late", "/abandon"}) {
    RawConnection c(ts.port);
    c.Send(RawRequest("GET", target));
    EXPECT_FALSE(c.Read(10s).has_value()) << target;
    EXPECT_TRUE(c.Closed()) << target;
  }
  EXPECT_TRUE(servesOk(ts.port));
}

TEST_F(ListenerTest, RequestBodies) {
  http::Limits limits;
  limits.drainLimit = 4096;
  start(limits);
  // An unread body is skipped, so the next request on the connection is served.
  {
    RawConnection c(ts.port);
    c.Send(RawRequest("POST", "/", "", std::string(1000, 'x')) + RawRequest("GET", "/"));
    auto first = c.Read(10s);
    auto second = c.Read(10s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "ok");
    EXPECT_EQ(second->body, "ok");
  }
  // A body is read whole before the handler runs, so one far beyond the skipping limit that
  // the handler left unread does not end the connection either.
  {
    RawConnection c(ts.port);
    c.Send(RawRequest("POST", "/", "", std::string(64 * 1024, 'x')) + RawRequest("GET", "/body"));
    auto first = c.Read(10s);
    auto second = c.Read(10s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "ok");
    EXPECT_FALSE(closing(*first));
    EXPECT_EQ(second->body, "none 0");
  }
  // No Content-Length and no chunking: no body, and the handler does not wait for one.
  {
    auto r = RawExchange(ts.port, "POST /body HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "none 0");
  }
  // A chunked body is announced and read whole.
  {
    auto r = RawExchange(ts.port,
                         "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "body 8");
  }
  // A chunked body the handler left unread is skipped as well, so the connection serves on.
  {
    RawConnection c(ts.port);
    c.Send(
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    auto r = c.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "ok");
    c.Send(RawRequest("GET", "/"));
    auto next = c.Read(10s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "ok");
  }
  // One with broken framing cannot be skipped: the connection closes after the reply.
  {
    RawConnection c(ts.port);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX");
    auto r = c.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
}

// A body of `size` bytes announced by its Content-Length, as the head of a POST to /body.
std::string bodyHead(size_t size) {
  return "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n";
}

// Many clients trickling request heads and bodies a byte at a time hold no thread: with only
// two threads, a new client is answered while they trickle, and so is every trickler that
// finishes its request in the end.
TEST_F(ListenerTest, TricklingClientsHoldNoThread) {
  http::Limits limits;
  limits.minThreads = 2;
  limits.maxThreads = 2;
  start(limits);
  const std::string head = RawRequest("GET", "/", "X-Pad: abcdefgh\r\n");
  const std::string body(40, 'x');
  std::vector<RawConnection> heads, bodies;
  for (int i = 0; i < 100; ++i) {
    heads.emplace_back(ts.port);
    bodies.emplace_back(ts.port);
    ASSERT_TRUE(heads.back().Connected() && bodies.back().Connected());
    ASSERT_TRUE(bodies.back().Send(bodyHead(body.size())));
  }
  bool othersServed = true;
  for (size_t at = 0; at < 10; ++at) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(heads[i].Send(head.substr(at, 1)));
      ASSERT_TRUE(bodies[i].Send(body.substr(at, 1)));
    }
    othersServed = othersServed && servesOk(ts.port);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(othersServed) << "a new client was not served while others trickled";
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(heads[i].Send(head.substr(10)));
    ASSERT_TRUE(bodies[i].Send(body.substr(10)));
  }
  for (int i = 0; i < 100; ++i) {
    auto h = heads[i].Read(10s);
    auto b = bodies[i].Read(10s);
    ASSERT_TRUE(h && b) << i;
    EXPECT_EQ(h->body, "ok");
    EXPECT_EQ(b->body, "body 40");
  }
}

// The head deadline counts from the start of the wait for a request: on a new connection from
// its accept, on a kept-alive one from the end of the previous reply.
TEST_F(ListenerTest, TricklingHeadIsCutAtTheDeadlineAlsoOnAKeptAliveConnection) {
  http::Limits limits;
  limits.requestHeadDeadline = 1s;
  start(limits);
  for (bool keptAlive : {false, true}) {
    SCOPED_TRACE(keptAlive ? "kept alive" : "new connection");
    RawConnection c(ts.port);
    if (keptAlive) {
      ASSERT_TRUE(c.Send(RawRequest("GET", "/")));
      ASSERT_TRUE(c.Read(10s).has_value());
    }
    const std::string head = RawRequest("GET", "/", "X-Slow: " + std::string(100, 'a') + "\r\n");
    size_t sent = 0;
    // A byte every 100 ms: each read is far inside the read timeout, the head would take 10 s.
    for (; sent < 100; ++sent) {
      if (!c.Send(head.substr(sent, 1)) || c.WaitClosed(100ms)) break;
    }
    EXPECT_LT(sent, 100u) << "the trickler was never cut";
    EXPECT_FALSE(c.Read(1s).has_value()) << "a cut head is not answered";
  }
  EXPECT_TRUE(servesOk(ts.port));
}

// A body must keep up an average rate after a grace period: one that trickles below it is cut
// with 408 and never reaches the handler whole; a slow one above it arrives whole.
TEST_F(ListenerTest, BodiesBelowTheMinimumRateAreCutAndSlowOnesAboveItArriveWhole) {
  http::Limits limits;
  limits.minRate = 200;  // bytes per second
  limits.rateGrace = 500ms;
  limits.ioTimeout = 10s;  // the rate, not a stalled read, must cut
  std::atomic<int> whole{0};
  ts.router.Handle("/upload", [&whole](Poco::Net::HTTPServerRequest& req, http::Reply& reply) {
    http::Body body = http::ReadBody(req, 1 << 20, "an upload");
    if (http::RefuseBody("/upload", body.status, req, reply)) return;
    ++whole;
    reply.Write("got " + std::to_string(body.data.size()));
  });
  start(limits);
  struct Case {
    const char* name;
    size_t piece;  // bytes sent every 100 ms
    int status;
    std::string reply;
  } cases[] = {
      // 10 bytes a second against 200: cut soon after the grace.
      {"trickling", 1, 408,
       "Request body incomplete: the body arrived slower than 200 bytes per second\n"},
      // 4000 bytes a second: twenty times the minimum, for longer than the grace.
      {"slow but adequate", 400, 200, "got 4000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = whole;
    RawConnection conn(ts.port);
    const std::string body(4000, 'u');
    ASSERT_TRUE(
        conn.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n"));
    for (size_t at = 0; at < body.size(); at += c.piece) {
      if (!conn.Send(body.substr(at, c.piece)) || conn.WaitClosed(100ms)) break;
    }
    auto r = conn.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    EXPECT_EQ(whole - before, c.status == 200 ? 1 : 0);
  }
}

// A client that never reads its reply is cut once the reply stops moving, and the thread that
// made the reply is free long before: with one thread, others are served meanwhile.
TEST_F(ListenerTest, ClientThatDoesNotReadItsReplyIsCutAndHoldsNoThread) {
  http::Limits limits;
  limits.minThreads = 1;
  limits.maxThreads = 1;
  limits.ioTimeout = 1s;
  start(limits);
  RawConnection stalled(ts.port);
  ASSERT_TRUE(stalled.Send(RawRequest("GET", "/big")));
  std::this_thread::sleep_for(300ms);  // the reply fills the buffers between the two
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(servesOk(ts.port)) << i;
  std::this_thread::sleep_for(2500ms);  // the write deadline passes
  EXPECT_FALSE(stalled.Read(10s).has_value()) << "the whole reply arrived: the client was not cut";
  EXPECT_TRUE(stalled.Closed());
}

// A reply body written with WriteShared goes out from where it lies: every reply holds a
// reference to the one copy (none is made), HEAD gets its length without it, and each reader
// gets it whole. Replies of their own count against Limits::repliesInMemory: beyond it the
// connection whose client has taken nothing for longest is closed, and others are served.
TEST_F(ListenerTest, SharedBodiesAreNotCopiedAndReplyMemoryIsBounded) {
  constexpr size_t kSize = size_t{24} << 20;
  auto shared = std::make_shared<const std::string>(kSize, 's');
  std::weak_ptr<const std::string> watch = shared;
  ts.router.Handle("/shared", [shared](Poco::Net::HTTPServerRequest&, http::Reply& reply) {
    reply.WriteShared(*shared, shared);
  });
  shared.reset();  // the route holds it now
  ts.router.Handle("/own", [](Poco::Net::HTTPServerRequest&, http::Reply& reply) {
    reply.Write(std::string(kSize, 'o'));
  });
  http::Limits limits;
  limits.repliesInMemory = size_t{40} << 20;  // one reply of its own fits, two do not
  start(limits);

  // Five stalled readers of the shared body: more than the bound, yet none is cut, since they
  // share one copy.
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 5; ++i) {
    readers.push_back(std::make_unique<RawConnection>(ts.port));
    ASSERT_TRUE(readers.back()->Send(RawRequest("GET", "/shared")));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (watch.use_count() < 1 + 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(watch.use_count(), 1 + 5) << "each waiting reply should refer to the one copy";
  EXPECT_TRUE(servesOk(ts.port));
  for (auto& r : readers) {
    auto got = r->Read(60s);
    ASSERT_TRUE(got.has_value()) << "a reader of the shared body was cut";
    EXPECT_EQ(got->body.size(), kSize);
    EXPECT_EQ(got->body.find_first_not_of('s'), std::string::npos);
  }
  auto head = RawExchange(ts.port, RawRequest("HEAD", "/shared"), true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Header("Content-Length").value_or(""), std::to_string(kSize));
  EXPECT_TRUE(head->body.empty());

  // Three stalled readers of replies of their own: the two that waited longest are closed.
  std::vector<std::unique_ptr<RawConnection>> own;
  for (int i = 0; i < 3; ++i) {
    own.push_back(std::make_unique<RawConnection>(ts.port));
    ASSERT_TRUE(own.back()->Send(RawRequest("GET", "/own")));
    std::this_thread::sleep_for(700ms);  // its reply is made and waits for the reader
  }
  EXPECT_TRUE(servesOk(ts.port));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(own[i]->Read(20s).has_value()) << i << ": the reply arrived whole";
  }
  auto last = own[2]->Read(60s);
  ASSERT_TRUE(last.has_value()) << "the newest reply was cut";
  EXPECT_EQ(last->body.size(), kSize);
}

// "Expect: 100-continue" from an HTTP/1.0 client gets no interim reply, which such a client
// would take for the answer; an HTTP/1.1 client still gets it.
TEST_F(ListenerTest, InterimReplyOnlyForHttp11) {
  start();
  RawConnection old(ts.port);
  ASSERT_TRUE(old.Send("POST /body HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(old.Send("hello"));
  auto answer = old.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "body 5");

  RawConnection current(ts.port);
  ASSERT_TRUE(
      current.Send("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                   "Expect: 100-continue\r\n\r\n"));
  auto interim = current.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
}

// Connections stay below the descriptors the process may hold, with room for the rest.
TEST(ConnectionCapTest, FollowsTheDescriptorLimit) {
  struct Case {
    std::optional<uint64_t> descriptors;
    int listeners;
    int cap;
  };
  const Case cases[] = {
      {std::nullopt, 1, 2000},  // no limit: the default cap
      {std::nullopt, 2, 2000},
      {256, 1, 88},      // (256 - 64 - 16) / 2
      {256, 2, 44},      // shared by the plain and the HTTPS listener
      {1024, 1, 448},    // (1024 - 64 - 64) / 2
      {65536, 1, 2000},  // plenty: the default cap
      {60, 1, 4},        // below the reserve: a few all the same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors ? std::to_string(*c.descriptors) : "none");
    const int cap = http::ConnectionCap(c.descriptors, c.listeners);
    EXPECT_EQ(cap, c.cap);
    if (c.descriptors && *c.descriptors > 100) {
      EXPECT_LT(static_cast<uint64_t>(cap) * 2 * c.listeners, *c.descriptors);
    }
  }
}

TEST(BindTest, AddressesAndErrors) {
  auto first = http::BindTCP("127.0.0.1", "0");
  ASSERT_TRUE(first.has_value()) << first.error();
  std::string port = std::to_string(http::BoundPort(*first));

  auto taken = http::BindTCP("127.0.0.1", port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().starts_with("listen tcp 127.0.0.1:" + port + ": ")) << taken.error();

  auto local = http::BindTCP("localhost", "0");
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_EQ(local->address().host().toString(), "127.0.0.1");

  auto colons = http::BindTCP("::1", "0");
  ASSERT_FALSE(colons.has_value());
  EXPECT_EQ(colons.error(), "listen tcp ::1:0: too many colons in address");

  auto badPort = http::BindTCP("127.0.0.1", "70000");
  ASSERT_FALSE(badPort.has_value());
  EXPECT_EQ(badPort.error(), "listen tcp 127.0.0.1:70000: invalid port");

  auto empty = http::BindTCP("", "0");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->address().host().isWildcard());
}

// A server that ended while connections it closed itself were still in TIME_WAIT binds its
// port again at once (SO_REUSEADDR on Linux).
TEST(BindTest, PortInTimeWaitIsFreeAgain) {
  std::string port;
  {
    auto first = http::BindTCP("127.0.0.1", "0");
    ASSERT_TRUE(first.has_value()) << first.error();
    port = std::to_string(http::BoundPort(*first));
    RawConnection client(http::BoundPort(*first));
    Poco::Net::StreamSocket accepted = first->acceptConnection();
    accepted.close();  // the server side closes first: its end of the connection waits
    EXPECT_TRUE(client.WaitClosed(10s));
  }
  auto again = http::BindTCP("127.0.0.1", port);
  ASSERT_TRUE(again.has_value()) << again.error();
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("http-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto pair = configuration::generateCertPair("localhost", {"localhost"});
    ASSERT_TRUE(pair.has_value()) << pair.error();
    std::ofstream(dir / "cert.pem") << pair->certPEM;
    std::ofstream(dir / "key.pem") << pair->keyPEM;
    registerTestRoutes(ts.router, gate);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // One GET over TLS; the reply text, or the error.
  static std::string tlsGet(int port) {
    try {
      Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "",
                                                           "", Poco::Net::Context::VERIFY_NONE);
      Poco::Net::SecureStreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port), ctx);
      s.setReceiveTimeout(Poco::Timespan(10, 0));
      std::string req = RawRequest("GET", "/", "Connection: close\r\n");
      s.sendBytes(req.data(), static_cast<int>(req.size()));
      std::string out;
      char buf[4096];
      int n;
      while ((n = s.receiveBytes(buf, sizeof buf)) > 0) out.append(buf, n);
      return out;
    } catch (const Poco::Exception& e) {
      return "error: " + e.displayText();
    }
  }

  std::filesystem::path dir;
  Gate gate;
  httptest::TestServer ts;
};

TEST_F(TLSTest, ServesAndIdleHandshakesDoNotBlock) {
  auto socket = http::BindTLS("127.0.0.1", "0", (dir / "cert.pem").string(),
                              (dir / "key.pem").string(), http::OpenTls);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  int port = http::BoundPort(socket->socket);
  http::Listener listener(ts.router, *socket);
  listener.Start();
  // Clients that connect and never start the handshake.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 5; ++i) idle.emplace_back(port);
  std::string reply = tlsGet(port);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
}

TEST_F(TLSTest, StalledHandshakeIsCutAtTheHeadDeadline) {
  auto socket = http::BindTLS("127.0.0.1", "0", (dir / "cert.pem").string(),
                              (dir / "key.pem").string(), http::OpenTls);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  int port = http::BoundPort(socket->socket);
  http::Limits limits;
  limits.requestHeadDeadline = 1s;
  http::Listener listener(ts.router, *socket, limits);
  listener.Start();
  RawConnection stalled(port);
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01", 3)));  // a record header, no more
  EXPECT_TRUE(tlsGet(port).ends_with("\r\n\r\nok"));
  EXPECT_TRUE(stalled.WaitClosed(10s));
}

// Over TLS as over plain connections, tricklers (handshakes, heads, bodies) hold no thread:
// with two threads a new client is answered while they trickle, and every trickler that
// finishes its request is answered too.
TEST_F(TLSTest, TricklingClientsHoldNoThread) {
  auto socket = http::BindTLS("127.0.0.1", "0", (dir / "cert.pem").string(),
                              (dir / "key.pem").string(), http::OpenTls);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const int port = http::BoundPort(socket->socket);
  http::Limits limits;
  limits.minThreads = 2;
  limits.maxThreads = 2;
  http::Listener listener(ts.router, *socket, limits);
  listener.Start();
  const std::string hello = TlsConnection::ClientHello();
  ASSERT_GT(hello.size(), 10u);
  const std::string head = RawRequest("GET", "/", "X-Pad: abcdefgh\r\n");
  const std::string body(40, 'x');
  std::vector<RawConnection> handshakes;
  std::vector<TlsConnection> heads, bodies;
  for (int i = 0; i < 40; ++i) {
    handshakes.emplace_back(port);
    heads.emplace_back(port);
    bodies.emplace_back(port);
    ASSERT_TRUE(handshakes.back().Connected() && heads.back().Connected() &&
                bodies.back().Connected());
    ASSERT_TRUE(bodies.back().Send(bodyHead(body.size())));
  }
  bool othersServed = true;
  for (size_t at = 0; at < 10; ++at) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(handshakes[i].Send(hello.substr(at, 1)));
      ASSERT_TRUE(heads[i].Send(head.substr(at, 1)));
      ASSERT_TRUE(bodies[i].Send(body.substr(at, 1)));
    }
    othersServed = othersServed && tlsGet(port).ends_with("\r\n\r\nok");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(othersServed) << "a new client was not served while others trickled";
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(heads[i].Send(head.substr(10)));
    ASSERT_TRUE(bodies[i].Send(body.substr(10)));
  }
  for (int i = 0; i < 40; ++i) {
    auto h = heads[i].Read(10s);
    auto b = bodies[i].Read(10s);
    ASSERT_TRUE(h && b) << i;
    EXPECT_EQ(h->body, "ok");
    EXPECT_EQ(b->body, "body 40");
  }
}

// Replies larger than the socket buffers, kept-alive connections, an interim 100 Continue,
// and a reply that ends its connection with the closing alert.
TEST_F(TLSTest, RepliesKeepAliveInterimRepliesAndTheClosingAlert) {
  auto socket = http::BindTLS("127.0.0.1", "0", (dir / "cert.pem").string(),
                              (dir / "key.pem").string(), http::OpenTls);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  http::Listener listener(ts.router, *socket);
  listener.Start();
  TlsConnection c(http::BoundPort(socket->socket));
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(RawRequest("GET", "/big")));
  auto big = c.Read(60s);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->body.size(), kBigReply);
  EXPECT_EQ(big->body.find_first_not_of('b'), std::string::npos);

  ASSERT_TRUE(c.Send(RawRequest("GET", "/")));
  auto again = c.Read();
  ASSERT_TRUE(again.has_value()) << "the connection was not kept alive";
  EXPECT_EQ(again->body, "ok");

  ASSERT_TRUE(
      c.Send("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto posted = c.Read();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->body, "body 5");

  ASSERT_TRUE(c.Send(RawRequest("GET", "/", "Connection: close\r\n")));
  auto last = c.Read();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "ok");
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_TRUE(c.Alerted()) << "the session ended without its closing alert";
}

// The deadlines hold over TLS: a body below the minimum rate is cut with 408, a client that
// does not read its reply is cut while others are served with one thread, and a plain-HTTP
// request on the TLS port ends only its own connection.
TEST_F(TLSTest, SlowBodiesStalledReadersAndPlainRequestsAreCut) {
  ts.router.Handle("/upload", [](Poco::Net::HTTPServerRequest& req, http::Reply& reply) {
    http::Body body = http::ReadBody(req, 1 << 20, "an upload");
    if (http::RefuseBody("/upload", body.status, req, reply)) return;
    reply.Write("got " + std::to_string(body.data.size()));
  });
  auto socket = http::BindTLS("127.0.0.1", "0", (dir / "cert.pem").string(),
                              (dir / "key.pem").string(), http::OpenTls);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const int port = http::BoundPort(socket->socket);
  http::Limits limits;
  limits.minThreads = 1;
  limits.maxThreads = 1;
  limits.minRate = 200;
  limits.rateGrace = 500ms;
  limits.ioTimeout = 1s;
  http::Listener listener(ts.router, *socket, limits);
  listener.Start();

  TlsConnection stalled(port);
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(stalled.Send(RawRequest("GET", "/big")));

  RawConnection plain(port);
  ASSERT_TRUE(plain.Send(RawRequest("GET", "/")));
  EXPECT_TRUE(plain.WaitClosed(10s));

  TlsConnection slow(port);
  ASSERT_TRUE(slow.Connected());
  ASSERT_TRUE(
      slow.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n"));
  for (int i = 0; i < 40; ++i) {
    if (!slow.Send("u") || slow.WaitClosed(100ms)) break;
  }
  auto cut = slow.Read(10s);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->status, 408);
  EXPECT_EQ(cut->body,
            "Request body incomplete: the body arrived slower than 200 bytes per second\n");

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tlsGet(port).ends_with("\r\n\r\nok")) << i;
  std::this_thread::sleep_for(2500ms);  // the write deadline passes
  EXPECT_FALSE(stalled.Read(10s).has_value()) << "the whole reply arrived: the client was not cut";
  EXPECT_TRUE(stalled.Closed());
}

// The TLS listener claims its port as the plain one does: a port in use is refused.
TEST_F(TLSTest, PortInUseIsRefused) {
  auto plain = http::BindTCP("127.0.0.1", "0");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  std::string port = std::to_string(http::BoundPort(*plain));
  auto secure = http::BindTLS("127.0.0.1", port, (dir / "cert.pem").string(),
                              (dir / "key.pem").string(), http::OpenTls);
  ASSERT_FALSE(secure.has_value());
  EXPECT_TRUE(secure.error().starts_with("listen tcp 127.0.0.1:" + port + ": ")) << secure.error();
}

TEST_F(TLSTest, MissingOrBadFilesAreErrors) {
  auto missing = http::BindTLS("127.0.0.1", "0", (dir / "none.pem").string(),
                               (dir / "key.pem").string(), http::OpenTls);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "open " + (dir / "none.pem").string() + ": No such file or directory");

  std::ofstream(dir / "bad.pem") << "not a certificate\n";
  auto bad = http::BindTLS("127.0.0.1", "0", (dir / "bad.pem").string(), (dir / "key.pem").string(),
                           http::OpenTls);
  EXPECT_FALSE(bad.has_value());

  // Certificate and key that do not belong together.
  auto other = configuration::generateCertPair("localhost", {"localhost"});
  ASSERT_TRUE(other.has_value());
  std::ofstream(dir / "other-key.pem") << other->keyPEM;
  auto mismatch = http::BindTLS("127.0.0.1", "0", (dir / "cert.pem").string(),
                                (dir / "other-key.pem").string(), http::OpenTls);
  EXPECT_FALSE(mismatch.has_value());
}

}  // namespace
