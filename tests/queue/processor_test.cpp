// The poller: one Get per cycle, "checking queue" after each, non-empty bodies handed on in
// order, failures of the source or the handler survived, stop honoured between cycles.
#include "queue/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>

#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Hands out scripted answers ("!" throws), then "" for ever.
class ScriptedJobs : public queue::Jobs {
 public:
  explicit ScriptedJobs(std::deque<std::string> answers) : answers_(std::move(answers)) {}

  // Called on the processor's thread while a test may be reading Calls, hence the lock. The call
  // is counted before the script is looked at, so empty and throwing answers count too.
  std::string Get() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (answers_.empty()) return "";
    std::string next = answers_.front();
    // Removed before the throw below, so "!" fails one cycle and the next one gets the following
    // answer.
    answers_.pop_front();
    if (next == "!") throw std::runtime_error("source exploded");
    return next;
  }

  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> answers_;
  int calls_ = 0;
};

// A sleeper that records each pause and stops the processor after `cycles` of them.
struct CountingSleeper {
  explicit CountingSleeper(size_t stopAfter) : cycles(stopAfter) {}

  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> pauses;
  // Set after construction, because the processor needs the sleeper first; it must be set before
  // Start, as the first pause may already use it.
  queue::Processor* processor = nullptr;
  size_t cycles;

  queue::Sleeper Make() {
    // The returned function points back to this object, so it has to outlive the processor's run;
    // the tests declare it before the processor.
    return [this](std::chrono::nanoseconds span) {
      std::lock_guard lock(mutex);
      pauses.push_back(span);
      // Runs on the polling thread, inside the pause. Stop therefore only asks for the end; if it
      // waited for the poller, it would be waiting for itself.
      if (pauses.size() >= cycles) processor->Stop();
    };
  }
};

TEST(ProcessorTest, EachCycleLogsCheckingAndHandsOnNonEmptyBodiesInOrder) {
  testsupport::LogCapture log;
  // Four answers and five cycles: the last cycle finds the script used up and gets "". The single
  // blank is there because a body counts as empty only at length zero.
  auto jobs = std::make_shared<ScriptedJobs>(std::deque<std::string>{"first", "", " ", "last"});
  CountingSleeper sleeper(5);
  queue::Processor processor(std::chrono::milliseconds(1500), jobs, sleeper.Make());
  sleeper.processor = &processor;
  std::vector<std::string> handled;
  processor.Start([&](const std::string& body) {
    handled.push_back(body);
    // Logging from the handler puts its line among the processor's own, so the expected list also
    // proves that a body is logged before it is handled.
    logging::Println("handled " + body);
  });
  // Once this returns the polling thread has ended, so handled and the pauses can be read without
  // a lock.
  processor.Join();

  EXPECT_THAT(handled, ElementsAre("first", " ", "last"));
  EXPECT_EQ(jobs->Calls(), 5);
  // The 1500 ms given above, in nanoseconds; a cycle that found nothing pauses just as long.
  EXPECT_THAT(sleeper.pauses, ::testing::Each(std::chrono::nanoseconds(1500000000)));
  // Five cycles, five times "checking queue". The second and the fifth had nothing to hand on and
  // leave only that line.
  EXPECT_THAT(log.Lines(), ElementsAreArray({
                               "checking queue",
                               "Received message: first",
                               "handled first",
                               "checking queue",  //
                               "checking queue",
                               "Received message:  ",
                               "handled  ",  //
                               "checking queue",
                               "Received message: last",
                               "handled last",  //
                               "checking queue",
                           }));
}

// A shop that keeps no labels in its log: a message is logged by its size alone, and still
// handed on whole.
TEST(ProcessorTest, BodiesLoggedBySizeOnlyWhenAsked) {
  testsupport::LogCapture log;
  const std::string body = R"({"label": "XlhBXkZESmFuZSBEb2VeWFo="})";
  auto jobs = std::make_shared<ScriptedJobs>(std::deque<std::string>{body});
  CountingSleeper sleeper(1);
  // The last argument turns off logging of the text. It affects the log alone, so the handler
  // still gets the body unchanged.
  queue::Processor processor(std::chrono::seconds(1), jobs, sleeper.Make(), false);
  sleeper.processor = &processor;
  std::vector<std::string> handled;
  processor.Start([&](const std::string& b) { handled.push_back(b); });
  processor.Join();
  EXPECT_THAT(handled, ElementsAre(body));
  // The size is that of the whole body, braces and quotes included: 37 bytes here.
  EXPECT_THAT(log.Lines(), ElementsAre("checking queue", "Received message: message of " +
                                                             std::to_string(body.size()) +
                                                             " bytes, text not logged"));
}

