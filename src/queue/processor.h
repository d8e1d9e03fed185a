// The queue poller: one background task per job source that hands each job to a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "queue/jobs.h"

namespace queue {

// Pauses the calling task for the given span; the poller's only clock.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// The sleeper of the real program (std::this_thread::sleep_for).
Sleeper RealSleeper();

// Polls one source: Get, log "checking queue", hand a non-empty body to the callback (logged
// first as "Received message: <body>", or with `logBodies` false, for a shop that keeps no
// labels in its log, as its size only) in the same task, pause for `interval`, again. One job
// at a time, in the order Get returned them. An exception escaping Get or the callback is
// logged and the loop goes on with the pause.
class Processor {
 public:
  using Callback = std::function<void(const std::string& body)>;

  Processor(std::chrono::nanoseconds interval, std::shared_ptr<Jobs> jobs,
            Sleeper sleeper = RealSleeper(), bool logBodies = true);
  // Asks the task to stop and lets it end by itself; it does not wait for it.
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Clears the stop flag and starts the poll loop in a new task; returns at once. A processor
  // runs one task at a time: calling Start while one runs is a programming error (throws
  // std::logic_error).
  void Start(Callback callback);

  // Sets the stop flag: the task ends at the start of its next cycle, after the Get, callback
  // and pause in progress. Returns at once.
  void Stop();

  // Waits until the task started by Start has ended (after Stop). For tests and orderly
  // teardown; the server's pollers are never stopped.
  void Join();

  std::chrono::nanoseconds Interval() const { return interval_; }
  const std::shared_ptr<Jobs>& JobSource() const { return jobs_; }

 private:
  struct Loop;

  std::chrono::nanoseconds interval_;
  std::shared_ptr<Jobs> jobs_;
  Sleeper sleeper_;
  bool logBodies_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread task_;
};

}  // namespace queue
