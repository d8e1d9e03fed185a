// The heartbeat and the service routes of the real server process: what a heartbeat receiver
// on 127.0.0.1 sees, how reply labels reach the test printer stack's sink, printer choice,
// and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "support/gfa_decode.h"
#include "support/http_receiver.h"
#include "support/printer_stack.h"
#include "support/raw_http.h"
#include "support/server_process.h"
#include "support/test_pdf.h"
#include "util/base64.h"

namespace {

using testsupport::HttpReceiver;
using testsupport::PrinterStack;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::ServerProcess;
using Answer = HttpReceiver::Answer;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Labels are pasted in without JSON escaping, so they must hold no quotes or backslashes; base64
// text meets that. Two labels "a" and "b" give {"labels":["a","b"]}, and an empty list gives
// {"labels":[]}.
std::string labelsReply(const std::vector<std::string>& labels) {
  std::string body = R"({"labels":[)";
  for (size_t i = 0; i < labels.size(); ++i) body += (i ? ",\"" : "\"") + labels[i] + "\"";
  return body + "]}";
}

class HeartbeatServerTest : public ::testing::Test {
 protected:
  // The stack is shared and not owned by the fixture, so the sink may already hold jobs of other
  // tests. Tests take JobCount first and look only at what came after it.
  void SetUp() override { stack = &PrinterStack::Shared({"zebra", "second"}); }

  // Starts a server on a free port with the extra config.json members; waits until it serves
  // unless told not to (a server that may end before its listener is up).
  std::unique_ptr<ServerProcess> start(const std::string& extra, int* portOut = nullptr,
                                       bool waitForPort = true) {
    auto server = std::make_unique<ServerProcess>();
    int port = ServerProcess::FreePort();
    server->WriteConfig(ServerProcess::ConfigJSON(port, extra));
    server->Start();
    // This is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value. On a failed start the caller still gets the process object and the test runs on.
    if (waitForPort) {
      EXPECT_TRUE(server->WaitForPort(port)) << server->Stdout() << server->Stderr();
    }
    if (portOut) *portOut = port;
    return server;
  }

  // Returns bare config members without braces or a trailing comma, so a caller can append more,
  // as the "heart_beat_params" case does with its leading comma. The URL is not escaped.
  static std::string heartbeatTo(const std::string& url, int interval) {
    return R"("heart_beat_url": ")" + url + R"(", "heart_beat_interval": )" +
           std::to_string(interval);
  }

