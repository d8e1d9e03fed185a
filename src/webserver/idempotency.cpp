// Idempotency keys of print requests: the in-memory table, its bounds, its file or the
// journal's table.
#include "webserver/idempotency.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "journal/journal.h"
#include "logging/logger.h"
#include "sys/file.h"
#include "sys/temp_file.h"
#include "util/json_write.h"

namespace webserver {

// Bytes 0x21 to 0x7e pass. A space (0x20) and delete (0x7f) lie just outside that range, and the
// bytes of a UTF-8 letter such as é are 0x80 or above, so they are refused too.
bool ValidIdempotencyKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxIdempotencyKey) return false;
  for (unsigned char c : key) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// --- Ticket ---

IdempotencyStore::Ticket::Ticket(Ticket&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      slot_(std::move(other.slot_)),
      earlier_(std::move(other.earlier_)),
      stillPrinting_(other.stillPrinting_) {}

// A key this ticket still holds is released before the other's is taken over; otherwise it would
// stay pending and block its retries. The other ticket is left with a null store_, so just one of
// the two can finish or release the key.
IdempotencyStore::Ticket& IdempotencyStore::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    store_ = std::exchange(other.store_, nullptr);
    slot_ = std::move(other.slot_);
    earlier_ = std::move(other.earlier_);
    stillPrinting_ = other.stillPrinting_;
  }
  return *this;
}

IdempotencyStore::Ticket::~Ticket() { Release(); }

void IdempotencyStore::Ticket::Finish(int status, std::string body) {
  if (store_ == nullptr) return;
  // The clock is read through store_, so the outcome is built before the next line clears the
  // pointer. With store_ null, the destructor's Release does nothing and the finished key stays.
  RememberedOutcome outcome{store_->clock_(), status, std::move(body)};
  std::exchange(store_, nullptr)->finish(slot_, std::move(outcome));
}

void IdempotencyStore::Ticket::Release() {
  if (store_ == nullptr) return;
  std::exchange(store_, nullptr)->release(slot_);
}

// --- the journal's key table ---

namespace {

// Passes keys between the store and the journal without checking them; loadTable does the
// checking. Load keeps the journal's order, which the store relies on as oldest first when it
// evicts.
class JournalKeyTable final : public KeyTable {
 public:
  explicit JournalKeyTable(journal::Journal& journal) : journal_(journal) {}

  std::vector<std::pair<std::string, RememberedOutcome>> Load() override {
    std::vector<std::pair<std::string, RememberedOutcome>> keys;
    for (auto& k : journal_.Keys()) {
      keys.emplace_back(std::move(k.slot), RememberedOutcome{k.at, k.status, std::move(k.body)});
    }
    return keys;
  }
  void Save(const std::string& slot, const RememberedOutcome& outcome) override {
    journal_.SaveKey({slot, outcome.at, outcome.status, outcome.body});
  }
  void Forget(int64_t before, std::size_t keep) override { journal_.ForgetKeys(before, keep); }

 private:
  journal::Journal& journal_;
};

}  // namespace

std::unique_ptr<KeyTable> JournalKeys(journal::Journal& journal) {
  return std::make_unique<JournalKeyTable>(journal);
}

// --- IdempotencyStore ---

IdempotencyStore::IdempotencyStore(std::filesystem::path file, Limits limits, Clock clock)
    : file_(std::move(file)), limits_(limits), clock_(clock ? std::move(clock) : Clock([] {
        // Wall-clock seconds, because the times are stored and compared again after a restart,
        // when a steady clock's readings would mean nothing.
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      })) {
  // Runs in the body, once every member is initialized: reading the file needs the limits and the
  // clock as well as the map, the order and the counters.
  load();
}

IdempotencyStore::IdempotencyStore(std::unique_ptr<KeyTable> table, Limits limits, Clock clock)
    : table_(std::move(table)), limits_(limits), clock_(clock ? std::move(clock) : Clock([] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      })) {
  loadTable();
}

