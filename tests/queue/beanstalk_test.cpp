// BeanstalkJobs against a real beanstalkd on 127.0.0.1 and against scripted servers that fail
// in the ways a network and a server can.
#include "queue/beanstalk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/beanstalkd.h"
#include "support/fake_tcp.h"
#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeTcpServer;

// One server serves the whole suite, so its counters and leftover jobs carry over from one test to
// the next. Compare a growing counter with its value from before, and leave nothing on "default"
// at the end of a test.
class BeanstalkJobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testsupport::BeanstalkdServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testsupport::BeanstalkdServer* server_;
};
testsupport::BeanstalkdServer* BeanstalkJobsTest::server_ = nullptr;

TEST_F(BeanstalkJobsTest, JobsOnDefaultAreTakenDeletedAndTheConnectionClosed) {
  using namespace std::string_literals;
  // The s suffix keeps the length, so all ten bytes reach the server; a plain literal would end at
  // the NUL, after "^XA\r\n".
  const std::string binary = "^XA\r\n\0\xff^XZ"s;
  // Stays under beanstalkd's default job limit of 65535 bytes, yet is large enough that the body
  // need not arrive in one read.
  const std::string big(60000, 'L');
  const long long deletedBefore = server_->Stat("cmd-delete");
  server_->Put("default", "first");
  server_->Put("default", binary);
  server_->Put("default", big);
  server_->Put("default", "");

  testsupport::LogCapture log;
  queue::BeanstalkJobs jobs(server_->Endpoint());
  EXPECT_EQ(jobs.Get(), "first");
  EXPECT_EQ(jobs.Get(), binary);
  EXPECT_EQ(jobs.Get(), big);
  // Get also returns "" when no job came. What tells the two apart is the rest of the test: a
  // timeout would have logged a line, and the delete count would stop at 3.
  EXPECT_EQ(jobs.Get(), "") << "an empty body is taken and deleted, and hands nothing on";

  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  EXPECT_EQ(server_->Stat("cmd-delete") - deletedBefore, 4);
  // Both counts are needed: a job taken but not deleted shows as reserved, or as ready again once
  // its connection is gone.
  EXPECT_EQ(server_->Stat("current-jobs-ready", "default"), 0);
  EXPECT_EQ(server_->Stat("current-jobs-reserved", "default"), 0);
  // Only the statistics connection itself is open.
  EXPECT_EQ(server_->Stat("current-connections"), 1);
}

TEST_F(BeanstalkJobsTest, JobsOnOtherTubesAreNeverReceivedAndAnIdleTubeLogsTimeout) {
  server_->Put("other", "not for us");
  testsupport::LogCapture log;
  queue::BeanstalkJobs jobs(server_->Endpoint());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(jobs.Get(), "");
  auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_THAT(log.Lines(), ElementsAre("reserve-with-timeout: timeout"));
  // The bound sits half a second below the 5 s, to leave room for timing differences while still
  // ruling out a Get that returns at once.
  EXPECT_GE(waited, std::chrono::milliseconds(4500)) << "the server waits 5 s for a job";
  EXPECT_EQ(server_->Stat("current-jobs-ready", "other"), 1);
  EXPECT_EQ(server_->Stat("current-connections"), 1);
}

TEST(BeanstalkJobsFailureTest, AStoppedServerIsLoggedEachCycleAndARestartedOneServesAgain) {
  // Has its own server, because stopping the shared one would break the tests of the suite above.
  testsupport::BeanstalkdServer server;
  queue::BeanstalkJobs jobs(server.Endpoint());
  server.Stop();
  {
    testsupport::LogCapture log;
    EXPECT_EQ(jobs.Get(), "");
    EXPECT_EQ(jobs.Get(), "");
    // Two calls, two lines: a failed connect ends that Get after one line, and the next Get tries
    // again.
    ASSERT_EQ(log.Lines().size(), 2u);
    for (const auto& line : log.Lines()) {
      EXPECT_THAT(line, HasSubstr("connect " + server.Endpoint() + ": "));
      EXPECT_THAT(line, HasSubstr("refused"));
    }
  }
  // jobs keeps the endpoint it was given before the stop, so the restarted server must be
  // reachable there for the last Get to succeed.
  server.Start();
  server.Put("default", "after restart");
  EXPECT_EQ(jobs.Get(), "after restart");
}

