// A bounded pool of threads that run jobs in the order they were posted.
#include "http/workers.h"

#include <algorithm>

namespace http {

Workers::Workers(int minThreads, int maxThreads, std::chrono::milliseconds idle)
    : min_(std::max(0, minThreads)), max_(std::max(1, maxThreads)), idle_(idle) {}

Workers::~Workers() {
  std::map<std::thread::id, std::thread> all;
  {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
    all.swap(all_);
  }
  for (auto& [id, thread] : all) thread.join();
}

std::vector<std::thread> Workers::takeEnded() {
  std::vector<std::thread> ended;
  for (std::thread::id id : ended_ids_) {
    auto it = all_.find(id);
    if (it == all_.end()) continue;
    ended.push_back(std::move(it->second));
    all_.erase(it);
  }
  ended_ids_.clear();
  return ended;
}

void Workers::Post(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended = takeEnded();
    jobs_.push_back(std::move(job));
    if (idleThreads_ >= static_cast<int>(jobs_.size()) || threads_ >= max_) {
      cv_.notify_one();
    } else {
      ++threads_;
      std::thread thread([this] { run(); });
      const std::thread::id id = thread.get_id();
      all_.emplace(id, std::move(thread));
    }
  }
  // Threads that ended for idleness are joined here, outside the lock (they hold none).
  for (std::thread& thread : ended) thread.join();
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
  ended_ids_.push_back(std::this_thread::get_id());
  // Notified under the lock: the pool may be destroyed as soon as the count reads zero.
  ended_.notify_all();
}

}  // namespace http
