// Queue message handling: reading a message (JSON or bare base64), choosing the printer, and
// the pollers startPrintQueues makes from the configuration, all through the recording spooler.
#include "app/queues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>

#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "util/base64.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kZpl = "^XA^FO50,50^A0N,50,50^FDHello^FS^XZ";

std::string b64(const std::string& s) { return util::EncodeBase64(s); }

// Base64 broken into lines of 76 characters, as mail encoders write it.
std::string wrapped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

class ProcessMessageTest : public ::testing::Test {
 protected:
  ProcessMessageTest() { config_.SetPrinter("default-printer"); }

  fake::FakeSpooler spooler_{{"A", "default-printer", "startup-printer"}};
  printroad::Backend backend_{&spooler_};
  configuration::Config config_;
  const printroad::Printer printerConn_{"startup-printer", &backend_};
};

struct MessageCase {
  std::string name;
  std::string body;
  std::string printer;           // where the job goes; "" for no job
  std::string data;              // what it holds
  std::vector<std::string> log;  // after "Processing message from queue"
};

TEST_F(ProcessMessageTest, MessagesAndWhereTheyPrint) {
  const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n";
  const std::string picture(300, '\x5a');
  const std::vector<MessageCase> cases = {
      {"JSON naming a printer", R"({"label":")" + b64(kZpl) + R"(","printer":"A"})", "A", kZpl, {}},
      {"JSON without printer", R"({"label":")" + b64(kZpl) + R"("})", "default-printer", kZpl, {}},
      {"JSON with empty printer",
       R"({"label":")" + b64(kZpl) + R"(","printer":""})",
       "default-printer",
       kZpl,
       {}},
      {"JSON keys in other letter case, unknown keys, null printer",
       R"({"LABEL":")" + b64(kZpl) + R"(","Printer":null,"copies":"3"})",
       "default-printer",
       kZpl,
       {}},
      {"bare base64", b64(kZpl), "default-printer", kZpl, {}},
      {"base64 with line breaks every 76 characters",
       wrapped(b64(picture)),
       "default-printer",
       picture,
       {}},
      {"JSON label with line breaks",
       R"({"label":")" + b64(picture).insert(76, "\\r\\n") + R"("})",
       "default-printer",
       picture,
       {}},
      {"a PDF is sent raw too", R"({"label":")" + b64(pdf) + R"(","printer":"A"})", "A", pdf, {}},
      {"plain ZPL is neither",
       kZpl,
       "",
       "",
       {"Got message from queue but was not JSON or base64: illegal base64 data at input byte 0"}},
      {"JSON label that is a number",
       R"({"label": 5})",
       "",
       "",
       {"Got message from queue but was not JSON or base64: illegal base64 data at input byte 0"}},
      {"JSON followed by more text",
       R"({"label":")" + b64(kZpl) + R"("} x)",
       "",
       "",
       {"Got message from queue but was not JSON or base64: illegal base64 data at input byte 0"}},
      {"JSON label not base64",
       R"({"label":"^XA^XZ","printer":"A"})",
       "",
       "",
       {"Received JSON message from queue and processed JSON successfully but label was not "
        "base64: illegal base64 data at input byte 0"}},
      {"JSON without label",
       R"({"printer":"A"})",
       "",
       "",
       {"Cannot send empty document to printer"}},
      {"JSON null", "null", "", "", {"Cannot send empty document to printer"}},
      {"unknown printer",
       R"({"label":")" + b64(kZpl) + R"(","printer":"B"})",
       "",
       "",
       {"Open printer, \"B\" failed: The printer name is invalid."}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    spooler_.ClearCalls();
    testsupport::LogCapture log;
    app::processMessage(c.body, config_, printerConn_);

    std::vector<std::string> expectedLog = {"Processing message from queue"};
    expectedLog.insert(expectedLog.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log.Lines(), expectedLog);
    auto jobs = spooler_.Jobs();
    if (c.printer.empty()) {
      EXPECT_TRUE(jobs.empty() || (jobs.size() == 1 && jobs[0].data.empty()));
    } else {
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0].printer, c.printer);
      EXPECT_EQ(jobs[0].data, c.data);
      EXPECT_EQ(jobs[0].datatype, "RAW");
      EXPECT_TRUE(jobs[0].closed);
    }
    EXPECT_EQ(printerConn_.Name(), "startup-printer");
  }
}

TEST_F(ProcessMessageTest, TheDefaultPrinterIsReadAtEachMessage) {
  const std::string body = b64(kZpl);
  app::processMessage(body, config_, printerConn_);
  config_.SetPrinter("A");  // the web interface switched the default
  app::processMessage(body, config_, printerConn_);
  config_.SetPrinter("");  // no default at all: the start-up printer's own name
  app::processMessage(body, config_, printerConn_);
  auto jobs = spooler_.Jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].printer, "default-printer");
  EXPECT_EQ(jobs[1].printer, "A");
  EXPECT_EQ(jobs[2].printer, "startup-printer");
}

