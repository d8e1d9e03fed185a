// The body reader on real connections: whole bodies in both framings, bodies cut short, broken
// chunked framing, limits, the replies and log lines of refusals, and connection reuse.
#include "http/body.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/raw_http.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;

constexpr uint64_t kLimit = 1000;

std::string chunked(std::string_view path, std::string_view framing) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(framing);
}

class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes a body read whole; refuses any other. The route declares its limit, so a body
    // announced beyond it is refused before it is read.
    ts.router.Handle(
        "/read",
        [](Poco::Net::HTTPServerRequest& req, http::Reply& reply) {
          http::Body body = http::ReadBody(req, kLimit, "a test body");
          if (http::RefuseBody("/read", body.status, req, reply)) return;
          reply.Write("got " + body.data);
        },
        kLimit);
    // Never looks at the body: the server skips it after the reply.
    ts.router.Handle("/ignore",
                     [](Poco::Net::HTTPServerRequest&, http::Reply& reply) { reply.Write("ok"); });
    http::Limits limits;
    limits.ioTimeout = 1s;  // so that a stalled body is given up on quickly
    ts.Start(limits);
  }

  bool logged(const std::string& line) {
    for (const auto& l : log.Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  testsupport::LogCapture log;
  httptest::TestServer ts;
};

// Every way a body can fail to arrive whole, and whole bodies beside them. A client that
// half-closes its side still reads the reply that says why.
TEST_F(BodyTest, BodiesAreTakenWholeOrRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string request;
    bool halfClose;
    int status;
    std::string reply;  // the whole reply body
  } cases[] = {
      {"length whole", RawRequest("POST", "/read", "", "hello"), false, 200, "got hello"},
      {"length short", RawRequest("POST", "/read", "Content-Length: 9\r\n") + "hel", true, 400,
       "Request body incomplete: body ended before its Content-Length\n"},
      {"chunked whole with extensions and trailer",
       chunked("/read", "5;a=b\r\nhello\r\n6 ; x\r\n world\r\n000\r\nX-Sum: 1\r\n\r\n"), false, 200,
       "got hello world"},
      {"chunked empty", chunked("/read", "0\r\n\r\n"), false, 200, "got "},
      {"chunked at the limit",
       chunked("/read", "3e8\r\n" + std::string(1000, 'a') + "\r\n0\r\n\r\n"), false, 200,
       "got " + std::string(1000, 'a')},
      {"cut inside a chunk", chunked("/read", "a\r\nhello"), true, 400,
       "Request body incomplete: chunked body cut inside a chunk\n"},
      {"cut before the CRLF after a chunk", chunked("/read", "5\r\nhello"), true, 400,
       "Request body incomplete: chunked body cut inside a chunk\n"},
      {"no last chunk", chunked("/read", "5\r\nhello\r\n"), true, 400,
       "Request body incomplete: chunked body cut before its last chunk\n"},
      {"cut in the size line", chunked("/read", "5\r\nhello\r\n1"), true, 400,
       "Request body incomplete: chunked body cut before its last chunk\n"},
      {"cut in the trailer", chunked("/read", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n"), true, 400,
       "Request body incomplete: chunked body cut in its trailer\n"},
      {"size not hex", chunked("/read", "zz\r\nhello\r\n0\r\n\r\n"), false, 400,
       "Malformed request body: malformed chunk size\n"},
      {"junk after the size", chunked("/read", "5x\r\nhello\r\n0\r\n\r\n"), false, 400,
       "Malformed request body: malformed chunk size\n"},
      {"size line without CR", chunked("/read", "5\nhello\r\n0\r\n\r\n"), false, 400,
       "Malformed request body: malformed chunk size\n"},
      {"size beyond 64 bits", chunked("/read", "10000000000000000\r\nx\r\n0\r\n\r\n"), false, 400,
       "Malformed request body: malformed chunk size\n"},
      {"size line too long", chunked("/read", "1;" + std::string(2000, 'e') + "\r\nx\r\n0\r\n\r\n"),
       false, 400, "Malformed request body: malformed chunk size\n"},
      {"chunk longer than its size", chunked("/read", "3\r\nhello\r\n0\r\n\r\n"), false, 400,
       "Malformed request body: chunk data not followed by CRLF\n"},
      {"announced over the limit", RawRequest("POST", "/read", "Content-Length: 1001\r\n"), false,
       413, "Request body too large: the limit for a test body is 1000 bytes\n"},
      {"one chunk over the limit", chunked("/read", "3e9\r\n"), false, 413,
       "Request body too large: the limit for a test body is 1000 bytes\n"},
      {"chunks adding up past the limit",
       chunked("/read", "3e8\r\n" + std::string(1000, 'a') + "\r\n1\r\na\r\n0\r\n\r\n"), false, 413,
       "Request body too large: the limit for a test body is 1000 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(ts.port);
    ASSERT_TRUE(conn.Send(c.request));
    if (c.halfClose) conn.ShutdownWrite();
    auto r = conn.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    if (c.status != 200) {
      // The rest of a refused body may still be on the connection: it is never reused.
      EXPECT_EQ(r->Header("Connection").value_or(""), "close");
      EXPECT_TRUE(conn.WaitClosed(5s));
      std::string reason = c.reply.substr(c.reply.find(": ") + 2);
      reason.pop_back();
      if (c.status == 413) reason = "larger than the limit for a test body (1000 bytes)";
      EXPECT_TRUE(logged("/read: request body refused: " + reason)) << reason;
    }
  }
}

// A client that stops sending in the middle of a body is answered 408 once the read timeout
// passes, and nothing of its body is used.
TEST_F(BodyTest, StalledBodyIsGivenUpAtTheReadTimeout) {
  for (const std::string& request : {RawRequest("POST", "/read", "Content-Length: 50\r\n") + "hel",
                                     chunked("/read", "5\r\nhel")}) {
    RawConnection conn(ts.port);
    ASSERT_TRUE(conn.Send(request));
    auto r = conn.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->body, "Request body incomplete: no data within the read timeout\n");
  }
}

// A body read to its exact end leaves the connection ready for the next request, whether the
// handler read it or the server skipped it; a broken one that nobody read closes it.
TEST_F(BodyTest, WholeBodiesKeepTheConnectionAndBrokenOnesCloseIt) {
  const std::string next = RawRequest("GET", "/ignore");
  for (const std::string& first : {chunked("/read", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"),
                                   chunked("/ignore", "5\r\nhello\r\n0\r\n\r\n"),
                                   RawRequest("POST", "/ignore", "", "hello")}) {
    SCOPED_TRACE(first);
    RawConnection conn(ts.port);
    ASSERT_TRUE(conn.Send(first));
    auto r1 = conn.Read(10s);
    ASSERT_TRUE(r1.has_value());
    EXPECT_EQ(r1->status, 200);
    // Sent only after the first reply, so it cannot have been read ahead with the body.
    ASSERT_TRUE(conn.Send(next));
    auto r2 = conn.Read(10s);
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r2->body, "ok");
  }
  for (const std::string& broken :
       {chunked("/ignore", "zz\r\nhello\r\n0\r\n\r\n"), chunked("/ignore", "5\r\nhelloXX")}) {
    SCOPED_TRACE(broken);
    RawConnection conn(ts.port);
    ASSERT_TRUE(conn.Send(broken));
    auto r = conn.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
}

// A request right behind a chunked body, in the same packet, may be read ahead with it; the
// server then closes after the first reply instead of losing the second request's start or
// taking it for something else.
TEST_F(BodyTest, RequestPipelinedBehindAChunkedBodyIsNeverMisread) {
  RawConnection conn(ts.port);
  ASSERT_TRUE(conn.Send(chunked("/read", "5\r\nhello\r\n0\r\n\r\n") +
                        RawRequest("POST", "/read", "", "again")));
  auto r1 = conn.Read(10s);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->body, "got hello");
  if (auto r2 = conn.Read(5s)) {
    EXPECT_EQ(r2->body, "got again");
  } else {
    EXPECT_TRUE(conn.Closed());
  }
}

// Framings the reader cannot decode, or that could be read two ways, are refused before any
// handler runs.
TEST_F(BodyTest, AmbiguousFramingIsRefused) {
  for (const char* head : {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: gzip, chunked\r\n",
                           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                           "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n"}) {
    SCOPED_TRACE(head);
    auto r = RawExchange(ts.port, "POST /read HTTP/1.1\r\nHost: x\r\n" + std::string(head) +
                                      "\r\n5\r\nhello\r\n0\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request");
  }
}

TEST(FormatSizeTest, NamesTheUnitThatDividesEvenly) {
  EXPECT_EQ(http::FormatSize(uint64_t{10} << 20), "10 MiB");
  EXPECT_EQ(http::FormatSize(uint64_t{42} << 20), "42 MiB");
  EXPECT_EQ(http::FormatSize(512 << 10), "512 KiB");
  EXPECT_EQ(http::FormatSize(1000), "1000 bytes");
  EXPECT_EQ(http::FormatSize((1 << 20) + 1), "1048577 bytes");
}

}  // namespace
