// A cap on the Ghostscript runs at once: a counting semaphore whose waits end at a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace ghostscript {

// At most Capacity() holders at once; the others wait for a slot until their deadline. One
// object is shared by every document print and preview of a process (or of a test, which makes
// its own).
//
// Previews come from anyone who can post a form, prints from the programs that need their
// labels: a preview never takes the last free slot, so however many previews any site posts,
// a print finds a slot as soon as no other print holds it. A preview waits (within its own
// deadline) until it would leave a slot free; with a single slot there is never room for one,
// and a preview is refused at once.
class RunSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // What a slot is for.
  enum class Use {
    kPrint,    // takes any free slot
    kPreview,  // takes a slot only while another one stays free
  };

  // A held slot, given back when it is destroyed: also when the run failed or threw.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_), waited_(other.waited_) {
      other.owner_ = nullptr;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->release();
    }
    // Whether the holder had to wait for this slot (all were taken when it asked).
    bool Waited() const { return waited_; }

   private:
    friend class RunSlots;
    Slot(RunSlots* owner, bool waited) : owner_(owner), waited_(waited) {}
    RunSlots* owner_;
    bool waited_;
  };

  // `capacity` below 1 counts as 1.
  explicit RunSlots(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // A slot for `use`, waiting for one to come free until `deadline` at most
  // (time_point::max(): for as long as it takes); nullopt when none did, and at once for a
  // preview when Capacity() is 1.
  [[nodiscard]] std::optional<Slot> Acquire(Clock::time_point deadline, Use use = Use::kPrint);

  int Capacity() const { return capacity_; }
  // Slots held now.
  int InUse() const;
  // Callers waiting in Acquire now.
  int Waiting() const;

 private:
  void release();
  // Whether a holder for `use` may take a slot now (the mutex held).
  bool hasRoom(Use use) const;

  const int capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int in_use_ = 0;
  int waiting_ = 0;
};

// As many runs as the machine has cores (at least one): each run keeps a core busy, and more
// at once would only make every document slower while multiplying the memory they take.
int DefaultConcurrentRuns();

// The slots of this process, DefaultConcurrentRuns() of them, for prints given none of their own.
RunSlots& SystemRunSlots();

}  // namespace ghostscript
