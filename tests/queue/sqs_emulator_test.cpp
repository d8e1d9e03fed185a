// SQSJobs against the SQS emulator (sqslite) on 127.0.0.1, reached through the endpoint
// override: messages are taken one per call and deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "queue/sqs.h"
#include "support/log_capture.h"
#include "support/sqslite.h"

namespace {

// Runs the whole receive and delete path against a server that keeps real queue state, so a delete
// is proved by the message count and not by a recorded request. One emulator is started for the
// suite and shared by its tests, so each test needs a queue name of its own. The jobs helper binds
// SQSJobs to a queue through an environment with the emulator's endpoint and local keys.
class SqsEmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new testsupport::SqsLite(); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  static queue::SQSJobs jobs(const std::string& url) {
    std::map<std::string, std::string> vars = {
        {"AWS_ENDPOINT_URL_SQS", emulator_->Endpoint()},
        {"AWS_ACCESS_KEY_ID", "AKIDLOCAL"},
        {"AWS_SECRET_ACCESS_KEY", "local-secret"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
    };
    queue::aws::SqsClientConfig config;
    // Looks only at the copied map, so AWS settings of the machine cannot leak into the test. The
    // other configuration fields keep their defaults.
    config.env = [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return queue::SQSJobs("us-east-1", url, config);
  }

  static testsupport::SqsLite* emulator_;
};
testsupport::SqsLite* SqsEmulatorTest::emulator_ = nullptr;

TEST_F(SqsEmulatorTest, TwoMessagesAreTakenOnePerCallAndDeleted) {
  const std::string url = emulator_->CreateQueue("two-messages");
  emulator_->Send(url, "{\"label\":\"XlhBXlha\"}");
  // UTF-8 bytes, an ampersand and markup must survive form encoding on the way in and XML escaping
  // on the way out.
  emulator_->Send(url, "second \xc3\xa9 & <body>");
  ASSERT_EQ(emulator_->Count(url), 2);

  testsupport::LogCapture log;
  auto source = jobs(url);
  EXPECT_EQ(source.Get(), "{\"label\":\"XlhBXlha\"}");
  EXPECT_EQ(emulator_->Count(url), 1) << "only the received message was deleted";
  EXPECT_EQ(source.Get(), "second \xc3\xa9 & <body>");
  EXPECT_EQ(emulator_->Count(url), 0);
  EXPECT_EQ(source.Get(), "");
  // Holds for all three calls, the empty one included: an error would have added a different line.
  EXPECT_THAT(log.Lines(), ::testing::Each("Getting message from " + url));
}

TEST_F(SqsEmulatorTest, AnUnknownQueueIsLoggedWithTheServiceError) {
  testsupport::LogCapture log;
  // The unknown queue's URL is only a request parameter; the connection still goes to the endpoint
  // from the environment.
  EXPECT_EQ(jobs("http://localhost:" + std::to_string(emulator_->Port()) + "/queues/none").Get(),
            "");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("AWS.SimpleQueueService.NonExistentQueue: "));
}

}  // namespace