TEST(ProcessorTest, AThrowingSourceOrHandlerIsLoggedAndPollingGoesOn) {
  testsupport::LogCapture log;
  // One cycle each for a failing source, a failing handler and a good message, which proves that
  // the loop survives both failures.
  auto jobs = std::make_shared<ScriptedJobs>(std::deque<std::string>{"!", "bad", "good"});
  CountingSleeper sleeper(3);
  queue::Processor processor(std::chrono::seconds(1), jobs, sleeper.Make());
  sleeper.processor = &processor;
  std::vector<std::string> handled;
  processor.Start([&](const std::string& body) {
    if (body == "bad") throw std::runtime_error("handler exploded");
    handled.push_back(body);
  });
  processor.Join();

  // The message the handler threw on is not offered to it again; the next cycle asks the source
  // for a new one.
  EXPECT_THAT(handled, ElementsAre("good"));
  EXPECT_EQ(sleeper.pauses.size(), 3u) << "every cycle pauses, failed ones too";
  // A failed Get is logged before that cycle's "checking queue", since that line is written after
  // Get has ended, whether well or badly.
  EXPECT_THAT(log.Lines(), ElementsAre("queue source failed: source exploded", "checking queue",
                                       "checking queue", "Received message: bad",
                                       "queue message handler failed: handler exploded",
                                       "checking queue", "Received message: good"));
}

// A source whose Get blocks until the test lets it answer.
class GatedJobs : public queue::Jobs {
 public:
  std::string Get() override {
    std::unique_lock lock(mutex_);
    ++calls_;
    // Announced before the wait, so a test can tell that the poller is inside Get while it is
    // still blocked there.
    entered_.notify_all();
    // Waiting releases the mutex, so Answer and Calls can get in. The condition also covers an
    // answer queued before Get was called, and waking up for no reason.
    opened_.wait(lock, [&] { return !answers_.empty(); });
    std::string next = answers_.front();
    answers_.pop_front();
    return next;
  }
  void WaitUntilInGet(int calls) {
    std::unique_lock lock(mutex_);
    // Compares with >=, so it returns at once if that call has already begun.
    entered_.wait(lock, [&] { return calls_ >= calls; });
  }
  void Answer(std::string body) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(body));
    opened_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, opened_;
  std::deque<std::string> answers_;
  int calls_ = 0;
};

TEST(ProcessorTest, StopDuringGetLetsThatJobThroughAndAsksNoMore) {
  auto jobs = std::make_shared<GatedJobs>();
  queue::Processor processor(std::chrono::seconds(1), jobs, [](std::chrono::nanoseconds) {});
  std::vector<std::string> handled;
  processor.Start([&](const std::string& body) { handled.push_back(body); });
  // Without this wait Stop could come before the first Get, and the poller might end without
  // having asked for a job.
  jobs->WaitUntilInGet(1);
  // Must return while Get is still blocked, because the answer that releases Get is given only on
  // the next line.
  processor.Stop();
  jobs->Answer("in flight");
  processor.Join();

  EXPECT_THAT(handled, ElementsAre("in flight"));
  // Stays at 1: after the job in flight was handled, the stop was seen before another Get.
  EXPECT_EQ(jobs->Calls(), 1);
}

TEST(ProcessorTest, ASlowHandlerDelaysOnlyItsOwnPoller) {
  auto slowJobs = std::make_shared<ScriptedJobs>(std::deque<std::string>{"slow"});
  auto fastJobs = std::make_shared<ScriptedJobs>(std::deque<std::string>{});
  // Ignores the interval of one second, so 50 cycles take very little time; yielding lets the
  // other threads run.
  auto noPause = [](std::chrono::nanoseconds) { std::this_thread::yield(); };
  queue::Processor slow(std::chrono::seconds(1), slowJobs, noPause);
  queue::Processor fast(std::chrono::seconds(1), fastJobs, noPause);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler blocks until the promise is kept. A shared_future is used because the handler is
  // stored as a copyable function and a plain future cannot be copied.
  slow.Start([released](const std::string&) { released.wait(); });
  fast.Start([](const std::string&) {});

  // While the slow poller sits in its handler, the other keeps cycling. (The slow one may not
  // have taken its message yet when the fast one has made its 50 calls: wait for both.)
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((fastJobs->Calls() < 50 || slowJobs->Calls() < 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(fastJobs->Calls(), 50);
  // The slow poller is still in its handler and so has not come back for a second job.
  EXPECT_EQ(slowJobs->Calls(), 1);

  // Must come before slow.Join(), which would otherwise wait for ever on a handler that never
  // returns. Further polling after this does no harm, since the counts are already checked.
  release.set_value();
  slow.Stop();
  fast.Stop();
  slow.Join();
  fast.Join();
}

TEST(ProcessorTest, StartWhileRunningIsRefused) {
  auto jobs = std::make_shared<ScriptedJobs>(std::deque<std::string>{});
  queue::Processor processor(std::chrono::seconds(1), jobs, [](std::chrono::nanoseconds) {});
  processor.Start([](const std::string&) {});
  // The refused call leaves the first run going, so the processor still has to be stopped and
  // joined below.
  EXPECT_THROW(processor.Start([](const std::string&) {}), std::logic_error);
  processor.Stop();
  processor.Join();
}

}  // namespace
