// Tests of the cap on Ghostscript runs at once, through Print and Render (previews) with
// runners that block until the test lets them go (no timing: every wait is for a state the
// test can see).
#include "ghostscript/run_slots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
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

std::expected<std::string, std::string> previewWith(const Runner& runner, RunSlots& slots,
                                                    DocumentLimits limits = {}) {
  return Render("F", runner, limits, &slots);
}

// A runner that records the time limit of each run it is given and answers one page.
struct LimitRecorder {
  std::vector<std::chrono::milliseconds> limits;
  Runner AsRunner() {
    return [this](const RunRequest& request,
                  const DataSink& on_data) -> std::expected<RunResult, std::string> {
      limits.push_back(request.time_limit);
      on_data("P4\n8 1\n\xFF");
      return RunResult{};
    };
  }
};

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

// A preview takes a slot only while another stays free: the last one is always a print's.
TEST(RunSlots, PreviewNeverTakesTheLastFreeSlot) {
  using Use = RunSlots::Use;
  const auto later = RunSlots::Clock::now() + 1h;
  const auto past = RunSlots::Clock::now() - 1s;
  RunSlots slots(3);
  auto first = slots.Acquire(past, Use::kPreview);
  auto second = slots.Acquire(past, Use::kPreview);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.Acquire(past, Use::kPreview)) << "a third preview took the last slot";
  auto print = slots.Acquire(past, Use::kPrint);
  ASSERT_TRUE(print) << "the last slot was not free for a print";
  EXPECT_FALSE(print->Waited());
  print.reset();
  second.reset();
  // With a print running, one preview fits beside it and leaves the last slot free.
  auto running = slots.Acquire(past, Use::kPrint);
  ASSERT_TRUE(running);
  EXPECT_FALSE(slots.Acquire(past, Use::kPreview));

  // One slot is never a preview's: refused at once instead of waiting an hour for nothing.
  RunSlots one(1);
  EXPECT_FALSE(one.Acquire(later, Use::kPreview));
  EXPECT_EQ(one.Waiting(), 0);
  EXPECT_EQ(one.InUse(), 0);
  EXPECT_TRUE(one.Acquire(past, Use::kPrint));
}

// When a slot comes free, a print waiting for it gets it even when a preview waited longer;
// the preview runs once it no longer takes the last slot.
TEST(RunSlots, FreedSlotGoesToTheWaitingPrintBeforeAPreview) {
  using Use = RunSlots::Use;
  const auto later = RunSlots::Clock::now() + 1h;
  RunSlots slots(2);
  auto a = slots.Acquire(later, Use::kPrint);
  auto b = slots.Acquire(later, Use::kPrint);
  ASSERT_TRUE(a && b);
  std::optional<RunSlots::Slot> preview, print;
  std::thread previewing([&] {
    if (auto got = slots.Acquire(later, Use::kPreview)) preview.emplace(std::move(*got));
  });
  waitForWaiting(slots, 1);
  std::thread printing([&] {
    if (auto got = slots.Acquire(later, Use::kPrint)) print.emplace(std::move(*got));
  });
  waitForWaiting(slots, 2);
  a.reset();
  printing.join();
  ASSERT_TRUE(print);
  EXPECT_TRUE(print->Waited());
  EXPECT_EQ(slots.Waiting(), 1) << "the preview took the slot the print waited for";
  EXPECT_EQ(slots.InUse(), 2);
  b.reset();
  EXPECT_EQ(slots.Waiting(), 1) << "the preview took the last free slot";
  print.reset();
  previewing.join();
  EXPECT_TRUE(preview);
}

// What a site did to the server: previews posted to hold every run. The second preview is
// refused within its own time limit, and a program's document prints at once beside the first.
TEST(RunSlots, PreviewsLeaveARunForPrints) {
  RunSlots slots(2);
  BlockingRunner gs;
  Runner runner = gs.AsRunner();
  std::expected<std::string, std::string> held;
  std::thread first([&] { held = previewWith(runner, slots); });
  gs.WaitStarted(1);
  {
    LogCapture log;
    DocumentLimits limits;
    limits.preview_time_limit = 50ms;
    auto refused = previewWith(runner, slots, limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "1 of 2 Ghostscript runs are busy and the last is kept for prints; waited 0.05 s");
    EXPECT_EQ(gs.Started(), 1) << "the refused preview ran";
  }
  std::expected<void, std::string> printed;
  std::thread print([&] { printed = printWith(runner, slots); });
  gs.WaitStarted(2);
  EXPECT_EQ(slots.Waiting(), 0) << "the print waited for the preview";
  gs.Release(2);
  first.join();
  print.join();
  EXPECT_TRUE(held) << held.error();
  EXPECT_TRUE(printed) << printed.error();

  // With a single run there is no preview of documents at all, and nothing waits for one.
  RunSlots one(1);
  LogCapture log;
  auto none = previewWith(runner, one);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "no preview of documents here: the one Ghostscript run at a time is kept for prints");
  EXPECT_EQ(gs.Started(), 2);
}

// A preview runs within its own, shorter time limit; a print keeps the longer one. The limit
// the run is given is what is left of it (never more), and a stopped run names it.
TEST(RunSlots, PreviewHasItsOwnShorterTimeLimit) {
  LogCapture log;
  RunSlots slots(2);
  LimitRecorder recorder;
  const DocumentLimits defaults;
  EXPECT_EQ(defaults.preview_time_limit, 15s);
  EXPECT_EQ(defaults.time_limit, 60s);
  ASSERT_TRUE(previewWith(recorder.AsRunner(), slots));
  ASSERT_TRUE(printWith(recorder.AsRunner(), slots));
  ASSERT_EQ(recorder.limits.size(), 2u);
  EXPECT_LE(recorder.limits[0], 15s);
  EXPECT_GT(recorder.limits[0], 10s);
  EXPECT_LE(recorder.limits[1], 60s);
  EXPECT_GT(recorder.limits[1], 15s);

  const Runner stopped = [](const RunRequest&,
                            const DataSink&) -> std::expected<RunResult, std::string> {
    RunResult result;
    result.timed_out = true;
    return result;
  };
  EXPECT_EQ(previewWith(stopped, slots).error(),
            "Ghostscript ran longer than 15 s and was stopped");
  EXPECT_EQ(printWith(stopped, slots).error(), "Ghostscript ran longer than 60 s and was stopped");
  // No preview limit: the run is given none, not the print's.
  DocumentLimits unlimited;
  unlimited.preview_time_limit = 0ms;
  ASSERT_TRUE(previewWith(recorder.AsRunner(), slots, unlimited));
  EXPECT_EQ(recorder.limits.back(), 0ms);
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
