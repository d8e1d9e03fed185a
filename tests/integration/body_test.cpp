// Request bodies end to end: through the real server, a body that does not arrive whole and
// well-formed, or that passes a limit, reaches no printer and is answered and logged with the
// reason; a whole chunked body prints.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/form_label.h"
#include "support/printer_stack.h"
#include "support/raw_http.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PrinterStack;
using testsupport::RawConnection;
using testsupport::RawRequest;
using testsupport::RawResponse;
using testsupport::ServerProcess;

constexpr const char* kLabel = "^XA^FO50,50^A0N,50,50^FDwhole^FS^XZ";
constexpr const char* kBoundary = "b0undary";

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

std::string head(std::string_view target, std::string_view headers) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "\r\n";
}

std::string chunkedHead(std::string_view target, std::string_view type) {
  return head(target, "Content-Type: " + std::string(type) + "\r\nTransfer-Encoding: chunked\r\n");
}

std::string multipartType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

// A multipart body with one text value; `closed`: with its closing boundary.
std::string multipartValue(std::string_view name, std::string_view value, bool closed = true) {
  std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
                     std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
  if (closed) body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

class BodyEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = &PrinterStack::Shared({"zebra"});
    server_ = new ServerProcess();
    port_ = ServerProcess::FreePort();
    server_->WriteConfig(ServerProcess::ConfigJSON(port_));
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stdout() << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Sends `request` on a new connection, half-closing it afterwards when asked (the client
  // has nothing more to send but reads the reply), and reads the reply. A server that stops
  // reading a refused body may make the rest of a large send fail; the reply is still read.
  static std::optional<RawResponse> send(const std::string& request, bool halfClose) {
    RawConnection c(port_);
    if (!c.Connected()) return std::nullopt;
    const bool sent = c.Send(request);
    if (sent && halfClose) c.ShutdownWrite();
    return c.Read(60s);
  }

  static bool logged(const std::string& line) {
    return ("\n" + server_->Log()).find(" " + line + "\n") != std::string::npos;
  }

  static PrinterStack* stack_;
  static ServerProcess* server_;
  static int port_;
};

PrinterStack* BodyEndToEndTest::stack_ = nullptr;
ServerProcess* BodyEndToEndTest::server_ = nullptr;
int BodyEndToEndTest::port_ = 0;

TEST_F(BodyEndToEndTest, BodiesThatDoNotArriveWholePrintNothing) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::string form = testsupport::LabelField(kLabel);
  const std::string multipart = multipartValue("label", util::EncodeBase64(kLabel));
  struct Case {
    std::string name;
    std::string route;  // as the log line names it
    std::string request;
    bool halfClose;
    int status;
    std::string reply;
  } cases[] = {
      {"URL-encoded short of its Content-Length", "/",
       head("/", "Content-Type: " + urlencoded +
                     "\r\nContent-Length: " + std::to_string(form.size() + 40) + "\r\n") +
           form,
       true, 400, "Request body incomplete: body ended before its Content-Length\n"},
      {"the query's label with a body short of its Content-Length", "/",
       head("/?" + form, "Content-Type: text/plain\r\nContent-Length: 100\r\n") + "^XA", true, 400,
       "Request body incomplete: body ended before its Content-Length\n"},
      {"multipart short of its Content-Length", "/",
       head("/", "Content-Type: " + multipartType() +
                     "\r\nContent-Length: " + std::to_string(multipart.size()) + "\r\n") +
           multipart.substr(0, multipart.size() - 12),
       true, 400, "Request body incomplete: body ended before its Content-Length\n"},
      {"multipart without its closing boundary", "/",
       RawRequest("POST", "/", "Content-Type: " + multipartType() + "\r\n",
                  multipartValue("label", util::EncodeBase64(kLabel), false)),
       false, 400, "Malformed request body: multipart body ended before its closing boundary\n"},
      {"chunked cut inside a chunk", "/",
       chunkedHead("/", urlencoded) + chunk(form).substr(0, form.size() - 5), true, 400,
       "Request body incomplete: chunked body cut inside a chunk\n"},
      {"chunked without its last chunk", "/", chunkedHead("/", urlencoded) + chunk(form), true, 400,
       "Request body incomplete: chunked body cut before its last chunk\n"},
      {"malformed chunk size", "/",
       chunkedHead("/", urlencoded) + "4x\r\n" + form + "\r\n0\r\n\r\n", false, 400,
       "Malformed request body: malformed chunk size\n"},
      {"pack list with a malformed chunk size", "/packlist",
       chunkedHead("/packlist", "application/json") + "2;\x01\r\n{}\r\n0\r\n\r\n", false, 400,
       "Malformed request body: malformed chunk size\n"},
      {"pack list chunked without its last chunk", "/packlist",
       chunkedHead("/packlist", "application/json") + chunk(R"({"order_number": "7"})"), true, 400,
       "Request body incomplete: chunked body cut before its last chunk\n"},
  };
  const size_t before = stack_->JobCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.request, c.halfClose);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    std::string why = c.reply.substr(c.reply.find(": ") + 2);
    why.pop_back();
    EXPECT_TRUE(logged(c.route + ": request body refused: " + why)) << server_->Log();
  }

  // The control: the same label, whole, in chunks that split it, prints exactly once.
  const std::string whole =
      chunkedHead("/", urlencoded) + chunk(form.substr(0, 9)) + chunk(form.substr(9)) + "0\r\n\r\n";
  auto r = send(whole, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  auto jobs = stack_->WaitForJobs(before, 1);
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->JobCount(), before + 1) << "a refused body printed";
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], kLabel);
}

