// The pack list endpoint end to end: JSON posted to the real server arrives at the test printer
// stack as the slip's ZPL, on the printer the slip or the configuration names.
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

namespace {

using testsupport::PrinterStack;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;
using testsupport::ServerProcess;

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
  static void SetUpTestSuite() {
    stack_ = &PrinterStack::Shared({"zebra", "second"});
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

  // Jobs each queue has finished, from the scheduler's page log (one "total" line per job,
  // beginning with the queue's name). The stack keeps its logs beside the sink folder.
  static std::map<std::string, size_t> jobsPerQueue() {
    std::string log = readFile(stack_->SinkDir().parent_path() / "log" / "page_log");
    std::map<std::string, size_t> out;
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
    auto queuesBefore = jobsPerQueue();
    size_t before = stack_->JobCount();
    Sent out;
    auto r = RawExchange(port_, request);
    EXPECT_TRUE(r.has_value());
    if (r) out.reply = *r;
    stack_->WaitForJobs(before, expected);
    EXPECT_TRUE(stack_->WaitUntilIdle());
    out.jobs = stack_->WaitForJobs(before, expected, std::chrono::milliseconds(200));
    // The page log line follows the job's end by a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto after = jobsPerQueue();
      size_t total = 0;
      for (auto& [name, n] : after) {
        out.perQueue[name] = n - queuesBefore[name];
        total += out.perQueue[name];
      }
      if (total >= out.jobs.size() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }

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
  toSecond.insert(toSecond.find('{') + 1, R"("printer": "second",)");
  struct Case {
    std::string name;
    std::string request;
    std::string slip;  // the bytes the printer must receive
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
    EXPECT_EQ(sent.reply.status, 200);
    EXPECT_EQ(sent.reply.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(sent.reply.Header("Access-Control-Allow-Origin").value_or(""), "*");
    if (c.reply.empty()) {
      EXPECT_TRUE(sent.reply.body.starts_with(R"({"Status":"Error","Message":")"))
          << sent.reply.body;
    } else {
      EXPECT_EQ(sent.reply.body, c.reply);
    }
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
  EXPECT_EQ(countOf(server_->Log(), "Sending print job to"), logged);
}

}  // namespace