  // Waits until the log shows `count` heartbeats begun: every reply before the last has then
  // been handled completely.
  static bool waitForHeartbeats(ServerProcess& server, size_t count) {
    // 400 rounds of 50 ms make a limit of about 20 seconds, plus the time spent reading the log.
    for (int i = 0; i < 400; ++i) {
      if (countOf(server.Log(), "Sending heartbeat") >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The jobs that reached the sink since `before`, once the scheduler has settled.
  std::vector<std::string> jobsSince(size_t before) {
    EXPECT_TRUE(stack->WaitUntilIdle());
    // Asking for 0 jobs with no timeout returns whatever has arrived by now. The idle wait before
    // it is what lets an empty result mean that nothing printed.
    return stack->WaitForJobs(before, 0, std::chrono::milliseconds(0));
  }

  PrinterStack* stack = nullptr;
};

TEST_F(HeartbeatServerTest, RequestAsTheReceiverSawIt) {
  struct Case {
    std::string name;
    std::string params;  // config.json member, or ""
    std::string sent;    // the "params" value in the request
  } cases[] = {
      {"params sorted and escaped", R"(, "heart_beat_params": {"z": "<1>", "a": "x&y", "B": ""})",
       R"({"B":"","a":"x\u0026y","z":"\u003c1\u003e"})"},
      {"no params", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver receiver;
    int port = 0;
    // The interval of 3600 seconds leaves just the start-up heartbeat within the test, which the
    // exact counts below rely on.
    auto server = start(heartbeatTo(receiver.URL("/beat?k=1"), 3600) + c.params, &port);
    auto got = receiver.WaitForRequests(1);
    ASSERT_EQ(got.size(), 1u) << server->Log();
    const auto& r = got[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/beat?k=1");
    EXPECT_EQ(r.Header("User-Agent"), "Wexlow-PrintServer/1.1");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    // The body is compared as text, so member order and spacing count as well. The printers are
    // listed by name, although the stack was set up with "zebra" first, and the port is a string.
    EXPECT_EQ(r.body,
              R"({"printer":{"printer":"zebra","available_printers":["second","zebra"],"port":")" +
                  std::to_string(port) +
                  R"(","online":"1","ip":"127.0.0.1","version":"0.2.71","params":)" + c.sent +
                  "}}");
    // The receiver has the request before the server has dealt with the reply, so the log is read
    // only after the closing line appears.
    ASSERT_TRUE(server->WaitForLog("end of heart beat"));
    std::string log = server->Log();
    for (const char* line :
         {"Starting heart beat routine since it is specified in config", "Sending heartbeat",
          "start of heart beat", "heartbeat result body: {}"}) {
      EXPECT_EQ(countOf(log, line), 1u) << line;
    }
  }
}

TEST_F(HeartbeatServerTest, ValidReplyLabelPrintsOnceOnTheDefaultPrinter) {
  HttpReceiver receiver;
  receiver.SetAnswers([](size_t i) {
    // The interval is one second, so a label in every reply would print again with each heartbeat
    // and break the check for a single job.
    if (i > 0) return Answer::Reply(200, "{}");
    // "!!" is not base64. It must be logged and skipped without keeping the valid label beside it
    // from printing.
    return Answer::Reply(200, labelsReply({util::EncodeBase64("^XA^FDheartbeat^XZ"), "!!"}));
  });
  size_t before = stack->JobCount();
  auto server = start(heartbeatTo(receiver.URL(), 1));
  // Once the second heartbeat has begun, the first reply is fully handled and its labels have been
  // handed on, so the job list below is complete.
  ASSERT_TRUE(waitForHeartbeats(*server, 2)) << server->Log();
  EXPECT_EQ(jobsSince(before), std::vector<std::string>{"^XA^FDheartbeat^XZ"});
  // The journal file is opened directly while the server is still running, which shows the stored
  // record itself and not what a route makes of it.
  auto journal = journal::Journal::Open(server->Path("journal.db"));
  journal::Filter fromHeartbeats;
  fromHeartbeats.source = "heartbeat";
  const auto records = journal->List(fromHeartbeats);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(journal->Content(records[0].id), "^XA^FDheartbeat^XZ");
  EXPECT_EQ(records[0].detail, "") << "the heartbeat URL (which may hold a token) was recorded";
  EXPECT_EQ(countOf(server->Log(),
                    "Found labels in heartbeat, but unable to base64 decode:  "
                    "illegal base64 data at input byte 0"),
            1u);
}

TEST_F(HeartbeatServerTest, PdfReplyLabelTakesTheDocumentRoad) {
  // A 4 x 6 inch page with a black box one inch square, one inch from the lower left corner.
  std::string pdf = test_pdf::MakePDF(288, 432, {{{72, 72, 72, 72}}});
  HttpReceiver receiver;
  receiver.SetAnswer(Answer::Reply(200, labelsReply({util::EncodeBase64(pdf)})));
  size_t before = stack->JobCount();
  auto server = start(heartbeatTo(receiver.URL(), 3600));
  auto jobs = stack->WaitForJobs(before, 1, std::chrono::seconds(60));
  ASSERT_EQ(jobs.size(), 1u) << server->Log();
  auto labels = gfa::ParseLabels(jobs[0]);
  ASSERT_TRUE(labels) << labels.error();
  ASSERT_EQ(labels->size(), 1u);
  // PDF coordinates start at the bottom left, while rows here count from the top, so the box lies
  // 4 to 5 inches down. At 200 dots an inch, for example, it covers columns 200-400 and rows
  // 800-1000, and (300, 900) is inside. An upside-down page would leave that dot white; (100, 100)
  // lies in the blank margin.
  EXPECT_TRUE((*labels)[0].graphic.Black(300, 900));
  EXPECT_FALSE((*labels)[0].graphic.Black(100, 100));
  EXPECT_EQ(countOf(server->Log(), "Detected PDF, sending to printer without raw option"), 1u);
}

TEST_F(HeartbeatServerTest, EmptyRepliesPrintNothing) {
  // A missing "labels" member and an empty list must both count as a valid reply, hence the check
  // that no unmarshalling error was logged.
  for (std::string reply : {"{}", R"({"labels":[]})"}) {
    SCOPED_TRACE(reply);
    HttpReceiver receiver;
    receiver.SetAnswer(Answer::Reply(200, reply));
    size_t before = stack->JobCount();
    auto server = start(heartbeatTo(receiver.URL(), 1));
    ASSERT_TRUE(waitForHeartbeats(*server, 2)) << server->Log();
    EXPECT_EQ(jobsSince(before), std::vector<std::string>{});
    std::string log = server->Log();
    EXPECT_NE(log.find("heartbeat result body: " + reply), std::string::npos);
    EXPECT_EQ(log.find("Unable to unmarshal"), std::string::npos);
  }
}

TEST_F(HeartbeatServerTest, ZeroIntervalLogsAndSendsNothing) {
  HttpReceiver receiver;
  auto server = start(heartbeatTo(receiver.URL(), 0));
  // This line is the loop's last sign of life, so waiting for it makes the empty request list
  // below conclusive without a fixed sleep.
  ASSERT_TRUE(server->WaitForLog("Interval was set to 0, skipping heart beat"));
  // The loop has returned; a request would have been sent before that line.
  EXPECT_TRUE(receiver.Requests().empty());
  EXPECT_EQ(server->Log().find("start of heart beat"), std::string::npos);
}

TEST_F(HeartbeatServerTest, BadHeartbeatURLEndsTheProcessWithStatus1) {
  // At start-up from the loop, and (with the loop off) from the shutdown heartbeat, which
  // then never says goodbye.
  for (int interval : {3600, 0}) {
    SCOPED_TRACE(interval);
    // With the loop on, the process may end before its listener is up: only the shutdown
    // case waits for the port.
    int port = 0;
    auto server = start(heartbeatTo("http://127.0.0.1:1/%zz", interval), &port, interval == 0);
    // With interval 0 the loop never touches the URL and the server runs normally. The shutdown
    // heartbeat is then the first to parse it, and the process ends before /shutdown is answered,
    // so the exchange yields no reply.
    if (interval == 0) {
      auto reply = RawExchange(port, RawRequest("GET", "/shutdown"));
      EXPECT_FALSE(reply.has_value());
    }
    auto status = server->WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(server->Log().find(R"(parse "http://127.0.0.1:1/%zz": invalid URL escape "%zz")"),
              std::string::npos);
    EXPECT_EQ(server->Stdout().find("Server stopped"), std::string::npos);
  }
}

TEST_F(HeartbeatServerTest, ChosenPrinterTakesTheNextLabelAndTheNextHeartbeat) {
  HttpReceiver receiver;
  int port = 0;
  auto server = start(heartbeatTo(receiver.URL(), 1), &port);
  // This label encodes to XlhBXkZEbmV4dF5YWg==, which has no "+", so it can go into the form body
  // without percent-encoding. Another label might need it.
  const std::string label = "label=" + util::EncodeBase64("^XA^FDnext^XZ");
  // The reply is 200 even when the chosen printer does not exist, so callers must look at the log
  // and the sink for the label's fate. A failed ASSERT in here leaves the lambda, not the test.
  auto printLabel = [&] {
    auto r = RawExchange(
        port,
        RawRequest("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n", label));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  };

  // Names the spooler does not know are taken all the same; the label then fails to print.
  struct Case {
    // The path is decoded before the name is stored: "+" and "%20" both become a space, and "%25"
    // becomes a single "%".
    std::string target;
    std::string name;
  } unknown[] = {
      {"/printer/Label+Printer", "Label Printer"},
      {"/printer/Label%20Printer", "Label Printer"},
      {"/printer/100%25", "100%"},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.target);
    auto r = RawExchange(port, RawRequest("GET", c.target));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->Header("Location"), "/");
    auto cookie = r->Header("Set-Cookie").value_or("");
    ASSERT_TRUE(cookie.starts_with("alert-success=") && cookie.ends_with("; Path=/")) << cookie;
    // 14 is the length of "alert-success=" and 8 that of "; Path=/"; what lies between is the
    // message in URL-safe base64. The ASSERT above must come first, since a shorter cookie would
    // make the length wrap around.
    auto message = util::DecodeBase64URL(cookie.substr(14, cookie.size() - 14 - 8));
    ASSERT_TRUE(message.has_value()) << cookie;
    EXPECT_EQ(*message, "printer-set:" + c.name);
    EXPECT_TRUE(server->WaitForLog("Set printer to: " + c.name));
    size_t before = stack->JobCount();
    printLabel();
    EXPECT_TRUE(server->WaitForLog("Open printer, \"" + c.name + "\" failed"));
    EXPECT_EQ(jobsSince(before), std::vector<std::string>{});
  }

  auto chosen = RawExchange(port, RawRequest("GET", "/printer/second"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->status, 302);
  size_t before = stack->JobCount();
  printLabel();
  // The job's bytes do not name the queue they went through; the printer list and the heartbeat
  // below confirm that "second" was chosen.
  EXPECT_EQ(stack->WaitForJobs(before, 1), std::vector<std::string>{"^XA^FDnext^XZ"});

  auto list = RawExchange(port, RawRequest("GET", "/printers"));
  ASSERT_TRUE(list.has_value());
  // "default" follows the choice made through /printer, not the printer the server started with.
  EXPECT_EQ(list->body, R"([{"name":"second","default":true},{"name":"zebra","default":false}])");

  // The heartbeat reads the printer afresh each time.
  bool reported = false;
  // Requests are counted from the server's start, so the early ones carry older printer names.
  // Each round waits for the nth request and inspects that one, up to nine; the size check guards
  // the index when the wait ends short.
  for (size_t n = 1; n < 10 && !reported; ++n) {
    auto got = receiver.WaitForRequests(n);
    reported = got.size() >= n && got[n - 1].body.starts_with(R"({"printer":{"printer":"second")");
  }
  EXPECT_TRUE(reported);
}

TEST_F(HeartbeatServerTest, ShutdownRefusesOtherSitesThenSaysGoodbyeAfterTheOfflineHeartbeat) {
  HttpReceiver receiver;
  int port = 0;
  auto server = start(heartbeatTo(receiver.URL(), 3600), &port);
  // The start-up heartbeat must be in before the shutdown attempts, so that the later counts of 1
  // and 2 requests are exact.
  ASSERT_EQ(receiver.WaitForRequests(1).size(), 1u);

  const struct {
    std::string request;
    int status;
  } refused[] = {
      {RawRequest("GET", "/shutdown", "Sec-Fetch-Site: cross-site\r\n"), 403},
      {RawRequest("GET", "/shutdown", "Origin: http://evil.example\r\n"), 403},
      // A name of another site pointed at this machine: the host gate's refusal.
      {"GET /shutdown HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n\r\n", 421},
  };
  for (const auto& [request, status] : refused) {
    SCOPED_TRACE(request);
    auto r = RawExchange(port, request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, status);
    EXPECT_TRUE(server->Running());
  }
  // A refused shutdown must not announce the server as offline either: the start-up heartbeat is
  // still the only request.
  EXPECT_EQ(receiver.Requests().size(), 1u);

  auto goodbye = RawExchange(port, RawRequest("GET", "/shutdown"));
  ASSERT_TRUE(goodbye.has_value());
  EXPECT_EQ(goodbye->status, 200);
  EXPECT_EQ(goodbye->body, "Goodbye. :)");
  auto status = server->WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(server->Stdout().find("Server stopped"), std::string::npos);

  // The process has ended, so no more requests can come from it and the list is read without
  // waiting.
  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].body.find(R"("online":"1")"), std::string::npos);
  EXPECT_NE(got[1].body.find(R"("online":"0")"), std::string::npos);
  std::string log = server->Log();
  EXPECT_LT(log.find("Sending shutdown heart beat"), log.find("Initiating regular shutdown"));
}

TEST_F(HeartbeatServerTest, HeartbeatRouteAnswersASecondServersHeartbeat) {
  int receiverPort = 0;
  // The receiving server gets no heartbeat settings of its own, so the heartbeat it logs comes
  // from the sender.
  auto receiver = start("", &receiverPort);
  size_t before = stack->JobCount();
  auto sender =
      start(heartbeatTo("http://127.0.0.1:" + std::to_string(receiverPort) + "/heartbeat", 3600));
  // "fldD" is "~WC", the printer's configuration label; "foo" is not base64.
  EXPECT_EQ(stack->WaitForJobs(before, 1), std::vector<std::string>{"~WC"});
  // The wait above ends as soon as one job arrives; this second look, after the scheduler has
  // settled, shows that no further job followed.
  EXPECT_EQ(jobsSince(before), std::vector<std::string>{"~WC"});
  ASSERT_TRUE(sender->WaitForLog("Found labels in heartbeat, but unable to base64 decode:  "));
  EXPECT_NE(sender->Log().find(R"(heartbeat result body: {"labels": ["foo", "fldD"]})"),
            std::string::npos);
  ASSERT_TRUE(receiver->WaitForLog("heart beat post back"));
  // The receiving server logs the posted body, which ties the log entry to the sender's heartbeat.
  EXPECT_TRUE(receiver->WaitForLog(R"( {"printer":{"printer":"zebra","available_printers")"));
}

TEST_F(HeartbeatServerTest, HttpsServiceMustShowATrustedCertificate) {
  // The first server's HTTPS listener shows its self-signed certificate, which the system's
  // store does not trust: the heartbeat is refused before anything is sent or printed.
  int securePort = ServerProcess::FreePort();
  auto receiver = start(R"("use_ssl": true, "secure_port": ")" + std::to_string(securePort) + "\"");
  // start() waits for the plain port alone. Without this wait the sender could meet a closed port
  // and fail for a reason other than the certificate.
  ASSERT_TRUE(receiver->WaitForPort(securePort));
  size_t before = stack->JobCount();
  const std::string url = "https://127.0.0.1:" + std::to_string(securePort) + "/heartbeat";
  auto sender = start(heartbeatTo(url, 3600));
  ASSERT_TRUE(sender->WaitForLog("Error sending heart beat json: Post \"" + url + "\": "))
      << sender->Log();
  // The log line above would fit any failed post; the word "certificate" shows that the TLS
  // handshake was what failed.
  EXPECT_NE(sender->Log().find("certificate"), std::string::npos) << sender->Log();
  EXPECT_EQ(receiver->Log().find("heart beat post back"), std::string::npos);
  EXPECT_EQ(jobsSince(before), std::vector<std::string>{});
}

}  // namespace