std::size_t IdempotencyStore::TakeOver(const std::filesystem::path& file, KeyTable& table,
                                       Limits limits, Clock clock) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return 0;
  // Returning here also keeps the removal below from deleting a file whose keys were not read.
  if (!sys::ReadWholeFile(file)) return 0;  // unreadable: the old store's own load logs why
  IdempotencyStore old(file, limits, std::move(clock));
  std::size_t moved = 0;
  {
    std::lock_guard lock(old.mu_);
    // Walks order_ rather than the map, so keys reach the table oldest first. A slot that occurs
    // on several lines of the file has several places in order_; the seq test saves it once, with
    // its last outcome.
    for (const auto& [slot, seq] : old.order_) {
      auto it = old.entries_.find(slot);
      if (it == old.entries_.end() || it->second.pending || it->second.seq != seq) continue;
      table.Save(slot, it->second.outcome);
      ++moved;
    }
  }
  // Removed after the saves, so a stop midway leaves the file in place for another try.
  std::filesystem::remove(file, error);
  if (error) {
    logging::Printf("idempotency keys: remove {}: {}", file.string(), error.message());
  }
  logging::Printf("idempotency keys: took over {} key(s) from {}", moved, file.string());
  return moved;
}

void IdempotencyStore::loadTable() {
  std::lock_guard lock(mu_);
  const int64_t now = clock_();
  std::size_t skipped = 0;
  for (auto& [slot, outcome] : table_->Load()) {
    // Checked before expired(), which subtracts the stored time from now: a hugely negative time
    // could overflow there. Expired keys are dropped silently and not counted as skipped.
    if (!plausible(outcome, now)) {
      ++skipped;
      continue;
    }
    if (expired(outcome, now)) continue;
    insert(slot, std::move(outcome));
  }
  if (skipped > 0) {
    logging::Printf("idempotency keys: skipped {} unreadable or out-of-range key(s)", skipped);
  }
}

// With the default slack of 600 seconds and now at 1,000,000, a time of 1,000,600 passes and
// 1,000,601 does not. The parse is told not to throw; malformed text gives a discarded value,
// which is not an object.
bool IdempotencyStore::plausible(const RememberedOutcome& outcome, int64_t now) const {
  // Each value is used as it is later: the time in date arithmetic and formatting, the status
  // as the status line of a reply (a 1xx would not end it), the body spliced into a JSON reply.
  // Values this server never writes are not trusted to be harmless there.
  if (outcome.at < 0 || outcome.at > now + limits_.clock_slack.count()) return false;
  if (outcome.status < 200 || outcome.status > 599) return false;
  return nlohmann::json::parse(outcome.body, nullptr, false).is_object();
}

// With the default of 86,400 seconds, a key finished at 1,000 is live at 87,399 and expired at
// 87,400. A time slightly in the future gives a negative age and counts as live.
bool IdempotencyStore::expired(const RememberedOutcome& outcome, int64_t now) const {
  return now - outcome.at >= limits_.keep.count();
}

// Origin "ab" with key "c" gives "2:abc", while "a" with "bc" gives "1:abc"; without the length
// both would be "abc". An empty origin gives "0:" and the key.
std::string IdempotencyStore::slotOf(std::string_view origin, std::string_view key) {
  std::string slot = std::to_string(origin.size());
  slot += ':';
  slot += origin;
  slot += key;
  return slot;
}

std::pair<std::string_view, std::string_view> IdempotencyStore::splitSlot(std::string_view slot) {
  const size_t colon = slot.find(':');
  size_t length = 0;
  std::from_chars(slot.data(), slot.data() + colon, length);
  return {slot.substr(colon + 1, length), slot.substr(colon + 1 + length)};
}

IdempotencyStore::Ticket IdempotencyStore::Begin(std::string_view origin, std::string_view key) {
  Ticket ticket;
  ticket.slot_ = slotOf(origin, key);
  // Set once, before the loop, so that wake-ups for other keys do not extend the wait. A steady
  // clock keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + limits_.max_wait;
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = entries_.find(ticket.slot_);
    if (it == entries_.end()) break;
    if (it->second.pending) {
      // Another request with this key is printing: its outcome is this one's answer, if it
      // comes soon and few are waiting; otherwise the caller hears so at once.
      if (waiters_ >= limits_.max_waiters || std::chrono::steady_clock::now() >= deadline) {
        ticket.stillPrinting_ = true;
        return ticket;
      }
      ++waiters_;
      // The wait gives up mu_, so the map may change and the iterator is stale afterwards; the
      // loop looks the slot up again. done_ serves every key, so a wake-up does not mean this one
      // is done. If the key was released, the first waiter to find it gone takes it and the others
      // go on waiting for that one.
      done_.wait_until(lock, deadline);
      --waiters_;
      continue;
    }
    if (!expired(it->second.outcome, clock_())) {
      ticket.earlier_ = it->second.outcome;
      return ticket;
    }
    drop(it);  // its place in order_ is skipped by evict()
    break;
  }
  // The new entry is pending and counts in neither live_ nor bytes_, so evict() cannot drop it
  // while its request prints.
  entries_.emplace(ticket.slot_, Entry{});
  ticket.store_ = this;
  return ticket;
}

