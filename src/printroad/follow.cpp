// The follower's looks: the journal's unfinished jobs against the spooler's answer.
#include "printroad/follow.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include "logging/logger.h"

namespace printroad {
namespace {

// While someone waits for a job, the spooler is asked this often.
constexpr auto kWaitingInterval = std::chrono::milliseconds(200);

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The spooler's job id a record carries; 0 when none.
uint32_t spoolerId(const journal::Job& job) {
  // The whole text must be a decimal number that fits 32 bits; an empty text, "12x" or an overflow
  // counts as no id.
  uint32_t id = 0;
  const std::string& text = job.spoolerJob;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size() ? id : 0;
}

// Why the spooler gave a job up, in its own words where it has them.
std::string abortReason(const printer::JobStatus& status) {
  if (!status.message.empty()) return status.message;
  std::string reasons;
  for (const auto& r : status.reasons) reasons += (reasons.empty() ? "" : ", ") + r;
  return reasons.empty() ? "the spooler aborted the job"
                         : "the spooler aborted the job: " + reasons;
}

}  // namespace

// `started_` is read once from the same clock that expiries are compared with; SettleLeftovers
// uses it to tell an earlier run's jobs from this one's.
Follower::Follower(journal::Journal& journal, printer::Spooler& spooler,
                   std::chrono::milliseconds interval, Clock clock)
    : journal_(journal),
      spooler_(spooler),
      interval_(interval),
      clock_(clock ? std::move(clock) : Clock(systemNow)),
      started_(clock_()) {}

Follower::~Follower() {
  {
    // Set under the lock, so run() cannot check the flag, miss the change and then sleep through
    // the notification. A look in progress is finished before the join returns.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Follower::Start() {
  SettleLeftovers();
  thread_ = std::thread([this] { run(); });
}

// Unlike Poke, this asks for no immediate look: run() only brings the next one forward to within
// the base interval.
void Follower::Sent() {
  {
    std::lock_guard lock(mu_);
    sent_ = true;
  }
  wake_.notify_one();
}

void Follower::Poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  wake_.notify_one();
}

// Holds `mu_` except while looking or sleeping; the flags, `waiters_` and `looks_` are touched
// only under it.
void Follower::run() {
  using Steady = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  std::chrono::milliseconds quiet = interval_;  // the pace while looks change nothing
  Steady::time_point nextLook = Steady::now() + interval_;
  Steady::time_point nextExpiry = Steady::time_point::max();
  while (!stop_) {
    Steady::time_point until = std::min(nextLook, nextExpiry);
    if (waiters_ > 0)
      until = std::min(until, Steady::now() + std::min(kWaitingInterval, interval_));
    wake_.wait_until(lock, until, [this] { return stop_ || poked_ || sent_; });
    if (stop_) break;
    if (sent_) {
      // A new job is looked at within the base interval, however quiet it was; sends that
      // keep coming do not put the look off.
      sent_ = false;
      quiet = interval_;
      nextLook = std::min(nextLook, Steady::now() + interval_);
    }
    // A wake caused by Sent alone goes round again to work out `until` from the new `nextLook`;
    // only a poke or a due time leads to a look.
    if (!poked_ && Steady::now() < until) continue;
    // Cleared before unlocking, so a poke that arrives during the look causes another one straight
    // after it.
    poked_ = false;
    // The spooler may answer slowly; without the lock held, Sent, Poke and WaitFor are not blocked
    // meanwhile.
    lock.unlock();
    // If Look throws, this stays at its defaults and counts as a look that changed nothing, so the
    // thread lives on and the pace slows.
    Found found;
    try {
      found = Look();
    } catch (const std::exception& e) {
      logging::Printf("Job follower: {}", e.what());
    }
    // Each look without a change doubles the pace up to kQuietInterval: from an interval of 1 s,
    // the next waits are 2 s and 4 s if the cap allows. An interval longer than the cap is kept as
    // it is.
    quiet = found.changed
                ? interval_
                : std::min(std::max(quiet * 2, interval_), std::max(kQuietInterval, interval_));
    lock.lock();
    nextLook = Steady::now() + quiet;
    // Turns an expiry on the journal's clock into a distance on the steady clock: expiry 5000 at
    // clock 3000 gives a look in 2001 ms. The extra millisecond puts the look past the expiry
    // rather than just before it.
    nextExpiry = found.nextExpiry == 0
                     ? Steady::time_point::max()
                     : Steady::now() + std::chrono::milliseconds(
                                           std::max<int64_t>(found.nextExpiry - clock_(), 0) + 1);
    ++looks_;
    changed_.notify_all();
  }
}

// Only queued jobs are settled here, since nobody is left to send them. Jobs already sent are left
// to Look, which can still ask the spooler about them.
void Follower::SettleLeftovers() {
  for (const journal::Job& job : journal_.Unfinished()) {
    if (job.state == journal::State::kQueued && job.created < started_) {
      journal_.Update(job.id, journal::State::kFailed, "the server stopped", "",
                      "the server stopped before the spooler took the label; it may not have "
                      "printed");
    }
  }
}

Follower::Found Follower::Look() {
  Found found;
  // `byId` points into this vector, so it must stay unchanged until the look ends.
  const std::vector<journal::Job> open = journal_.Unfinished();
  if (open.empty()) return found;
  std::vector<printer::JobRef> refs;
  std::map<uint32_t, const journal::Job*> byId;
  for (const journal::Job& job : open) {
    if (job.state != journal::State::kSent) continue;
    const uint32_t id = spoolerId(job);
    if (id == 0) continue;
    refs.push_back({job.printer, id});
    byId[id] = &job;
  }
  std::map<int64_t, bool> settled;  // by record id
  if (!refs.empty()) {
    auto states = spooler_.ReadJobs(refs);
    if (!states) {
      // Asked again at the next look; the jobs stay as they are meanwhile.
      static std::once_flag logged;
      std::call_once(logged, [&] {
        logging::Printf("Unable to follow print jobs: {}", states.error().message);
      });
    } else {
      for (const printer::JobStatus& status : *states) {
        const auto it = byId.find(status.job.id);
        if (it == byId.end()) continue;
        const journal::Job& job = *it->second;
        switch (status.state) {
          case printer::JobStatus::State::Completed:
            // The key alone marks the job as dealt with, even when Update returns false; the value
            // only says whether the record changed.
            settled[job.id] = journal_.Update(
                job.id, journal::State::kCompleted,
                status.reasons.empty() ? "printed" : "printed (" + status.reasons.front() + ")");
            break;
          case printer::JobStatus::State::Canceled:
            settled[job.id] =
                journal_.Update(job.id, journal::State::kCanceled, "canceled in the spooler");
            break;
          case printer::JobStatus::State::Aborted:
            settled[job.id] = journal_.Update(job.id, journal::State::kFailed, "aborted", "",
                                              abortReason(status));
            break;
          default:
            break;  // still on its way
        }
      }
    }
  }
  // What has not completed by its expiry is canceled, so a printer back from an outage prints
  // nothing stale.
  const int64_t now = clock_();
  // Runs after the spooler's answers are recorded, so a job just found completed is not canceled
  // as expired. A job expires at the very millisecond of `expiresAt`, not one later.
  for (const journal::Job& job : open) {
    if (job.expiresAt == 0 || now < job.expiresAt || settled.contains(job.id)) continue;
    if (const uint32_t id = spoolerId(job); id != 0) {
      // Cancel first, record second: were the order reversed, a failed cancel would leave a
      // finished record and the job would not be tried again.
      if (auto canceled = spooler_.CancelJob({job.printer, id}); !canceled) {
        logging::Printf("Unable to cancel expired job {} on {}: {}", id, job.printer,
                        canceled.error().message);
        continue;  // tried again at the next look
      }
    } else if (job.state == journal::State::kQueued) {
      continue;  // being sent right now: its record is settled once it is
    }
    journal_.Update(job.id, journal::State::kExpired, "not completed by its expiry", "",
                    "not completed by its expiry; canceled in the spooler");
    settled[job.id] = true;
  }
  // One changed record is enough to bring run() back to its base interval.
  for (const auto& [id, changed] : settled) found.changed = found.changed || changed;
  for (const journal::Job& job : open) {
    if (job.expiresAt == 0 || settled.contains(job.id)) continue;
    if (found.nextExpiry == 0 || job.expiresAt < found.nextExpiry) found.nextExpiry = job.expiresAt;
  }
  return found;
}

// Returns the records in the order of `ids`, leaving out ids the journal does not know, so the
// result can be shorter. With no known id there is nothing to wait for and it returns at once.
std::vector<journal::Job> Follower::WaitFor(const std::vector<int64_t>& ids,
                                            std::chrono::steady_clock::time_point deadline) {
  auto current = [&] {
    std::vector<journal::Job> jobs;
    for (int64_t id : ids) {
      if (auto job = journal_.Get(id)) jobs.push_back(std::move(*job));
    }
    return jobs;
  };
  auto allFinal = [](const std::vector<journal::Job>& jobs) {
    return std::all_of(jobs.begin(), jobs.end(),
                       [](const journal::Job& j) { return journal::Final(j.state); });
  };
  std::vector<journal::Job> jobs = current();
  if (allFinal(jobs)) return jobs;
  std::unique_lock lock(mu_);
  // Over the limit the caller gets the present state without waiting, rather than an error.
  if (waiters_ >= kMaxWaiters) return jobs;
  ++waiters_;
  // Asks for a look now; from then on `waiters_` keeps run() at the faster pace.
  poked_ = true;
  wake_.notify_one();
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    // Waiting for the count to move on means that only a finished look, a stop or the deadline
    // ends the wait, not a spurious wake.
    const uint64_t seen = looks_;
    changed_.wait_until(lock, deadline, [&] { return stop_ || looks_ != seen; });
    // The journal is read without `mu_`, so that run() can go on meanwhile.
    lock.unlock();
    jobs = current();
    lock.lock();
    if (allFinal(jobs)) break;
  }
  --waiters_;
  return jobs;
}

}  // namespace printroad
