// A bounded pool of threads that run jobs in the order they were posted.
#include "webserver/workers.h"

#include <algorithm>

namespace webserver {

Workers::Workers(int minThreads, int maxThreads, std::chrono::milliseconds idle)
    : min_(std::max(0, minThreads)), max_(std::max(1, maxThreads)), idle_(idle) {}

Workers::~Workers() {
  std::unique_lock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

void Workers::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (idleThreads_ >= static_cast<int>(jobs_.size()) || threads_ >= max_) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  // Detached: the destructor waits for the count to reach zero instead of joining, so a
  // thread that ends for idleness needs no one to join it.
  std::thread([this] { run(); }).detach();
}

void Workers::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the thread counts as free
      lock.lock();
      continue;
    }
    if (stop_) break;
    ++idleThreads_;
    const bool woken = cv_.wait_for(lock, idle_, [this] { return stop_ || !jobs_.empty(); });
    --idleThreads_;
    if (!woken && threads_ > min_) break;
  }
  --threads_;
  // Notified under the lock: the pool may be destroyed as soon as the count reads zero.
  ended_.notify_all();
}

}  // namespace webserver