std::optional<RememberedOutcome> IdempotencyStore::Find(std::string_view origin,
                                                        std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(slotOf(origin, key));
  // An expired key is reported as absent but left in place; Begin or evict() removes it.
  if (it == entries_.end() || it->second.pending || expired(it->second.outcome, clock_())) {
    return std::nullopt;
  }
  return it->second.outcome;
}

// Counts finished keys only, including expired ones not yet dropped.
std::size_t IdempotencyStore::Size() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::size_t IdempotencyStore::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

void IdempotencyStore::drop(std::unordered_map<std::string, Entry>::iterator it) {
  if (!it->second.pending) {
    // Must subtract exactly what insert() added, body plus slot, or the unsigned total drifts and
    // could wrap. Pending entries were never counted.
    bytes_ -= it->second.outcome.body.size() + it->first.size();
    --live_;
  }
  entries_.erase(it);
}

void IdempotencyStore::insert(const std::string& slot, RememberedOutcome outcome) {
  // A slot not in the map gets a fresh pending entry here, so the subtraction below applies only
  // when a finished outcome is replaced, as when a file holds two lines for one key.
  auto& entry = entries_[slot];
  if (!entry.pending) {
    bytes_ -= entry.outcome.body.size() + slot.size();
    --live_;
  }
  bytes_ += outcome.body.size() + slot.size();
  ++live_;
  entry.pending = false;
  entry.outcome = std::move(outcome);
  // The new number makes any older place of this slot in order_ stale.
  entry.seq = nextSeq_++;
  order_.emplace_back(slot, entry.seq);
  // May erase entries, so the reference above must not be used after this call.
  evict();
}

void IdempotencyStore::evict() {
  const int64_t now = clock_();
  while (!order_.empty()) {
    const auto& [key, seq] = order_.front();
    auto it = entries_.find(key);
    // A key finished as number 5, expired and finished again as number 9 has two places in order_.
    // The first no longer matches and is just popped; only the second can drop the key.
    bool live = it != entries_.end() && !it->second.pending && it->second.seq == seq;
    if (live) {
      // The newest key stays whatever its size: dropping it would let its retry print again.
      if (live_ == 1 && !expired(it->second.outcome, now)) break;
      bool over = live_ > limits_.max_keys || bytes_ > limits_.max_bytes ||
                  expired(it->second.outcome, now);
      // Stops at the first live key within the limits, since those behind it finished later. With
      // 10,001 live keys and a limit of 10,000, one is dropped and the loop ends.
      if (!over) break;
      drop(it);
    }
    order_.pop_front();
  }
}

void IdempotencyStore::finish(const std::string& slot, RememberedOutcome outcome) {
  std::optional<RememberedOutcome> forTable;
  // Copied now because the outcome is moved into the map below, while the table is written after
  // mu_ is released.
  if (table_) forTable = outcome;
  std::string text;
  bool rewrite = false;
  // Held through the write, so outcomes reach the file or table in the order they entered the map.
  // It also guards saved_.
  std::lock_guard file(fileMu_);
  {
    std::lock_guard lock(mu_);
    text = line(slot, outcome);
    insert(slot, std::move(outcome));
    ++fileLines_;
    // Stale lines (evicted, expired, or keys released and used again) pile up in the file;
    // once they are half of it, it is written anew.
    if (fileLines_ > 2 * live_ + 16) {
      rewrite = true;
      text = snapshot();
      fileLines_ = live_;
    }
  }
  // Waiters need only mu_, which is free again, so they get their answer without waiting for the
  // disk or the table.
  done_.notify_all();
  if (table_) {
    table_->Save(slot, *forTable);
    // Trimming once per 100 saves spares the table a clean-up on each request. Surplus or expired
    // keys it holds meanwhile are filtered out by loadTable.
    if (++saved_ >= 100) {
      saved_ = 0;
      table_->Forget(clock_() - limits_.keep.count(), limits_.max_keys);
    }
    return;
  }
  if (file_.empty()) return;
  auto written = rewrite ? sys::ReplaceFileContent(file_, text) : sys::AppendToFile(file_, text);
  if (!written) {
    logging::Printf("idempotency keys: {} {}: {}", written.error().op, file_.string(),
                    written.error().code.message());
  }
}