TEST(BeanstalkJobsFailureTest, AnEndpointWithoutPortFailsAtConnecting) {
  testsupport::LogCapture log;
  queue::BeanstalkJobs jobs("127.0.0.1");
  EXPECT_EQ(jobs.Get(), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("connect 127.0.0.1: "));
}

struct FaultCase {
  std::string name;
  FakeTcpServer::Serve serve;
  std::string logged;  // the one expected log line (a prefix of it)
};

TEST(BeanstalkJobsFailureTest, ServerFaultsAreLoggedHandNothingOnAndCloseTheConnection) {
  // Atomic because the script runs on the fake server's thread while the test thread is inside Get
  // or polling below.
  std::atomic<bool> sawClose{false};
  // Reads what the client sends after the script until it closes its end.
  auto untilClosed = [&sawClose](Poco::Net::StreamSocket& c) {
    char ignored[256];
    // receiveBytes returns 0 once the peer has closed in an orderly way, which is what ends the
    // loop.
    while (c.receiveBytes(ignored, sizeof ignored) > 0) {
    }
    sawClose = true;
  };
  const std::vector<FaultCase> cases = {
      {"delete answered NOT_FOUND",
       [&](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         // Job 12 with a body of 5 bytes arrives complete, yet Get must return "": a job whose
         // delete is not confirmed is not handed on.
         FakeTcpServer::Send(c, "RESERVED 12 5\r\nlabel\r\n");
         EXPECT_EQ(FakeTcpServer::ReadLines(c, 1), "delete 12\r\n");
         FakeTcpServer::Send(c, "NOT_FOUND\r\n");
         untilClosed(c);
       },
       "delete: not found"},
      {"stopped mid-reserve",
       [&](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         // Closes the sending half alone: the client sees the end of the stream, while the script
         // can still read and so notice the client closing.
         c.shutdownSend();
         untilClosed(c);
       },
       "reserve-with-timeout: unexpected EOF"},
      {"garbage",
       [&](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         FakeTcpServer::Send(c, "HTTP/1.1 400 Bad Request\r\n");
         untilClosed(c);
       },
       "reserve-with-timeout: unknown response: HTTP/1.1 400 Bad Request"},
      {"body shorter than announced",
       [&](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         // Announces 100 bytes and sends 9, so the client is still waiting for the rest when the
         // stream ends.
         FakeTcpServer::Send(c, "RESERVED 5 100\r\nonly this");
         c.shutdownSend();
         untilClosed(c);
       },
       "reserve-with-timeout: unexpected EOF"},
      {"silent after accepting",
       [&](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         untilClosed(c);
       },
       "reserve-with-timeout: read: no reply in time"},
  };
  for (const FaultCase& fault : cases) {
    SCOPED_TRACE(fault.name);
    // The scripts share this flag by reference, so it must be cleared before the next server
    // starts or the previous case's close would count.
    sawClose = false;
    FakeTcpServer server(fault.serve);
    queue::BeanstalkTimeouts timeouts;
    // The silent server never ends the exchange, so this limit does; 300 ms keeps that case short.
    timeouts.replySilence = std::chrono::milliseconds(300);
    queue::BeanstalkJobs jobs(server.Endpoint(), timeouts);
    testsupport::LogCapture log;
    EXPECT_EQ(jobs.Get(), "");
    // Compares the whole line, and fails as well if a second line was logged.
    EXPECT_THAT(log.Lines(), ElementsAre(fault.logged));
    // Get can return before the server's thread has seen the close, so the flag is polled for up
    // to 5 s instead of read once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!sawClose && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(sawClose) << "the client closed its connection";
  }
}

}  // namespace
