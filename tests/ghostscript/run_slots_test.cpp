// Tests of the cap on Ghostscript runs at once, through Print with runners that block until
// the test lets them go (no timing: every wait is for a state the test can see).
#include "ghostscript/run_slots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ghostscript/ghostscript.h"
#include "support/log_capture.h"

namespace ghostscript {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// A runner that counts the runs inside it and holds each until Release lets one go.
class BlockingRunner {
 public:
  Runner AsRunner() {
    return [this](const RunRequest&,
                  const DataSink& on_data) -> std::expected<RunResult, std::string> {
      std::unique_lock lock(mutex_);
      ++started_;
      ++running_;
      most_ = std::max(most_, running_);
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_ > 0; });
      --released_;
      --running_;
      changed_.notify_all();
      lock.unlock();
      on_data("P4\n8 1\n\xFF");
      return RunResult{};
    };
  }
  // Lets `n` held runs finish.
  void Release(int n) {
    std::lock_guard lock(mutex_);
    released_ += n;
    changed_.notify_all();
  }
  // Waits until `n` runs have started in all.
  void WaitStarted(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int Most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0, running_ = 0, most_ = 0, released_ = 0;
};

// Waits (without a time bound of its own) until `slots` has `n` callers waiting for a slot.
void waitForWaiting(const RunSlots& slots, int n) {
  while (slots.Waiting() < n) std::this_thread::yield();
}

std::expected<void, std::string> printWith(const Runner& runner, RunSlots& slots,
                                           DocumentLimits limits = {}) {
  return Print(
      "P1", "F", [](std::string_view) {}, runner, limits, &slots);
}

TEST(RunSlots, HoldsAtMostItsCapacityAndGivesSlotsBackWhenDropped) {
  RunSlots slots(2);
  const auto later = RunSlots::Clock::now() + 1h;
  const auto past = RunSlots::Clock::now() - 1s;
  {
    auto a = slots.Acquire(later);
    auto b = slots.Acquire(later);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->Waited());
    EXPECT_EQ(slots.InUse(), 2);
    EXPECT_FALSE(slots.Acquire(past)) << "a third slot while two are held";
    auto moved = std::move(*a);
    a.reset();
    EXPECT_EQ(slots.InUse(), 2) << "a moved slot is still held";
  }
  EXPECT_EQ(slots.InUse(), 0);
  EXPECT_TRUE(slots.Acquire(past)) << "a free slot needs no wait, even past the deadline";
  EXPECT_EQ(RunSlots(0).Capacity(), 1);
  EXPECT_GE(DefaultConcurrentRuns(), 1);
  EXPECT_EQ(SystemRunSlots().Capacity(), DefaultConcurrentRuns());
}

// N + 1 documents with room for N: N run at once, the last waits and runs when one ends.
TEST(RunSlots, ExtraDocumentWaitsForAFreeRun) {
  LogCapture log;
  RunSlots slots(2);
  BlockingRunner gs;
  Runner runner = gs.AsRunner();
  std::vector<std::expected<void, std::string>> results(3);
  std::vector<std::thread> prints;
  for (int i = 0; i < 2; ++i) {
    prints.emplace_back([&, i] { results[i] = printWith(runner, slots); });
  }
  gs.WaitStarted(2);
  prints.emplace_back([&] { results[2] = printWith(runner, slots); });
  waitForWaiting(slots, 1);
  EXPECT_EQ(gs.Started(), 2) << "the third document ran while two were running";
  EXPECT_EQ(slots.InUse(), 2);

  gs.Release(1);
  gs.WaitStarted(3);
  gs.Release(2);
  for (auto& t : prints) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(gs.Most(), 2);
  EXPECT_EQ(slots.InUse(), 0);
}

// A document that finds every run taken until its time limit has passed prints nothing and
// says why, in the log and to the caller.
TEST(RunSlots, DocumentThatWaitsOutItsTimeLimitFailsWithAClearReason) {
  RunSlots slots(2);
  BlockingRunner gs;
  Runner runner = gs.AsRunner();
  std::vector<std::thread> prints;
  for (int i = 0; i < 2; ++i) prints.emplace_back([&] { (void)printWith(runner, slots); });
  gs.WaitStarted(2);
  {
    LogCapture log;
    DocumentLimits limits;
    limits.time_limit = 50ms;
    auto result = printWith(runner, slots, limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "2 documents are being printed already; waited 0.05 s");
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre("Error printing regular (non-raw) document: 2 "
                                                    "documents are being printed already; "
                                                    "waited 0.05 s"));
    EXPECT_EQ(gs.Started(), 2) << "the refused document ran";
  }
  gs.Release(2);
  for (auto& t : prints) t.join();
}

// A run that fails, cannot start or throws gives its slot back.
TEST(RunSlots, SlotIsGivenBackWhenARunFailsOrThrows) {
  LogCapture log;
  RunSlots slots(1);
  const Runner failing = [](const RunRequest&,
                            const DataSink&) -> std::expected<RunResult, std::string> {
    return RunResult{1, "Error: /undefined"};
  };
  const Runner unstartable = [](const RunRequest&,
                                const DataSink&) -> std::expected<RunResult, std::string> {
    return std::unexpected(std::string("fork/exec gs: out of memory"));
  };
  const Runner throwing = [](const RunRequest&,
                             const DataSink&) -> std::expected<RunResult, std::string> {
    throw std::runtime_error("a bug in the runner");
  };
  EXPECT_EQ(printWith(failing, slots).error(), "exit status 1");
  EXPECT_EQ(slots.InUse(), 0);
  EXPECT_EQ(printWith(unstartable, slots).error(), "fork/exec gs: out of memory");
  EXPECT_EQ(slots.InUse(), 0);
  EXPECT_THROW((void)printWith(throwing, slots), std::runtime_error);
  EXPECT_EQ(slots.InUse(), 0);
  // With the one slot free again, a document runs without waiting at all.
  DocumentLimits none;
  none.time_limit = 1ms;
  BlockingRunner gs;
  gs.Release(1);
  EXPECT_TRUE(printWith(gs.AsRunner(), slots, none));
}

}  // namespace
}  // namespace ghostscript