// Clients that trickle request heads and bodies a byte at a time hold up no one: while 200 of
// them trickle, a new client's GET /info is answered, and the labels of the tricklers that
// finish print once each.
TEST_F(BodyEndToEndTest, TricklersHoldUpNoOne) {
  const std::string infoHead = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: abcdefgh\r\n\r\n";
  const std::string form = testsupport::LabelField(kLabel);
  const std::string formHead =
      head("/", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(form.size()) + "\r\n");
  std::vector<RawConnection> heads, bodies;
  for (int i = 0; i < 100; ++i) {
    heads.emplace_back(port_);
    bodies.emplace_back(port_);
    ASSERT_TRUE(heads.back().Connected() && bodies.back().Connected());
  }
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(bodies[i].Send(formHead));
  const size_t before = stack_->JobCount();
  int answered = 0;
  for (size_t at = 0; at < 8; ++at) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(heads[i].Send(infoHead.substr(at, 1)));
      ASSERT_TRUE(bodies[i].Send(form.substr(at, 1)));
    }
    auto r = testsupport::RawExchange(port_, RawRequest("GET", "/info"));
    if (r && r->status == 200) ++answered;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answered, 8) << "a new client was not answered while others trickled";
  // Five of the tricklers finish: their replies come, and their labels print.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(heads[i].Send(infoHead.substr(8)));
    ASSERT_TRUE(bodies[i].Send(form.substr(8)));
    auto h = heads[i].Read(30s);
    auto b = bodies[i].Read(30s);
    ASSERT_TRUE(h && b) << i;
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(b->status, 200);
  }
  EXPECT_EQ(stack_->WaitForJobs(before, 5), std::vector<std::string>(5, kLabel));
}

// A body that arrives slower than the minimum rate (1 KiB per second after a grace of 10 s) is
// cut with 408 and prints nothing.
TEST_F(BodyEndToEndTest, BodyBelowTheMinimumRateIsCutAndPrintsNothing) {
  const std::string form = testsupport::LabelField(kLabel);
  const size_t before = stack_->JobCount();
  RawConnection c(port_);
  ASSERT_TRUE(
      c.Send(head("/", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(form.size()) + "\r\n")));
  // A byte a second: far inside every single read's timeout, far below the rate.
  size_t at = 0;
  for (; at + 1 < form.size(); ++at) {
    if (!c.Send(form.substr(at, 1)) || c.WaitClosed(1s)) break;
  }
  EXPECT_LT(at + 1, form.size()) << "the trickling body was never cut";
  auto r = c.Read(30s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->body, "Request body incomplete: the body arrived slower than 1 KiB per second\n");
  EXPECT_TRUE(logged("/: request body refused: the body arrived slower than 1 KiB per second"))
      << server_->Log();
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->JobCount(), before) << "a cut body printed";
}

TEST_F(BodyEndToEndTest, BodiesOverALimitAre413NamingTheLimit) {
  const std::string label = testsupport::LabelField(kLabel);
  std::string bigForm = label + "&pad=" + std::string((10 << 20) + 1 - label.size() - 5, 'p');
  const std::string packlist = R"({"order_number": "big", "notes": ")";
  const std::string bigPacklist = packlist + std::string((1 << 20) - packlist.size(), ' ') + "\"}";
  std::string bigChunked = chunkedHead("/packlist", "application/json");
  for (size_t at = 0; at < bigPacklist.size(); at += 64 << 10) {
    bigChunked += chunk(std::string_view(bigPacklist).substr(at, 64 << 10));
  }
  bigChunked += "0\r\n\r\n";
  // Text values are held in memory, unlike uploaded files.
  const std::string bigValue = multipartValue("label", util::EncodeBase64(kLabel), false) +
                               multipartValue("pad", std::string(size_t{43} << 20, 'p'));
  struct Case {
    std::string name;
    std::string route;
    std::string request;
    std::string limit;  // as the reply names it
  } cases[] = {
      {"URL-encoded form one byte over 10 MiB", "/",
       RawRequest("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n", bigForm),
       "a URL-encoded form is 10 MiB"},
      {"pack list announced over 1 MiB", "/packlist",
       RawRequest("POST", "/packlist", "Content-Type: application/json\r\n", bigPacklist),
       "a pack list is 1 MiB"},
      {"pack list chunked over 1 MiB", "/packlist", bigChunked, "a pack list is 1 MiB"},
      {"multipart values over the memory limit", "/",
       RawRequest("POST", "/", "Content-Type: " + multipartType() + "\r\n", bigValue),
       "a multipart form held in memory is 42 MiB"},
  };
  const size_t before = stack_->JobCount();
  const size_t logBefore = server_->Log().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.request, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Request body too large: the limit for " + c.limit + "\n");
    const std::string what = c.limit.substr(0, c.limit.find(" is "));
    const std::string size = c.limit.substr(c.limit.find(" is ") + 4);
    EXPECT_TRUE(logged(c.route + ": request body refused: larger than the limit for " + what +
                       " (" + size + ")"))
        << server_->Log();
  }
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->JobCount(), before);
  EXPECT_EQ(server_->Log().find("Number of labels printed increased", logBefore),
            std::string::npos);
}

}  // namespace
