// Remote job queues end to end: the real server polls a real beanstalkd and the SQS emulator
// on 127.0.0.1 and prints their messages through the private CUPS test printer stack.
#include <cups/cups.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "journal/journal.h"
#include "support/beanstalkd.h"
#include "support/printer_stack.h"
#include "support/server_process.h"
#include "support/sqslite.h"
#include "util/base64.h"

namespace {

using testsupport::PrinterStack;
using testsupport::ServerProcess;

std::string message(const std::string& label, const std::string& printer = "") {
  std::string json = R"({"label":")" + util::EncodeBase64(label) + "\"";
  if (!printer.empty()) json += R"(,"printer":")" + printer + "\"";
  return json + "}";
}

size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class QueueEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = &PrinterStack::Shared({"zebra", "second"});
    beanstalkd_ = new testsupport::BeanstalkdServer();
    sqs_ = new testsupport::SqsLite();
    queueUrl_ = sqs_->CreateQueue("labels");
    server_ = new ServerProcess();
    int port = ServerProcess::FreePort();
    server_->WriteConfig(ServerProcess::ConfigJSON(
        port, R"("queues": [{"type": "beanstalkd", "endpoint": ")" + beanstalkd_->Endpoint() +
                  R"("}, {"type": "sqs", "region": "us-east-1", "url": ")" + queueUrl_ +
                  R"("}, {"type": "SQS", "region": "us-east-1", "url": "http://127.0.0.1:1/"}])"));
    server_->SetEnv("AWS_ENDPOINT_URL_SQS", sqs_->Endpoint());
    server_->SetEnv("AWS_ACCESS_KEY_ID", "AKIDLOCAL");
    server_->SetEnv("AWS_SECRET_ACCESS_KEY", "local-secret-key");
    server_->SetEnv("AWS_EC2_METADATA_DISABLED", "true");
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port)) << server_->Stdout() << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete sqs_;
    delete beanstalkd_;
    server_ = nullptr;
    sqs_ = nullptr;
    beanstalkd_ = nullptr;
  }

  // Jobs of the private scheduler still waiting on printer `name`.
  static int pendingOn(const std::string& name) {
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, name.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(n > 0 ? n : 0, jobs);
    return n;
  }

  // An administrative command, through the private scheduler's local socket (root is
  // trusted there without a password).
  static void cups(const std::string& command, const std::string& printer) {
    std::string socket = (stack_->SinkDir().parent_path() / "cups.sock").string();
    std::string line = command + " -h " + socket + " " + printer;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  static PrinterStack* stack_;
  static testsupport::BeanstalkdServer* beanstalkd_;
  static testsupport::SqsLite* sqs_;
  static std::string queueUrl_;
  static ServerProcess* server_;
};
PrinterStack* QueueEndToEndTest::stack_ = nullptr;
testsupport::BeanstalkdServer* QueueEndToEndTest::beanstalkd_ = nullptr;
testsupport::SqsLite* QueueEndToEndTest::sqs_ = nullptr;
std::string QueueEndToEndTest::queueUrl_;
ServerProcess* QueueEndToEndTest::server_ = nullptr;

TEST_F(QueueEndToEndTest, BeanstalkdJobOnDefaultPrintsAndJobsOnOtherTubesNever) {
  size_t before = stack_->JobCount();
  beanstalkd_->Put("other", message("^XA^FDnot for us^XZ"));
  beanstalkd_->Put("default", message("^XA^FDfrom beanstalkd^XZ"));
  auto jobs = stack_->WaitForJobs(before, 1);
  EXPECT_TRUE(stack_->WaitUntilIdle());
  jobs = stack_->WaitForJobs(before, jobs.size(), std::chrono::milliseconds(500));
  EXPECT_EQ(jobs, std::vector<std::string>{"^XA^FDfrom beanstalkd^XZ"});
  EXPECT_EQ(beanstalkd_->Stat("current-jobs-ready", "default"), 0);
  EXPECT_EQ(beanstalkd_->Stat("current-jobs-ready", "other"), 1);
  // The label's record names its source and queue.
  auto journal = journal::Journal::Open(server_->Path("journal.db"));
  journal::Filter fromQueues;
  fromQueues.source = "queue";
  fromQueues.printer = "zebra";
  bool recorded = false;
  for (const auto& job : journal->List(fromQueues)) {
    if (journal->Content(job.id) != "^XA^FDfrom beanstalkd^XZ") continue;
    recorded = true;
    EXPECT_EQ(job.detail, beanstalkd_->Endpoint());
    EXPECT_EQ(job.road, "raw");
  }
  EXPECT_TRUE(recorded) << "no journal record of the queue's label";
  EXPECT_TRUE(server_->WaitForLog("Received message: " + message("^XA^FDfrom beanstalkd^XZ")));
}

TEST_F(QueueEndToEndTest, AnIdleTubeLogsTheTimeoutEveryCycle) {
  // One reserve waits 5 seconds, the poller then pauses 1 second.
  ASSERT_TRUE(server_->WaitForLog("reserve-with-timeout: timeout", std::chrono::seconds(15)));
  size_t first = countOf(server_->Log(), "reserve-with-timeout: timeout");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (countOf(server_->Log(), "reserve-with-timeout: timeout") < first + 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(countOf(server_->Log(), "reserve-with-timeout: timeout"), first + 2);
  // The entry of type "SQS" (capitals) started no poller: nothing ever asked 127.0.0.1:1.
  EXPECT_EQ(countOf(server_->Log(), "Getting message from http://127.0.0.1:1/"), 0u);
}

TEST_F(QueueEndToEndTest, SqsMessageBecomesALabelAndIsDeleted) {
  size_t before = stack_->JobCount();
  sqs_->Send(queueUrl_, util::EncodeBase64("^XA^FDfrom sqs^XZ"));
  auto jobs = stack_->WaitForJobs(before, 1);
  EXPECT_TRUE(stack_->WaitUntilIdle());
  jobs = stack_->WaitForJobs(before, jobs.size(), std::chrono::milliseconds(500));
  EXPECT_EQ(jobs, std::vector<std::string>{"^XA^FDfrom sqs^XZ"});
  EXPECT_EQ(sqs_->Count(queueUrl_), 0);
  EXPECT_TRUE(server_->WaitForLog("Getting message from " + queueUrl_));
  EXPECT_EQ(server_->Log().find("local-secret-key"), std::string::npos);
}

TEST_F(QueueEndToEndTest, TwoQueuesAtOnceOneNamingAPrinterOneNamingNone) {
  // With "second" disabled, its job waits in the scheduler where its printer can be seen.
  cups("cupsdisable", "second");
  size_t before = stack_->JobCount();
  beanstalkd_->Put("default", message("to second", "second"));
  sqs_->Send(queueUrl_, message("to the default"));

  auto jobs = stack_->WaitForJobs(before, 1);
  EXPECT_EQ(jobs, std::vector<std::string>{"to the default"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pendingOn("second") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(pendingOn("second"), 1);
  EXPECT_EQ(pendingOn("zebra"), 0);

  cups("cupsenable", "second");
  jobs = stack_->WaitForJobs(before, 2);
  EXPECT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->WaitForJobs(before, 2, std::chrono::milliseconds(500)),
            (std::vector<std::string>{"to the default", "to second"}));
}

}  // namespace
