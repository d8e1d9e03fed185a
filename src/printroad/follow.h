// Following every recorded job at the spooler to its end: one thread asks the spooler about all
// unfinished jobs at once, records completions, cancellations and failures, and cancels jobs
// whose expiry passed before they completed. Looks that change nothing (jobs held by a stopped
// printer) come less and less often, up to kQuietInterval apart, and at the latest when the
// next job expires; a job sent, or a request waiting, brings the pace back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "printer/spooler.h"

namespace printroad {

class Follower {
 public:
  // Milliseconds since 1970, as the journal counts; the system clock unless a test passes one.
  using Clock = std::function<int64_t()>;

  // Follows the unfinished jobs of `journal` at `spooler` (both must outlive it), looking
  // every `interval`, and more often while someone waits for a job.
  Follower(journal::Journal& journal, printer::Spooler& spooler,
           std::chrono::milliseconds interval = std::chrono::seconds(2), Clock clock = {});
  // Stops the thread, if started.
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Starts the looking thread; jobs left unfinished by an earlier run are settled first.
  void Start();
  // Looks that find nothing changed are spaced out up to this.
  static constexpr std::chrono::milliseconds kQuietInterval{10000};

  // A job was just sent: looks come at the base interval again.
  void Sent();
  // Look now.
  void Poke();
  // Waits until every job of `ids` is in a final state or `deadline` passes; the jobs as they
  // stand then (a missing id is left out). Each waiting request holds a worker thread, so at
  // most kMaxWaiters wait at once; beyond that the jobs are returned as they stand, at once.
  static constexpr int kMaxWaiters = 16;
  std::vector<journal::Job> WaitFor(const std::vector<int64_t>& ids,
                                    std::chrono::steady_clock::time_point deadline);

  // What a look found.
  struct Found {
    bool changed = false;    // a job reached a final state
    int64_t nextExpiry = 0;  // the earliest expiry of a job still open (ms since 1970); 0: none
  };
  // One look: asks the spooler about every unfinished job and records what changed. The
  // thread calls it; tests call it directly.
  Found Look();
  // Records the jobs an earlier run left queued (it stopped before the spooler took them).
  void SettleLeftovers();

 private:
  void run();

  journal::Journal& journal_;
  printer::Spooler& spooler_;
  const std::chrono::milliseconds interval_;
  const Clock clock_;
  int64_t started_ = 0;  // when this run began (ms since 1970)

  std::mutex mu_;
  std::condition_variable wake_;     // the thread: look now
  std::condition_variable changed_;  // waiters: a look is done
  bool poked_ = false;
  bool sent_ = false;
  bool stop_ = false;
  int waiters_ = 0;
  uint64_t looks_ = 0;
  std::thread thread_;
};

}  // namespace printroad
