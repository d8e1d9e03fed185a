// The cap on Ghostscript runs at once.
#include "ghostscript/run_slots.h"

#include <thread>

namespace ghostscript {

bool RunSlots::hasRoom(Use use) const {
  // A preview leaves one slot free for the next print.
  const int room = use == Use::kPreview ? capacity_ - 1 : capacity_;
  return in_use_ < room;
}

std::optional<RunSlots::Slot> RunSlots::Acquire(Clock::time_point deadline, Use use) {
  std::unique_lock lock(mutex_);
  if (hasRoom(use)) {
    ++in_use_;
    return Slot(this, false);
  }
  // With one slot a preview would wait for room that never comes.
  if (use == Use::kPreview && capacity_ < 2) return std::nullopt;
  ++waiting_;
  auto has_room = [this, use] { return hasRoom(use); };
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
  // Every waiter looks: the one woken alone might be a preview that may not take the slot
  // while a print waits behind it.
  freed_.notify_all();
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
