// Idempotency keys of print requests: the in-memory table, its bounds and its file.
#include "webserver/idempotency.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "logging/logger.h"
#include "sys/file.h"
#include "sys/temp_file.h"
#include "util/json_write.h"

namespace webserver {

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
      key_(std::move(other.key_)),
      earlier_(std::move(other.earlier_)) {}

IdempotencyStore::Ticket& IdempotencyStore::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    store_ = std::exchange(other.store_, nullptr);
    key_ = std::move(other.key_);
    earlier_ = std::move(other.earlier_);
  }
  return *this;
}

IdempotencyStore::Ticket::~Ticket() { Release(); }

void IdempotencyStore::Ticket::Finish(int status, std::string body) {
  if (store_ == nullptr) return;
  RememberedOutcome outcome{store_->clock_(), status, std::move(body)};
  std::exchange(store_, nullptr)->finish(key_, std::move(outcome));
}

void IdempotencyStore::Ticket::Release() {
  if (store_ == nullptr) return;
  std::exchange(store_, nullptr)->release(key_);
}

// --- IdempotencyStore ---

IdempotencyStore::IdempotencyStore(std::filesystem::path file, Limits limits, Clock clock)
    : file_(std::move(file)), limits_(limits), clock_(clock ? std::move(clock) : Clock([] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      })) {
  load();
}

bool IdempotencyStore::expired(const RememberedOutcome& outcome, int64_t now) const {
  return now - outcome.at >= limits_.keep.count();
}

IdempotencyStore::Ticket IdempotencyStore::Begin(const std::string& key) {
  Ticket ticket;
  ticket.key_ = key;
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = entries_.find(key);
    if (it == entries_.end()) break;
    if (it->second.pending) {
      // Another request with this key is printing: its outcome is this one's answer.
      done_.wait(lock);
      continue;
    }
    if (!expired(it->second.outcome, clock_())) {
      ticket.earlier_ = it->second.outcome;
      return ticket;
    }
    drop(it);  // its place in order_ is skipped by evict()
    break;
  }
  entries_.emplace(key, Entry{});
  ticket.store_ = this;
  return ticket;
}

std::optional<RememberedOutcome> IdempotencyStore::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.pending || expired(it->second.outcome, clock_())) {
    return std::nullopt;
  }
  return it->second.outcome;
}

std::size_t IdempotencyStore::Size() const {
  std::lock_guard lock(mu_);
  return live_;
}

void IdempotencyStore::drop(std::unordered_map<std::string, Entry>::iterator it) {
  if (!it->second.pending) {
    bytes_ -= it->second.outcome.body.size() + it->first.size();
    --live_;
  }
  entries_.erase(it);
}

void IdempotencyStore::insert(const std::string& key, RememberedOutcome outcome) {
  auto& entry = entries_[key];
  if (!entry.pending) {
    bytes_ -= entry.outcome.body.size() + key.size();
    --live_;
  }
  bytes_ += outcome.body.size() + key.size();
  ++live_;
  entry.pending = false;
  entry.outcome = std::move(outcome);
  entry.seq = nextSeq_++;
  order_.emplace_back(key, entry.seq);
  evict();
}

void IdempotencyStore::evict() {
  const int64_t now = clock_();
  while (!order_.empty()) {
    const auto& [key, seq] = order_.front();
    auto it = entries_.find(key);
    bool live = it != entries_.end() && !it->second.pending && it->second.seq == seq;
    if (live) {
      // The newest key stays whatever its size: dropping it would let its retry print again.
      if (live_ == 1 && !expired(it->second.outcome, now)) break;
      bool over = live_ > limits_.max_keys || bytes_ > limits_.max_bytes ||
                  expired(it->second.outcome, now);
      if (!over) break;
      drop(it);
    }
    order_.pop_front();
  }
}

void IdempotencyStore::finish(const std::string& key, RememberedOutcome outcome) {
  std::string text;
  bool rewrite = false;
  std::lock_guard file(fileMu_);
  {
    std::lock_guard lock(mu_);
    text = line(key, outcome);
    insert(key, std::move(outcome));
    ++fileLines_;
    // Stale lines (evicted, expired, or keys released and used again) pile up in the file;
    // once they are half of it, it is written anew.
    if (fileLines_ > 2 * live_ + 16) {
      rewrite = true;
      text = snapshot();
      fileLines_ = live_;
    }
  }
  done_.notify_all();
  if (file_.empty()) return;
  auto written = rewrite ? sys::ReplaceFileContent(file_, text) : sys::AppendToFile(file_, text);
  if (!written) {
    logging::Printf("idempotency keys: {} {}: {}", written.error().op, file_.string(),
                    written.error().code.message());
  }
}

void IdempotencyStore::release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.pending) drop(it);
  }
  done_.notify_all();
}

std::string IdempotencyStore::line(const std::string& key, const RememberedOutcome& outcome) {
  util::json::Writer w;
  w.BeginObject()
      .Key("key")
      .String(key)
      .Key("at")
      .Int(outcome.at)
      .Key("status")
      .Int(outcome.status)
      .Key("body")
      .String(outcome.body)
      .EndObject();
  return std::move(w).Text() + "\n";
}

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
    ++fileLines_;
    auto json = nlohmann::json::parse(one, nullptr, false);
    if (!json.is_object() || !json.contains("key") || !json["key"].is_string() ||
        !json.contains("at") || !json["at"].is_number_integer() || !json.contains("status") ||
        !json["status"].is_number_integer() || !json.contains("body") ||
        !json["body"].is_string()) {
      ++skipped;
      continue;
    }
    RememberedOutcome outcome{json["at"].get<int64_t>(), json["status"].get<int>(),
                              json["body"].get<std::string>()};
    if (expired(outcome, clock_())) continue;
    insert(json["key"].get<std::string>(), std::move(outcome));
  }
  if (skipped > 0) {
    logging::Printf("idempotency keys: skipped {} unreadable line(s) of {}", skipped,
                    file_.string());
  }
}

}  // namespace webserver
