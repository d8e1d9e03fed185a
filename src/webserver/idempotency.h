// Idempotency keys of print requests: a request repeated with the same key within a day is not
// printed again but answered with the first one's outcome. A key belongs to the origin that sent
// it, so one site's key never answers or holds up another's. Kept in a file beside config.json.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace journal {
class Journal;
}

namespace webserver {

// The name of the store's file in the executable's folder.
inline constexpr std::string_view kIdempotencyFile = "idempotency-keys.jsonl";

// A key as callers send it: 1 to 128 visible ASCII characters (no blanks or control bytes), so
// a key stays one short line in the file and in the log.
inline constexpr std::size_t kMaxIdempotencyKey = 128;
bool ValidIdempotencyKey(std::string_view key);

// What a finished request left under its key.
struct RememberedOutcome {
  int64_t at = 0;    // when it finished, seconds since 1970 (UTC)
  int status = 200;  // the status of its JSON reply
  std::string body;  // its JSON reply: an object, without the "repeated" member
};

// How many keys the store keeps and for how long.
struct IdempotencyLimits {
  // A workstation prints some hundreds to a few thousand labels a day, one key per request
  // at most: 10,000 keys hold a busy day's posts. Each costs a key and its outcome (a few
  // hundred bytes per label), so memory and file stay within a few MiB.
  std::size_t max_keys = 10000;
  // All outcomes together; a post of many labels has a long outcome.
  std::size_t max_bytes = std::size_t{16} << 20;
  std::chrono::seconds keep{24 * 60 * 60};
  // A request whose key is still being printed by an earlier one waits for that outcome, but
  // each waiter holds a connection thread: at most this many wait at once, each at most this
  // long. A retry normally comes after its first try has finished; a label takes well under a
  // second to reach the spooler, so a few seconds cover a slow one. Beyond either bound the
  // request is told at once that the key is still being printed.
  std::size_t max_waiters = 8;
  std::chrono::milliseconds max_wait{5000};
  // How far in the future a time read back from the file may lie (clocks are set a little
  // differently over a restart); a later one was not written by this server.
  std::chrono::seconds clock_slack{10 * 60};
};

// Where a store keeps its finished keys across restarts, instead of its own file.
class KeyTable {
 public:
  virtual ~KeyTable() = default;
  // Every stored key (slot and outcome), oldest first.
  virtual std::vector<std::pair<std::string, RememberedOutcome>> Load() = 0;
  virtual void Save(const std::string& slot, const RememberedOutcome& outcome) = 0;
  // Drops keys finished before `before` (seconds since 1970) and all but the newest `keep`.
  virtual void Forget(int64_t before, std::size_t keep) = 0;
};

// The key table of the job journal (which must outlive it).
std::unique_ptr<KeyTable> JournalKeys(journal::Journal& journal);

// The keys of the last 24 hours, bounded in number and size (the oldest go first). Thread-safe.
//
// A key is looked up under the origin that sent it (the request's Origin, "" for clients that
// send none) and its route ("/ order-7", "/packlist order-7").
//
// Each finished key is appended to the file as one JSON line ({"key","origin","at","status",
// "body"}; "origin" only when not empty, so a line without one is a key of no origin); the file
// is rewritten whole (a new file renamed over the old one) when it holds twice the live keys,
// and read back at start, where a line cut by a crash, an expired key and anything unreadable
// or out of range (a time before 1970 or in the future, a status outside 200..599, a body that
// is not a JSON object) are skipped. File failures are logged: the keys then live in memory
// only.
class IdempotencyStore {
 public:
  using Limits = IdempotencyLimits;
  // Seconds since 1970 (UTC); the system clock unless a test passes its own.
  using Clock = std::function<int64_t()>;

  // `file` empty: memory only. Reads the file when there is one.
  explicit IdempotencyStore(std::filesystem::path file, Limits limits = {}, Clock clock = {});
  // Keeps the keys in `table` (the job journal's), reading them back from it; what is there
  // is checked as the file's lines are.
  explicit IdempotencyStore(std::unique_ptr<KeyTable> table, Limits limits = {}, Clock clock = {});

