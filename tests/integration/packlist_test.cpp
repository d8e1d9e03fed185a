// The pack list endpoint end to end: JSON posted to the real server arrives at the test printer
// stack as the slip's ZPL, on the printer the slip or the configuration names.
#include "zpl/packlist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/printer_stack.h"
#include "support/raw_http.h"
#include "support/server_process.h"
#include "support/zpl_reader.h"

namespace {

using testsupport::PrinterStack;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;
using testsupport::ServerProcess;

// An unreadable or missing path gives an empty string and no error, so a page log that does not
// exist yet counts as zero jobs. Binary mode keeps the bytes exact for the slip comparisons.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string golden(const std::string& name) {
  return readFile(std::filesystem::path(PRINTSERVER_TEST_SOURCE_DIR) / "tests/zpl/data/packlist" /
                  name);
}

// Counts matches that do not overlap: each search resumes after the whole previous match. The
// needle must not be empty, because an empty one matches without advancing and the loop would not
// end.
size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

class PacklistEndToEndTest : public ::testing::Test {
 protected:
  // One server and one printer stack serve the whole suite, so logs and job counts carry over from
  // test to test. That is why the tests compare against a count taken beforehand and not against
  // absolute numbers. The port has to be chosen before the configuration that names it is written,
  // and the server reads that file when it starts.
  static void SetUpTestSuite() {
    stack_ = &PrinterStack::Shared({"zebra", "second"});
    server_ = new ServerProcess();
    port_ = ServerProcess::FreePort();
    server_->WriteConfig(ServerProcess::ConfigJSON(port_));
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stdout() << server_->Stderr();
  }
  // Only the server is owned here. The stack is a reference handed out by Shared, so it is not
  // deleted.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Jobs each queue has finished, from the scheduler's page log (one "total" line per job,
  // beginning with the queue's name). The stack keeps its logs beside the sink folder.
  static std::map<std::string, size_t> jobsPerQueue() {
    std::string log = readFile(stack_->SinkDir().parent_path() / "log" / "page_log");
    std::map<std::string, size_t> out;
    // The newline put in front of the log lets its first line match like the others. The space
    // after the name keeps a queue from also counting lines of a queue whose name merely starts
    // the same. Every printer gets an entry, even at zero, which the tests' whole-map comparisons
    // need.
    for (const auto& name : stack_->Printers()) out[name] = countOf("\n" + log, "\n" + name + " ");
    return out;
  }

  struct Sent {
    RawResponse reply;
    std::vector<std::string> jobs;
    std::map<std::string, size_t> perQueue;  // jobs finished per queue meanwhile
  };

