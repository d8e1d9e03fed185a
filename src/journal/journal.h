// The job journal: one record per label from its post to its end at the printer (source,
// printer, road, spooler job, state and its history, the bytes sent), kept in an SQLite file
// beside config.json. Recording never stops printing: a damaged file is moved aside and a new
// one begun, a full disk loses records, not labels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

// Where a job stands. queued: recorded, not yet with the spooler; sent: the spooler holds it;
// then one of the final states.
enum class State : uint8_t { kQueued, kSent, kCompleted, kFailed, kCanceled, kExpired };

// "queued", "sent", "completed", "failed", "canceled", "expired".
std::string_view StateName(State state);
// The state named `name` (as StateName gives it), or nullopt.
std::optional<State> StateNamed(std::string_view name);
// True for completed, failed, canceled and expired: nothing changes a job after them.
bool Final(State state);

// A label about to be printed.
struct NewJob {
  std::string source;     // "post", "packlist", "queue", "heartbeat", "page" or "reprint"
  std::string detail;     // the route, the queue's name, ...
  int64_t reprintOf = 0;  // the record a reprint repeats; 0: none
  std::string origin;     // the requesting site (Origin header), where there is one
  std::string printer;
  std::string road;  // "raw", "image" or "document"
  std::string idempotencyKey;
  std::string_view content;  // the bytes sent to the printer (empty: not kept)
  uint64_t size = 0;         // their count, where they are not all in `content`
  int64_t expiresAt = 0;     // ms since 1970 when it must have completed; 0: never
};

// One change of state.
struct Event {
  int64_t at = 0;  // ms since 1970
  State state = State::kQueued;
  std::string note;
};

struct Job {
  int64_t id = 0;
  int64_t created = 0;  // ms since 1970
  int64_t updated = 0;
  std::string source;
  std::string detail;
  int64_t reprintOf = 0;
  std::string origin;
  std::string printer;
  std::string road;
  uint64_t size = 0;
  std::string idempotencyKey;
  std::string spoolerJob;  // the spooler's id of the job; empty before it took it
  State state = State::kQueued;
  std::string error;
  int64_t expiresAt = 0;
  bool hasContent = false;     // the bytes are still kept
  std::string contentNote;     // why the bytes were not kept, when that was decided at once
  std::vector<Event> history;  // oldest first; filled by Get only
};

// An idempotency key's finished outcome, as the print endpoints keep it.
struct StoredKey {
  std::string slot;  // the key under its origin and route, as the endpoints name it
  int64_t at = 0;    // seconds since 1970
  int status = 0;
  std::string body;
};

// Which jobs List returns, newest first.
struct Filter {
  std::optional<State> state;
  std::string printer;                // empty: any
  std::string source;                 // empty: any
  std::optional<std::string> origin;  // only jobs this site created
  int64_t since = 0;                  // created at or after (ms since 1970); 0: any
  int64_t until = 0;                  // created before; 0: any
  int64_t before = 0;  // id below this (the next page after a page ending at it); 0: newest
  int limit = 50;      // at most this many (1..500)
};

// How long what is kept. 0 for a limit keeps none of it (for content) or means no limit by
// that measure (records need one of the two). The content limit holds at every write: the
// oldest kept bytes go to make room for a new label's, and a label larger than the whole limit
// keeps none (its record's contentNote says so). Age and the record limits apply at each prune.
struct Retention {
  int64_t contentHours = 72;                    // the bytes of a label, for reprint and preview
  uint64_t contentBytes = uint64_t{256} << 20;  // all labels' bytes together
  int64_t recordDays = 90;
  uint64_t records = 100000;
};

class Journal {
 public:
  // Milliseconds since 1970; the system clock unless a test passes its own.
  using Clock = std::function<int64_t()>;

  // Opens (or begins) the journal at `file`, owner-only, in WAL mode. A file that is not a
  // journal or is damaged is moved aside as FILE.damaged-<ms> and a new one begun; when no
  // file can be used at all, the journal lives in memory until the server stops. Each of these
  // is logged. `file` empty: memory only.
  static std::unique_ptr<Journal> Open(const std::filesystem::path& file, Retention retention = {},
                                       Clock clock = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Records a label as queued, with its bytes as the content limit allows; its id, or 0 when
  // it could not be recorded (logged).
  [[nodiscard]] int64_t Add(const NewJob& job);
  // Moves job `id` to `state` with a note for its history (and the spooler's job id or the
  // error where given). A job in a final state stays as it is: false then, or when there is
  // no such job or the change could not be recorded.
  bool Update(int64_t id, State state, std::string_view note, std::string_view spoolerJob = {},
              std::string_view error = {});

  std::optional<Job> Get(int64_t id);
  std::vector<Job> List(const Filter& filter);
  // The bytes sent for job `id` while they are kept.
  std::optional<std::string> Content(int64_t id);
  // Jobs not yet in a final state that can still be followed, oldest first: queued ones, and
  // sent ones with a spooler job id or an expiry (a document the spooler gave no id for stays
  // sent: nothing can tell its end).
  std::vector<Job> Unfinished();

  // Idempotency keys: SaveKey records (or replaces) a key's outcome; Keys gives them oldest
  // first; ForgetKeys drops those finished before `before` (seconds since 1970) and all but the
  // newest `keep`. False / empty when the journal cannot be written or read (logged).
  bool SaveKey(const StoredKey& key);
  std::vector<StoredKey> Keys();
  void ForgetKeys(int64_t before, size_t keep);

  // Applies the retention limits now (Add does every so often), gives free pages back where
  // the file allows it, and empties the WAL.
  void Prune();

  // The file in use; empty when the journal lives in memory.
  std::filesystem::path File() const;

 private:
  struct Impl;
  explicit Journal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace journal
