// Idempotency keys of print requests: a request repeated with the same key within a day is not
// printed again but answered with the first one's outcome. Kept in a file beside config.json.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
};

// The keys of the last 24 hours, bounded in number and size (the oldest go first). Thread-safe.
//
// Each finished key is appended to the file as one JSON line; the file is rewritten whole (a
// new file renamed over the old one) when it holds twice the live keys, and read back at start,
// where a line cut by a crash, an expired key and anything unreadable are skipped. File
// failures are logged: the keys then live in memory only.
class IdempotencyStore {
 public:
  using Limits = IdempotencyLimits;
  // Seconds since 1970 (UTC); the system clock unless a test passes its own.
  using Clock = std::function<int64_t()>;

  // `file` empty: memory only. Reads the file when there is one.
  explicit IdempotencyStore(std::filesystem::path file, Limits limits = {}, Clock clock = {});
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
    // Remembers this request's outcome under the key (this request printed).
    void Finish(int status, std::string body);
    // Forgets the key: nothing was printed, a retry may print.
    void Release();
    // True while this ticket holds a key it must finish or release.
    bool Holds() const { return store_ != nullptr; }

   private:
    friend class IdempotencyStore;
    IdempotencyStore* store_ = nullptr;  // set while this ticket holds the key
    std::string key_;
    std::optional<RememberedOutcome> earlier_;
  };

  // Takes `key` for a request. When an earlier request finished with it, the ticket carries
  // that outcome; when one is still printing, waits until it finished (or released the key).
  Ticket Begin(const std::string& key);

  // The finished outcome under `key`, if any; does not wait.
  std::optional<RememberedOutcome> Find(const std::string& key) const;

  std::size_t Size() const;

 private:
  struct Entry {
    bool pending = true;
    RememberedOutcome outcome;
    uint64_t seq = 0;  // position in order_ (0 while pending)
  };

  void finish(const std::string& key, RememberedOutcome outcome);
  void release(const std::string& key);
  bool expired(const RememberedOutcome& outcome, int64_t now) const;
  // Drops the oldest finished keys beyond the limits; mu_ held.
  void evict();
  // Forgets one key; mu_ held.
  void drop(std::unordered_map<std::string, Entry>::iterator it);
  // Adds a finished outcome read from the file or just made; mu_ held.
  void insert(const std::string& key, RememberedOutcome outcome);
  void load();
  // The live keys as the file's text; mu_ held.
  std::string snapshot() const;
  static std::string line(const std::string& key, const RememberedOutcome& outcome);

  const std::filesystem::path file_;
  const Limits limits_;
  const Clock clock_;

  // Held while the file changes; taken before mu_ so the file's order is the map's.
  std::mutex fileMu_;
  std::size_t fileLines_ = 0;

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::unordered_map<std::string, Entry> entries_;
  // Finished keys, oldest first; a key dropped early stays until it reaches the front.
  std::deque<std::pair<std::string, uint64_t>> order_;
  uint64_t nextSeq_ = 1;
  std::size_t live_ = 0;   // finished keys in entries_
  std::size_t bytes_ = 0;  // their keys and outcomes
};

}  // namespace webserver