void IdempotencyStore::release(const std::string& slot) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(slot);
    // Only a pending entry is forgotten; a finished outcome under the slot is left alone.
    if (it != entries_.end() && it->second.pending) drop(it);
  }
  done_.notify_all();
}

std::string IdempotencyStore::line(std::string_view slot, const RememberedOutcome& outcome) {
  const auto [origin, key] = splitSlot(slot);
  util::json::Writer w;
  w.BeginObject().Key("key").String(key);
  // Left out when empty: such lines read the same as those written before keys had origins.
  if (!origin.empty()) w.Key("origin").String(origin);
  w.Key("at")
      .Int(outcome.at)
      .Key("status")
      .Int(outcome.status)
      .Key("body")
      .String(outcome.body)
      .EndObject();
  return std::move(w).Text() + "\n";
}

// Writes oldest first, so reading the file back rebuilds the same order. Skipping stale places
// gives one line per live key, which is why finish() can set fileLines_ to live_.
std::string IdempotencyStore::snapshot() const {
  std::string text;
  for (const auto& [key, seq] : order_) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.pending || it->second.seq != seq) continue;
    text += line(key, it->second.outcome);
  }
  return text;
}

void IdempotencyStore::load() {
  if (file_.empty()) return;
  std::error_code error;
  if (!std::filesystem::exists(file_, error)) return;
  auto text = sys::ReadWholeFile(file_);
  if (!text) {
    logging::Printf("idempotency keys: {}", text.error());
    return;
  }
  std::lock_guard lock(mu_);
  std::size_t skipped = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    // A last line without its line feed was cut by a crash mid-append.
    if (end == std::string_view::npos) {
      ++skipped;
      break;
    }
    std::string_view one = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // Skipped and expired lines count too: they take up room in the file and so bring the next
    // rewrite closer.
    ++fileLines_;
    auto read = parseLine(one, clock_());
    if (!read) {
      ++skipped;
      continue;
    }
    if (expired(read->second, clock_())) continue;
    // A later line for the same slot replaces the earlier one, so the last outcome appended wins.
    insert(read->first, std::move(read->second));
  }
  if (skipped > 0) {
    logging::Printf("idempotency keys: skipped {} unreadable or out-of-range line(s) of {}",
                    skipped, file_.string());
  }
}

std::optional<std::pair<std::string, RememberedOutcome>> IdempotencyStore::parseLine(
    std::string_view text, int64_t now) const {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto member = [&json](const char* name) -> const nlohmann::json* {
    auto it = json.find(name);
    return it == json.end() ? nullptr : &*it;
  };
  const nlohmann::json* key = member("key");
  const nlohmann::json* origin = member("origin");
  const nlohmann::json* at = member("at");
  const nlohmann::json* status = member("status");
  const nlohmann::json* body = member("body");
  if (key == nullptr || !key->is_string() || (origin != nullptr && !origin->is_string()) ||
      at == nullptr || !at->is_number_integer() || status == nullptr ||
      !status->is_number_integer() || body == nullptr || !body->is_string()) {
    return std::nullopt;
  }
  // Numbers beyond what the outcome holds are not this server's.
  if (at->is_number_unsigned() &&
      at->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  // The parser stores non-negative integers as unsigned, so this refuses negative ones. The bound
  // is tested at 64 bits, before the cast to int: 4,294,967,496 would otherwise narrow to 200 and
  // pass as a good status.
  if (!status->is_number_unsigned() || status->get<uint64_t>() > 599) return std::nullopt;
  RememberedOutcome outcome{at->get<int64_t>(), static_cast<int>(status->get<uint64_t>()),
                            body->get_ref<const std::string&>()};
  if (!plausible(outcome, now)) return std::nullopt;
  std::string_view from = origin != nullptr
                              ? std::string_view(origin->get_ref<const std::string&>())
                              : std::string_view();
  return std::pair{slotOf(from, key->get_ref<const std::string&>()), std::move(outcome)};
}

}  // namespace webserver
