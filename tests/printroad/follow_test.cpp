// Following recorded jobs at the spooler: final states recorded from its answers, expired jobs
// canceled, leftovers of an earlier run settled, waiting for jobs, one question per look.
#include "printroad/follow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/fake_spooler.h"
#include "support/log_capture.h"

namespace printroad {
namespace {

using journal::State;
using printer::JobStatus;
using namespace std::chrono_literals;

class FollowTest : public ::testing::Test {
 protected:
  // A job recorded as sent to "zebra" with spooler id `spoolerId`.
  int64_t sent(uint32_t spoolerId, int64_t expiresAt = 0) {
    journal::NewJob job;
    job.source = "post";
    job.printer = "zebra";
    job.road = "raw";
    job.content = "^XA^XZ";
    job.expiresAt = expiresAt;
    const int64_t id = journal->Add(job);
    journal->Update(id, State::kSent, "taken", std::to_string(spoolerId));
    return id;
  }
  State stateOf(int64_t id) { return journal->Get(id)->state; }

  int64_t now = 1'800'000'000'000;
  std::unique_ptr<journal::Journal> journal =
      journal::Journal::Open({}, {}, [this] { return now; });
  fake::FakeSpooler spooler{{"zebra"}};
};

TEST_F(FollowTest, TheSpoolersAnswersBecomeFinalStates) {
  const int64_t printed = sent(1), canceled = sent(2), aborted = sent(3), waiting = sent(4),
                stopped = sent(5);
  spooler.SetJobState(1, JobStatus::State::Completed);
  spooler.SetJobState(2, JobStatus::State::Canceled);
  spooler.SetJobState(3, JobStatus::State::Aborted, "Paper out on zebra");
  spooler.SetJobState(5, JobStatus::State::Stopped);
  Follower follower(*journal, spooler, 1h, [this] { return now; });
  follower.Look();
  EXPECT_EQ(stateOf(printed), State::kCompleted);
  EXPECT_EQ(stateOf(canceled), State::kCanceled);
  EXPECT_EQ(stateOf(aborted), State::kFailed);
  EXPECT_EQ(journal->Get(aborted)->error, "Paper out on zebra");
  EXPECT_EQ(stateOf(waiting), State::kSent);
  EXPECT_EQ(stateOf(stopped), State::kSent);
  // Many jobs, one question per look; finished jobs are not asked about again.
  spooler.ClearCalls();
  for (uint32_t i = 10; i < 110; ++i) sent(i);
  follower.Look();
  follower.Look();
  EXPECT_EQ(spooler.Ops(), (std::vector<std::string>{"ReadJobs", "ReadJobs"}));
}

TEST_F(FollowTest, AJobNotCompletedByItsExpiryIsCanceledAndExpired) {
  const int64_t late = sent(7, now + 5000);
  const int64_t inTime = sent(8, now + 5000);
  const int64_t never = sent(9);
  Follower follower(*journal, spooler, 1h, [this] { return now; });
  follower.Look();
  EXPECT_EQ(stateOf(late), State::kSent) << "expired before its time";
  now += 5000;
  spooler.SetJobState(8, JobStatus::State::Completed);  // printed just in time
  follower.Look();
  EXPECT_EQ(stateOf(late), State::kExpired);
  EXPECT_EQ(stateOf(inTime), State::kCompleted);
  EXPECT_EQ(stateOf(never), State::kSent);
  EXPECT_EQ(spooler.Canceled(), (std::vector<printer::JobRef>{{"zebra", 7}}));

  // A cancel the spooler refuses leaves the job as it is, to be tried again.
  const int64_t stuck = sent(11, now - 1);
  spooler.Fail("CancelJob", "Not permitted");
  testsupport::LogCapture log;
  follower.Look();
  EXPECT_EQ(stateOf(stuck), State::kSent);
}

TEST_F(FollowTest, LeftoversOfAnEarlierRunAreSettledAndASilentSpoolerChangesNothing) {
  journal::NewJob job;
  job.source = "queue";
  job.printer = "zebra";
  job.road = "raw";
  const int64_t leftover = journal->Add(job);  // the last run stopped before sending it
  now += 1000;
  Follower follower(*journal, spooler, 1h, [this] { return now; });
  const int64_t current = journal->Add(job);  // being sent in this run
  follower.SettleLeftovers();
  EXPECT_EQ(stateOf(leftover), State::kFailed);
  EXPECT_EQ(stateOf(current), State::kQueued);

  const int64_t id = sent(21);
  spooler.Fail("ReadJobs", "scheduler not responding");
  testsupport::LogCapture log;
  follower.Look();
  follower.Look();
  EXPECT_EQ(stateOf(id), State::kSent);
}

TEST_F(FollowTest, WaitForReturnsOnceJobsEndOrTheTimeIsUp) {
  Follower follower(*journal, spooler, 1h, [this] { return now; });
  follower.Start();
  const int64_t id = sent(31);
  std::thread printer([&] {
    std::this_thread::sleep_for(300ms);
    spooler.SetJobState(31, JobStatus::State::Completed);
  });
  const auto start = std::chrono::steady_clock::now();
  auto jobs = follower.WaitFor({id}, start + 10s);
  printer.join();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, State::kCompleted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited past the job's end";

  const int64_t slow = sent(32);
  jobs = follower.WaitFor({slow}, std::chrono::steady_clock::now() + 500ms);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, State::kSent);

  // Waiters hold worker threads: beyond the bound, a wait answers at once.
  std::vector<std::thread> waiters;
  for (int i = 0; i < Follower::kMaxWaiters; ++i) {
    waiters.emplace_back([&] { follower.WaitFor({slow}, std::chrono::steady_clock::now() + 3s); });
  }
  std::this_thread::sleep_for(300ms);
  const auto extra = std::chrono::steady_clock::now();
  jobs = follower.WaitFor({slow}, extra + 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - extra, 1s) << "waited beyond the bound";
  EXPECT_EQ(jobs.at(0).state, State::kSent);
  for (auto& t : waiters) t.join();
}

}  // namespace
}  // namespace printroad