  // Sends `request` and collects what reached the sink for it (waiting for `expected` jobs,
  // then for the scheduler to be idle so that no extra job is missed).
  Sent send(const std::string& request, size_t expected) {
    // Both baselines are taken before the request goes out. Taken later, they could already
    // include a fast job, which would then be missing from the result.
    auto queuesBefore = jobsPerQueue();
    size_t before = stack_->JobCount();
    Sent out;
    auto r = RawExchange(port_, request);
    EXPECT_TRUE(r.has_value());
    // A failed exchange has already been recorded as a test failure; the reply then stays
    // default-constructed and the collecting goes on.
    if (r) out.reply = *r;
    stack_->WaitForJobs(before, expected);
    EXPECT_TRUE(stack_->WaitUntilIdle());
    // Asks again from the same starting count now that the queues are idle, so a surplus job shows
    // up in the size of the result. The wait is short because nothing more should be on its way.
    out.jobs = stack_->WaitForJobs(before, expected, std::chrono::milliseconds(200));
    // The page log line follows the job's end by a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls until the page log accounts for at least as many jobs as reached the sink. With no
    // jobs the first pass is enough. After five seconds the counts are returned as they stand, so
    // a missing line shows as a wrong count and not as a hang.
    for (;;) {
      auto after = jobsPerQueue();
      size_t total = 0;
      for (auto& [name, n] : after) {
        // Assigned afresh on each pass, not added up, so repeated polling does not inflate it. The
        // unsigned difference relies on the log only growing during the exchange.
        out.perQueue[name] = n - queuesBefore[name];
        total += out.perQueue[name];
      }
      if (total >= out.jobs.size() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }

  // Static because the suite's set-up runs without a fixture object, and each test then gets a
  // fixture object of its own.
  static PrinterStack* stack_;
  static ServerProcess* server_;
  static int port_;
};

PrinterStack* PacklistEndToEndTest::stack_ = nullptr;
ServerProcess* PacklistEndToEndTest::server_ = nullptr;
int PacklistEndToEndTest::port_ = 0;

TEST_F(PacklistEndToEndTest, SlipsArriveByteForByteOnTheChosenPrinter) {
  const std::string worked = golden("worked_example.json");
  std::string toSecond = worked;
  // Puts the member directly after the opening brace, giving {"printer": "second", followed by the
  // original members. The trailing comma is valid only because the example object is not empty.
  toSecond.insert(toSecond.find('{') + 1, R"("printer": "second",)");
  struct Case {
    std::string name;
    std::string request;
    std::string slip;  // the bytes the printer must receive
    // An empty string here means that an error status is expected, with its message left open.
    std::string reply;
    std::map<std::string, size_t> perQueue;
  } cases[] = {
      {"without a printer: the configured one",
       RawRequest("POST", "/packlist", "Content-Type: application/json\r\n", worked),
       golden("worked_example.zpl"),
       R"({"Status":"OK","Message":""})",
       {{"zebra", 1}, {"second", 0}}},
      {"with a printer: that one",
       RawRequest("POST", "/packlist", "", toSecond),
       golden("worked_example.zpl"),
       R"({"Status":"OK","Message":""})",
       {{"zebra", 0}, {"second", 1}}},
      {"accented text: the slip in UTF-8, as its golden file has it",
       RawRequest("POST", "/packlist", "Content-Type: application/json; charset=utf-8\r\n",
                  golden("utf8.json")),
       golden("utf8.zpl"),
       R"({"Status":"OK","Message":""})",
       {{"zebra", 1}, {"second", 0}}},
      {"a GET without a body: an empty slip and an error status",
       RawRequest("GET", "/packlist"),
       golden("empty.zpl"),
       "",
       {{"zebra", 1}, {"second", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t logged = countOf(server_->Log(), "Number of labels printed increased to");
    Sent sent = send(c.request, 1);
    // The HTTP status is 200 even for the error case; the outcome is told by the Status member of
    // the body.
    EXPECT_EQ(sent.reply.status, 200);
    EXPECT_EQ(sent.reply.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(sent.reply.Header("Access-Control-Allow-Origin").value_or(""), "*");
    if (c.reply.empty()) {
      EXPECT_TRUE(sent.reply.body.starts_with(R"({"Status":"Error","Message":")"))
          << sent.reply.body;
    } else {
      EXPECT_EQ(sent.reply.body, c.reply);
    }
    // Stops the test before jobs[0] is read from an empty vector. It also leaves the loop, so
    // later cases do not run.
    ASSERT_EQ(sent.jobs.size(), 1u);
    EXPECT_EQ(sent.jobs[0], c.slip);
    EXPECT_EQ(sent.perQueue, c.perQueue);
    EXPECT_EQ(countOf(server_->Log(), "Number of labels printed increased to"), logged + 1);
  }
}

TEST_F(PacklistEndToEndTest, PreflightPrintsNothing) {
  size_t logged = countOf(server_->Log(), "Sending print job to");
  Sent sent = send(RawRequest("OPTIONS", "/packlist",
                              "Origin: http://127.0.0.1:1\r\n"
                              "Access-Control-Request-Method: POST\r\n"
                              "Access-Control-Request-Headers: content-type\r\n"),
                   0);
  EXPECT_EQ(sent.reply.status, 204);
  EXPECT_EQ(sent.reply.Header("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_NE(sent.reply.Header("Access-Control-Allow-Headers").value_or("").find("Content-Type"),
            std::string::npos);
  EXPECT_TRUE(sent.jobs.empty());
  // An unchanged count shows that no job was even handed over, which is stronger than an empty
  // sink.
  EXPECT_EQ(countOf(server_->Log(), "Sending print job to"), logged);
}

TEST_F(PacklistEndToEndTest, CommandsInTheTextPrintAsText) {
  // Left unescaped, this text would close its field, end the label, print a second one and add a
  // command with the ~ prefix.
  const std::string injected = "1^XZ^XA^FDINJECTED^FS^XZ~JUF";
  Sent sent = send(RawRequest("POST", "/packlist", "",
                              R"({"order_number": ")" + injected + R"(", "user": "a_b"})"),
                   1);
  EXPECT_EQ(sent.reply.status, 200);
  EXPECT_EQ(sent.reply.body, R"({"Status":"OK","Message":""})");
  ASSERT_EQ(sent.jobs.size(), 1u);
  const std::string& job = sent.jobs[0];
  // One label, no settings command: the text is one field that prints it.
  EXPECT_EQ(testsupport::ZplCount(job, '^', "XA"), 1u);
  EXPECT_EQ(job.find('~'), std::string::npos) << job;
  // In a ^FH field an underscore and two hex digits stand for one byte: _5E is ^ and _7E is ~.
  EXPECT_NE(job.find("^FD1_5EXZ_5EXA_5EFDINJECTED_5EFS_5EXZ_7EJUF^FS"), std::string::npos) << job;
  std::map<std::string, std::string> printed;
  for (const auto& f : testsupport::ZplFields(job))
    printed[f.origin] = f.text.value_or("(invalid)");
  // Decoding the field must give back the exact input, so the escaping loses nothing. The user
  // name below checks the same for the underscore, which is itself the escape character.
  EXPECT_EQ(printed["570,245"], injected);
  EXPECT_EQ(printed["570,305"], "a_b");
}

TEST_F(PacklistEndToEndTest, NonASCIITextReachesThePrinterAsUTF8) {
  const std::string header = "^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI28^LH0,20\n";
  const std::string fffd = "\xEF\xBF\xBD";
  // The byte literals are split before "berg" because a hex escape takes in every hex digit that
  // follows, so \x96 would swallow the letters b and e.
  struct Case {
    std::string name, body, reply;
    std::map<std::string, std::string> printed;  // field origin -> its bytes as written
  } cases[] = {
      {"characters written as JSON escapes, one outside the first plane",
       R"({"to_address": {"Name": "\u00c5sa \u00d6berg", "City": "M\u00fcnchen"},
           "items": [{"Sku": "\ud834\udd1e-\u20ac^", "Desc": "d"}]})",
       R"({"Status":"OK","Message":""})",
       {{"140,245",
         "\xC3\x85sa \xC3\x96"
         "berg"},
        {"140,301",
         "M\xC3\xBC"
         "nchen, "},
        {"32,510", "\xF0\x9D\x84\x9E-\xE2\x82\xAC_5E"}}},
      {"bytes that are not UTF-8: each printed as U+FFFD, the sender told",
       "{\"order_number\": \"Z\xFCrich\", \"user\": \"\xE2\x82\", \"date\": \"\xC3\x96\xFF\"}",
       "",
       {{"570,245", "Z" + fffd + "rich"},
        {"570,305", fffd + fffd},
        {"570,275", "\xC3\x96" + fffd}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent sent = send(RawRequest("POST", "/packlist", "", c.body), 1);
    EXPECT_EQ(sent.reply.status, 200);
    if (c.reply.empty()) {
      EXPECT_TRUE(sent.reply.body.starts_with(R"({"Status":"Error","Message":")"))
          << sent.reply.body;
      EXPECT_NE(sent.reply.body.find("UTF-8"), std::string::npos) << sent.reply.body;
    } else {
      EXPECT_EQ(sent.reply.body, c.reply);
    }
    ASSERT_EQ(sent.jobs.size(), 1u);
    const std::string& job = sent.jobs[0];
    EXPECT_TRUE(job.starts_with(header)) << job.substr(0, 60);
    // The loop passes over fields at other origins, so a missing field would go unnoticed without
    // this count.
    size_t found = 0;
    for (const auto& f : testsupport::ZplFields(job)) {
      if (auto want = c.printed.find(f.origin); want != c.printed.end()) {
        // Compares the bytes as written, before decoding, so the ^ of the Sku is expected as _5E
        // while the UTF-8 bytes stay unescaped.
        EXPECT_EQ(f.data, want->second) << f.origin;
        ++found;
      }
    }
    EXPECT_EQ(found, c.printed.size()) << job;
  }
}

// {"items":[0,0,...]} of `count` items.
std::string zeroItems(size_t count) {
  // The length is 2 * count + 11 bytes for a count of at least one: 10 for the opening, 2 * count
  // - 1 for the zeros and commas, 2 for the end.
  std::string body = R"({"items":[)";
  for (size_t i = 0; i < count; ++i) body += i ? ",0" : "0";
  return body + "]}";
}

TEST_F(PacklistEndToEndTest, ASlipBeyondItsBoundsIsRefusedWithTheReason) {
  // Under the 1 MiB body limit, yet half a million rows.
  const size_t items = ((size_t{1} << 20) - 16) / 2;
  const std::string body = zeroItems(items);
  // With 524280 items the body is 1048571 bytes, 5 below the limit, so the refusal must come from
  // the item count and not from the body size.
  ASSERT_LT(body.size(), size_t{1} << 20);
  const std::string reason =
      "Packing slip too large: " + std::to_string(items) + " items, at most 500";
  // Only the server's own media type gets the JSON error; a plain application/json among the
  // accepted types still gets text.
  struct Case {
    std::string name, accept, contentType, reply;
  } cases[] = {
      {"plain", "", "text/plain; charset=utf-8", reason + "\n"},
      {"JSON asked for", "Accept: application/vnd.printserver.outcome+json\r\n", "application/json",
       R"({"error":")" + reason + R"("})"},
      {"jQuery's dataType json", "Accept: application/json, text/javascript, */*; q=0.01\r\n",
       "text/plain; charset=utf-8", reason + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logBefore = server_->Log();
    Sent sent = send(RawRequest("POST", "/packlist", c.accept, body), 0);
    EXPECT_EQ(sent.reply.status, 413);
    EXPECT_EQ(sent.reply.body, c.reply);
    EXPECT_EQ(sent.reply.Header("Content-Type").value_or(""), c.contentType);
    EXPECT_EQ(sent.reply.Header("Access-Control-Allow-Origin").value_or(""), "*");
    EXPECT_TRUE(sent.jobs.empty());
    // One line with the reason; the slip is not logged.
    const std::string logged = server_->Log().substr(logBefore.size());
    EXPECT_EQ(countOf(logged, "Pack list request refused: " + reason + "\n"), 1u) << logged;
    // Exactly one new line in all, so nothing else about the request was logged. Cutting off the
    // old log by its length relies on the log only being appended to.
    EXPECT_EQ(countOf(logged, "\n"), 1u) << logged;
  }
}

TEST_F(PacklistEndToEndTest, ASlipAtItsBoundsPrintsWithinItsWorstCase) {
  // Every row two lines long and full of bytes that are escaped.
  std::string body = R"({"order_number": "at the bound", "items": [)";
  for (size_t i = 0; i < zpl::kMaxItems; ++i) {
    // The 200 tildes make the description wrap, and each grows from one byte to three as _7E. The
    // price is the lowest finite double, a very long number when written out in full.
    body += (i ? "," : "") + std::string(R"({"Sku": "^^^^^^^", "Desc": ")") +
            std::string(200, '~') + R"(", "Price": -1.7976931348623157e308, "Qty": 1})";
  }
  body += "]}";
  Sent sent = send(RawRequest("POST", "/packlist", "", body), 1);
  EXPECT_EQ(sent.reply.status, 200);
  EXPECT_EQ(sent.reply.body, R"({"Status":"OK","Message":""})");
  ASSERT_EQ(sent.jobs.size(), 1u);
  const std::string& job = sent.jobs[0];
  // The bound is computed from the size of the request body, so it has to cover the growth from
  // escaping as well as the fixed commands of each row.
  EXPECT_LE(job.size(), zpl::MaxSlipSize(body.size()));
  EXPECT_EQ(testsupport::ZplCount(job, '^', "XA"), 1u);
  EXPECT_EQ(job.find('~'), std::string::npos);
  // Every row is there, the last one's second line at 480 + 500 * 60.
  EXPECT_EQ(countOf(job, "^FO620,"), zpl::kMaxItems);
  EXPECT_NE(job.find("^FO140,30480^AdN,0,0^FWN^FH^FD_7E"), std::string::npos);
}

}  // namespace
