// A bounded pool of threads that run jobs in the order they were posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

// Starts threads as jobs wait, up to `maxThreads`; a thread beyond `minThreads` that found no
// job for `idle` ends. Jobs wait in a queue when every thread is busy (the queue is bounded by
// whoever posts: the event loop posts at most one request per connection).
class Workers {
 public:
  Workers(int minThreads, int maxThreads, std::chrono::milliseconds idle);
  // Waits for the jobs posted so far to finish and for every thread to end.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Post(std::function<void()> job);

 private:
  void run();
  // Takes the threads that have ended for idleness out of `all_`, to be joined.
  std::vector<std::thread> takeEnded();

  const int min_;
  const int max_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;  // running threads
  int idleThreads_ = 0;
  bool stop_ = false;
  std::condition_variable ended_;
  // Every thread is joined, never detached: what a thread leaves to be cleaned up at its exit
  // (libraries' per-thread state) is gone before the pool is.
  std::map<std::thread::id, std::thread> all_;
  std::vector<std::thread::id> ended_ids_;
};

}  // namespace http
