// The cap on Ghostscript runs at once.
#include "ghostscript/run_slots.h"

#include <thread>

namespace ghostscript {

std::optional<RunSlots::Slot> RunSlots::Acquire(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (in_use_ < capacity_) {
    ++in_use_;
    return Slot(this, false);
  }
  ++waiting_;
  auto has_room = [this] { return in_use_ < capacity_; };
  bool free = true;
  if (deadline == Clock::time_point::max()) {
    freed_.wait(lock, has_room);  // no deadline: a time that far out could overflow
  } else {
    free = freed_.wait_until(lock, deadline, has_room);
  }
  --waiting_;
  if (!free) return std::nullopt;
  ++in_use_;
  return Slot(this, true);
}

int RunSlots::InUse() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

int RunSlots::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void RunSlots::release() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  freed_.notify_one();
}

int DefaultConcurrentRuns() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

RunSlots& SystemRunSlots() {
  static RunSlots slots(DefaultConcurrentRuns());
  return slots;
}

}  // namespace ghostscript