// A source that hands out its messages one per Get, then "".
class ListJobs : public queue::Jobs {
 public:
  explicit ListJobs(std::vector<std::string> bodies, std::barrier<>* together = nullptr)
      : bodies_(std::move(bodies)), together_(together) {}
  std::string Get() override {
    std::lock_guard lock(mutex_);
    if (next_ >= bodies_.size()) return "";
    // Both sources answer at the same moment, so their messages are handled side by side.
    if (together_ != nullptr) together_->arrive_and_wait();
    return bodies_[next_++];
  }
  bool Done() {
    std::lock_guard lock(mutex_);
    return next_ >= bodies_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  size_t next_ = 0;
  std::barrier<>* together_;
};

struct Made {
  std::string kind, a, b;
  bool operator==(const Made&) const = default;
};

TEST_F(ProcessMessageTest, StartPrintQueuesMakesOnePollerPerKnownTypeInOrder) {
  config_.Queues = {
      {{"type", "sqs"}, {"region", "eu-west-1"}, {"url", "https://sqs/q1"}},
      {{"type", "beanstalkd"}, {"endpoint", "127.0.0.1:11300"}},
      {{"type", "SQS"}, {"region", "eu-west-1"}, {"url", "https://sqs/ignored"}},
      {{"region", "eu-west-1"}, {"url", "https://sqs/no-type"}},
      {{"type", "beanstalkd "}, {"endpoint", "127.0.0.1:1"}},
      {{"type", "rabbitmq"}},
      {{"type", "sqs"}, {"url", "https://sqs/q1"}},
      {{"type", "beanstalkd"}},
  };
  std::vector<Made> made;
  std::vector<std::shared_ptr<ListJobs>> sources;
  app::QueueFactory factory;
  factory.sqs = [&](const std::string& region, const std::string& url) {
    made.push_back({"sqs", region, url});
    sources.push_back(std::make_shared<ListJobs>(
        std::vector<std::string>{b64("from " + std::to_string(made.size()))}));
    return sources.back();
  };
  factory.beanstalkd = [&](const std::string& endpoint) {
    made.push_back({"beanstalkd", endpoint, ""});
    sources.push_back(std::make_shared<ListJobs>(
        std::vector<std::string>{b64("from " + std::to_string(made.size()))}));
    return sources.back();
  };
  factory.sleeper = [](std::chrono::nanoseconds) { std::this_thread::yield(); };

  testsupport::LogCapture log;
  auto pollers = app::startPrintQueues(config_, printerConn_, factory);
  EXPECT_EQ(made, (std::vector<Made>{{"sqs", "eu-west-1", "https://sqs/q1"},
                                     {"beanstalkd", "127.0.0.1:11300", ""},
                                     {"sqs", "", "https://sqs/q1"},
                                     {"beanstalkd", "", ""}}));
  ASSERT_EQ(pollers.size(), 4u);
  for (const auto& p : pollers) EXPECT_EQ(p->Interval(), std::chrono::seconds(1));

  // Every poller runs and prints its source's message.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (spooler_.Jobs().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& p : pollers) p->Stop();
  for (auto& p : pollers) p->Join();
  std::vector<std::string> printed;
  for (const auto& job : spooler_.Jobs()) printed.push_back(job.printer + ": " + job.data);
  std::sort(printed.begin(), printed.end());
  EXPECT_THAT(printed, ElementsAre("default-printer: from 1", "default-printer: from 2",
                                   "default-printer: from 3", "default-printer: from 4"));
  // Skipped entries leave no trace in the log.
  for (const auto& line : log.Lines()) {
    EXPECT_THAT(line,
                ::testing::AnyOf("checking queue", ::testing::StartsWith("Received message: "),
                                 "Processing message from queue"));
  }
}

TEST_F(ProcessMessageTest, ConcurrentMessagesNeverTakeEachOthersPrinter) {
  constexpr int kRounds = 200;
  std::barrier<> together(2);
  std::vector<std::string> toA, toDefault;
  for (int i = 0; i < kRounds; ++i) {
    toA.push_back(R"({"label":")" + b64("A " + std::to_string(i)) + R"(","printer":"A"})");
    toDefault.push_back(R"({"label":")" + b64("D " + std::to_string(i)) + R"("})");
  }
  auto a = std::make_shared<ListJobs>(toA, &together);
  auto d = std::make_shared<ListJobs>(toDefault, &together);
  config_.Queues = {{{"type", "beanstalkd"}, {"endpoint", "a"}},
                    {{"type", "beanstalkd"}, {"endpoint", "d"}}};
  app::QueueFactory factory;
  factory.beanstalkd = [&](const std::string& endpoint) -> std::shared_ptr<queue::Jobs> {
    return endpoint == "a" ? a : d;
  };
  factory.sleeper = [](std::chrono::nanoseconds) {};
  testsupport::LogCapture quiet;
  auto pollers = app::startPrintQueues(config_, printerConn_, factory);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (spooler_.Jobs().size() < 2 * kRounds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& p : pollers) p->Stop();
  for (auto& p : pollers) p->Join();

  auto jobs = spooler_.Jobs();
  ASSERT_EQ(jobs.size(), 2u * kRounds);
  int onA = 0;
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.data);
    EXPECT_EQ(job.printer, job.data[0] == 'A' ? "A" : "default-printer");
    onA += job.printer == "A";
  }
  EXPECT_EQ(onA, kRounds);
}

}  // namespace