  // Moves the live keys of an older store's `file` into `table` and removes the file; the
  // number of keys moved. A file that cannot be read is left where it is (logged).
  static std::size_t TakeOver(const std::filesystem::path& file, KeyTable& table,
                              Limits limits = {}, Clock clock = {});
  IdempotencyStore(const IdempotencyStore&) = delete;
  IdempotencyStore& operator=(const IdempotencyStore&) = delete;

  // A request's hold on its key, from Begin until Finish or Release (the destructor releases a
  // key neither finished nor released, so a failing handler never blocks its key).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

    // The outcome of the earlier request with this key: this request must not print.
    const std::optional<RememberedOutcome>& Earlier() const { return earlier_; }
    // An earlier request with this key was still printing when this one gave up waiting (or
    // found too many waiting already): this request must not print, nor has it an outcome.
    bool StillPrinting() const { return stillPrinting_; }
    // Remembers this request's outcome under the key (this request printed).
    void Finish(int status, std::string body);
    // Forgets the key: nothing was printed, a retry may print.
    void Release();
    // True while this ticket holds a key it must finish or release.
    bool Holds() const { return store_ != nullptr; }

   private:
    friend class IdempotencyStore;
    IdempotencyStore* store_ = nullptr;  // set while this ticket holds the key
    std::string slot_;
    std::optional<RememberedOutcome> earlier_;
    bool stillPrinting_ = false;
  };

  // Takes `key` of `origin` for a request. When an earlier request finished with it, the ticket
  // carries that outcome; when one is still printing, waits until it finished (or released the
  // key), within Limits::max_wait and Limits::max_waiters, else the ticket says StillPrinting.
  Ticket Begin(std::string_view origin, std::string_view key);

  // The finished outcome under `key` of `origin`, if any; does not wait.
  std::optional<RememberedOutcome> Find(std::string_view origin, std::string_view key) const;

  std::size_t Size() const;
  // Requests waiting in Begin for a key that is still being printed.
  std::size_t Waiting() const;

 private:
  struct Entry {
    bool pending = true;
    RememberedOutcome outcome;
    uint64_t seq = 0;  // position in order_ (0 while pending)
  };

  // The table's key of (origin, key): the origin's length in front, so no two pairs meet.
  static std::string slotOf(std::string_view origin, std::string_view key);
  // The origin and the key a slot was made of.
  static std::pair<std::string_view, std::string_view> splitSlot(std::string_view slot);

  void finish(const std::string& slot, RememberedOutcome outcome);
  void release(const std::string& slot);
  bool expired(const RememberedOutcome& outcome, int64_t now) const;
  // Drops the oldest finished keys beyond the limits; mu_ held.
  void evict();
  // Forgets one key; mu_ held.
  void drop(std::unordered_map<std::string, Entry>::iterator it);
  // Adds a finished outcome read from the file or just made; mu_ held.
  void insert(const std::string& slot, RememberedOutcome outcome);
  void load();
  // One line of the file as read back: the slot and its outcome, or nullopt when the line is
  // not one this store wrote (unreadable, of the wrong types, out of range).
  std::optional<std::pair<std::string, RememberedOutcome>> parseLine(std::string_view text,
                                                                     int64_t now) const;
  // The live keys as the file's text; mu_ held.
  std::string snapshot() const;
  static std::string line(std::string_view slot, const RememberedOutcome& outcome);

  // Whether `outcome`, read back from a file or a table, is one this server could have written.
  bool plausible(const RememberedOutcome& outcome, int64_t now) const;
  void loadTable();

  const std::filesystem::path file_;
  const std::unique_ptr<KeyTable> table_;
  const Limits limits_;
  const Clock clock_;
  std::size_t saved_ = 0;  // keys saved to the table since it was last trimmed

  // Held while the file changes; taken before mu_ so the file's order is the map's.
  std::mutex fileMu_;
  std::size_t fileLines_ = 0;

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::unordered_map<std::string, Entry> entries_;  // by slotOf(origin, key)
  // Finished keys, oldest first; a key dropped early stays until it reaches the front.
  std::deque<std::pair<std::string, uint64_t>> order_;
  uint64_t nextSeq_ = 1;
  std::size_t live_ = 0;     // finished keys in entries_
  std::size_t bytes_ = 0;    // their keys and outcomes
  std::size_t waiters_ = 0;  // requests waiting in Begin
};

}  // namespace webserver
