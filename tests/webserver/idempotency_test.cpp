// The idempotency store: keys answered with their first outcome, the origin they belong to, the
// day they live, the bound on their number, the file they survive a restart in (and what of it
// is trusted), and requests with the same key at once, with the bounds on waiting for one.
#include "webserver/idempotency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "support/log_capture.h"

namespace webserver {
namespace {

namespace fs = std::filesystem;

class IdempotencyStoreTest : public ::testing::Test {
 protected:
  IdempotencyStoreTest() {
    std::string pattern = (fs::temp_directory_path() / "idempotency-test-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    file_ = dir_ / std::string(kIdempotencyFile);
  }
  ~IdempotencyStoreTest() override { fs::remove_all(dir_); }

  IdempotencyStore::Clock clock() {
    return [this] { return now_.load(); };
  }

  // Finishes `key` of `origin` with `body` when it is new; false when the key was known.
  static bool printOnce(IdempotencyStore& store, const std::string& key, const std::string& body,
                        const std::string& origin = "") {
    auto ticket = store.Begin(origin, key);
    if (ticket.Earlier()) return false;
    ticket.Finish(200, body);
    return true;
  }

  std::string fileText() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  fs::path file_;
  std::atomic<int64_t> now_{1'800'000'000};
  testsupport::LogCapture log_;
};

TEST(IdempotencyKeyTest, KeysAreShortVisibleAscii) {
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {"order-100-2345", true},
      {"550e8400-e29b-41d4-a716-446655440000", true},
      {"!~{}\"\\", true},
      {std::string(128, 'k'), true},
      {std::string(129, 'k'), false},
      {"", false},
      {"two words", false},
      {"tab\there", false},
      {"line\nfeed", false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidIdempotencyKey(c.key), c.valid) << c.key;
  EXPECT_FALSE(ValidIdempotencyKey(std::string_view("nul\0byte", 8)));
}

TEST_F(IdempotencyStoreTest, SecondUseOfAKeyGetsTheFirstOutcomeUntilADayHasPassed) {
  IdempotencyStore store(file_, {}, clock());
  {
    auto first = store.Begin("", "/ k1");
    ASSERT_FALSE(first.Earlier());
    first.Finish(502, R"({"labels":[]})");
  }
  now_ += 60;
  auto again = store.Begin("", "/ k1");
  ASSERT_TRUE(again.Earlier());
  EXPECT_EQ(again.Earlier()->status, 502);
  EXPECT_EQ(again.Earlier()->body, R"({"labels":[]})");
  EXPECT_EQ(again.Earlier()->at, 1'800'000'000);
  EXPECT_FALSE(again.Holds());

  // Other keys and the same key on the other route are their own.
  EXPECT_TRUE(printOnce(store, "/packlist k1", "{}"));
  EXPECT_TRUE(printOnce(store, "/ k2", "{}"));

  now_ = 1'800'000'000 + 24 * 3600 - 1;
  EXPECT_TRUE(store.Find("", "/ k1"));
  now_ += 1;
  EXPECT_FALSE(store.Find("", "/ k1"));
  EXPECT_TRUE(printOnce(store, "/ k1", "{}")) << "a day later the key is free again";
}

TEST_F(IdempotencyStoreTest, ReleasedOrAbandonedKeyMayPrintAgain) {
  IdempotencyStore store(file_, {}, clock());
  store.Begin("", "/ released").Release();
  EXPECT_TRUE(printOnce(store, "/ released", "{}"));
  {
    auto abandoned = store.Begin("", "/ thrown");  // a handler that failed before finishing
  }
  EXPECT_TRUE(printOnce(store, "/ thrown", "{}"));
  EXPECT_EQ(store.Size(), 2u);
}

TEST_F(IdempotencyStoreTest, OldestKeysGoFirstBeyondTheBounds) {
  IdempotencyStore store(file_, {.max_keys = 3}, clock());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(printOnce(store, "k" + std::to_string(i), "{}"));
    now_ += 1;
  }
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(store.Find("", "k1"));
  EXPECT_FALSE(store.Find("", "k2"));
  EXPECT_TRUE(store.Find("", "k3"));
  EXPECT_TRUE(store.Find("", "k5"));

  IdempotencyStore small(dir_ / "small", {.max_bytes = 40}, clock());
  ASSERT_TRUE(printOnce(small, "a", std::string(20, 'x')));
  ASSERT_TRUE(printOnce(small, "b", std::string(20, 'y')));
  EXPECT_FALSE(small.Find("", "a")) << "two outcomes of 21 bytes exceed 40";
  EXPECT_TRUE(small.Find("", "b"));
  ASSERT_TRUE(printOnce(small, "huge", std::string(100, 'z')));
  EXPECT_TRUE(small.Find("", "huge")) << "the newest key is kept even when it alone is too large";
  EXPECT_FALSE(small.Find("", "b"));
}

TEST_F(IdempotencyStoreTest, KeysSurviveARestartAndDamagedLinesAreSkipped) {
  {
    IdempotencyStore store(file_, {}, clock());
    ASSERT_TRUE(printOnce(store, "/ kept", R"({"labels":[{"field":"label","error":"<a & b>"}]})"));
    ASSERT_TRUE(printOnce(store, "/ old", "{}"));
  }
  // A crash mid-append leaves a cut line; someone's editor left garbage in between.
  {
    std::ofstream out(file_, std::ios::app | std::ios::binary);
    out << "not json\n{\"key\":\"/ wrong type\",\"at\":\"x\",\"status\":200,\"body\":\"{}\"}\n"
        << R"({"key":"/ cut","at":1800000000,"sta)";
  }
  now_ += 10;
  IdempotencyStore reopened(file_, {}, clock());
  auto kept = reopened.Find("", "/ kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, R"({"labels":[{"field":"label","error":"<a & b>"}]})");
  EXPECT_EQ(kept->at, 1'800'000'000);
  EXPECT_TRUE(reopened.Find("", "/ old"));
  EXPECT_FALSE(reopened.Find("", "/ cut"));
  EXPECT_EQ(reopened.Size(), 2u);
  EXPECT_THAT(log_.Lines(), ::testing::Contains(::testing::HasSubstr("skipped 3 unreadable")));

  // Expired keys are not read back.
  now_ += 24 * 3600;
  IdempotencyStore later(file_, {}, clock());
  EXPECT_EQ(later.Size(), 0u);
}

TEST_F(IdempotencyStoreTest, FileIsRewrittenWhenStaleLinesPileUpAndStaysReadable) {
  {
    IdempotencyStore store(file_, {.max_keys = 5}, clock());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(printOnce(store, "k" + std::to_string(i), "{}"));
  }
  std::string text = fileText();
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_LE(lines, 2u * 5 + 16 + 1) << "the file must not keep every key ever used";
  IdempotencyStore reopened(file_, {.max_keys = 5}, clock());
  EXPECT_EQ(reopened.Size(), 5u);
  EXPECT_TRUE(reopened.Find("", "k199"));
  EXPECT_TRUE(reopened.Find("", "k195"));
  EXPECT_FALSE(reopened.Find("", "k194"));
  // Owner-only, like the other private files of the folder.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(IdempotencyStoreTest, UnwritableFileIsLoggedAndKeysStillHoldInMemory) {
  IdempotencyStore store(dir_ / "missing-folder" / "keys", {}, clock());
  EXPECT_TRUE(printOnce(store, "k", "{}"));
  EXPECT_FALSE(printOnce(store, "k", "{}"));
  EXPECT_THAT(log_.Lines(), ::testing::Contains(::testing::HasSubstr("idempotency keys: open")));
}

TEST_F(IdempotencyStoreTest, ConcurrentRequestsWithOneKeyPrintOnce) {
  IdempotencyStore store(file_, {}, clock());
  std::atomic<int> printed{0};
  std::atomic<int> answeredWithEarlier{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto ticket = store.Begin("", "/ same");
      if (ticket.Earlier()) {
        EXPECT_EQ(ticket.Earlier()->body, "{\"n\":1}");
        ++answeredWithEarlier;
        return;
      }
      ++printed;
      // Printing takes a while; the others wait meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ticket.Finish(200, "{\"n\":1}");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(printed.load(), 1);
  EXPECT_EQ(answeredWithEarlier.load(), 7);

  // A first request that printed nothing hands the key to a waiting one.
  auto first = store.Begin("", "/ failing");
  std::atomic<bool> secondPrinted{false};
  std::thread second([&] {
    auto ticket = store.Begin("", "/ failing");
    secondPrinted = !ticket.Earlier();
    ticket.Finish(200, "{}");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondPrinted.load()) << "the second must wait for the first";
  first.Release();
  second.join();
  EXPECT_TRUE(secondPrinted.load());
}

TEST_F(IdempotencyStoreTest, KeysBelongToTheOriginThatSentThem) {
  const std::string evil = "https://evil.example";
  const std::string shop = "https://shop.example";
  {
    IdempotencyStore store(file_, {}, clock());
    // Another site claims the shop's predictable key first...
    ASSERT_TRUE(printOnce(store, "/ order-100", "{}", evil));
    // ...and neither the shop's programs (no origin) nor its page are answered with that.
    EXPECT_TRUE(printOnce(store, "/ order-100", "{}", ""));
    EXPECT_TRUE(printOnce(store, "/ order-100", "{}", shop));
    EXPECT_FALSE(printOnce(store, "/ order-100", "{}", shop));
    EXPECT_FALSE(printOnce(store, "/ order-100", "{}", evil));

    // A key of another origin still printing holds nobody up.
    auto inFlight = store.Begin(evil, "/ order-101");
    ASSERT_TRUE(inFlight.Holds());
    auto mine = store.Begin("", "/ order-101");
    EXPECT_TRUE(mine.Holds());
    EXPECT_FALSE(mine.StillPrinting());
    mine.Finish(200, "{}");
    inFlight.Finish(200, R"({"evil":1})");
    EXPECT_EQ(store.Find("", "/ order-101")->body, "{}");
  }
  // The file keeps each key's origin; a key of no origin is written as before keys had one.
  std::string text = fileText();
  EXPECT_NE(text.find(R"({"key":"/ order-100","at":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"key":"/ order-100","origin":"https://evil.example","at":)"),
            std::string::npos)
      << text;
  IdempotencyStore reopened(file_, {}, clock());
  EXPECT_EQ(reopened.Find(evil, "/ order-101")->body, R"({"evil":1})");
  EXPECT_EQ(reopened.Find("", "/ order-101")->body, "{}");
  EXPECT_FALSE(reopened.Find("https://other.example", "/ order-101"));
  // Origin and key are told apart however they are cut.
  EXPECT_TRUE(printOnce(reopened, "b/ k", "{}", "a"));
  EXPECT_TRUE(printOnce(reopened, "/ k", "{}", "ab"));
}

TEST_F(IdempotencyStoreTest, WaitingForAKeyStillPrintingIsBounded) {
  // In time: a waiter gives up after max_wait and is told the key is still being printed.
  {
    IdempotencyStore store(file_, {.max_wait = std::chrono::milliseconds(100)}, clock());
    auto first = store.Begin("", "/ slow");
    auto second = store.Begin("", "/ slow");
    EXPECT_TRUE(second.StillPrinting());
    EXPECT_FALSE(second.Earlier());
    EXPECT_FALSE(second.Holds());
    second.Release();  // nothing to release: the first keeps its hold
    first.Finish(200, "{}");
    auto third = store.Begin("", "/ slow");
    EXPECT_FALSE(third.StillPrinting());
    ASSERT_TRUE(third.Earlier());
  }

  // In number: beyond max_waiters a request does not wait at all.
  IdempotencyStore store(dir_ / "count", {.max_waiters = 2, .max_wait = std::chrono::seconds(120)},
                         clock());
  auto holder = store.Begin("", "/ held");
  std::vector<std::future<IdempotencyStore::Ticket>> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return store.Begin("", "/ held"); }));
  }
  for (int i = 0; i < 2000 && store.Waiting() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(store.Waiting(), 2u);
  auto refused = std::async(std::launch::async, [&] { return store.Begin("", "/ held"); });
  // Far less than max_wait: had it waited, it would still be waiting here.
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(refused.get().StillPrinting());
  // Keys nobody is printing are not held up by the full queue of waiters.
  EXPECT_TRUE(printOnce(store, "/ other", "{}"));

  holder.Finish(200, R"({"n":1})");
  for (auto& w : waiters) {
    auto ticket = w.get();
    EXPECT_FALSE(ticket.StillPrinting());
    ASSERT_TRUE(ticket.Earlier());
    EXPECT_EQ(ticket.Earlier()->body, R"({"n":1})");
  }
  EXPECT_EQ(store.Waiting(), 0u);
}

TEST_F(IdempotencyStoreTest, LinesOutOfRangeAreSkippedAndTheirKeysPrintAfresh) {
  const int64_t now = now_.load();
  struct Case {
    std::string key;
    std::string line;
    bool kept;
  };
  auto line = [](const std::string& key, const std::string& rest) {
    return R"({"key":")" + key + R"(",)" + rest + "}";
  };
  const std::string at = R"("at":)" + std::to_string(now - 60);
  const std::vector<Case> cases = {
      {"/ good", line("/ good", at + R"(,"status":200,"body":"{}")"), true},
      {"/ bad-gateway", line("/ bad-gateway", at + R"(,"status":502,"body":"{\"labels\":[]}")"),
       true},
      // A clock set a little differently over a restart.
      {"/ soon",
       line("/ soon", R"("at":)" + std::to_string(now + 300) + R"(,"status":200,"body":"{}")"),
       true},
      {"/ at-max",
       line("/ at-max", R"("at":)" + std::to_string(std::numeric_limits<int64_t>::max()) +
                            R"(,"status":200,"body":"{}")"),
       false},
      {"/ at-u64", line("/ at-u64", R"("at":18446744073709551615,"status":200,"body":"{}")"),
       false},
      {"/ at-negative", line("/ at-negative", R"("at":-1,"status":200,"body":"{}")"), false},
      {"/ at-future",
       line("/ at-future",
            R"("at":)" + std::to_string(now + 24 * 3600) + R"(,"status":200,"body":"{}")"),
       false},
      {"/ status-negative", line("/ status-negative", at + R"(,"status":-1,"body":"{}")"), false},
      {"/ status-1000", line("/ status-1000", at + R"(,"status":1000,"body":"{}")"), false},
      {"/ status-100", line("/ status-100", at + R"(,"status":100,"body":"{}")"), false},
      {"/ status-huge", line("/ status-huge", at + R"(,"status":4294967496,"body":"{}")"), false},
      {"/ body-array", line("/ body-array", at + R"(,"status":200,"body":"[]")"), false},
      {"/ body-text", line("/ body-text", at + R"(,"status":200,"body":"not json")"), false},
      {"/ body-cut", line("/ body-cut", at + R"(,"status":200,"body":"{\"labels\":")"), false},
      {"/ origin-number",
       line("/ origin-number", R"("origin":7,)" + at + R"(,"status":200,"body":"{}")"), false},
  };
  {
    std::ofstream out(file_, std::ios::binary);
    for (const auto& c : cases) out << c.line << "\n";
  }
  IdempotencyStore store(file_, {}, clock());
  size_t skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(store.Find("", c.key).has_value(), c.kept);
    if (!c.kept) {
      ++skipped;
      // The key prints afresh, and its replay later carries what this request did.
      auto ticket = store.Begin("", c.key);
      EXPECT_FALSE(ticket.Earlier());
      EXPECT_TRUE(ticket.Holds());
      ticket.Finish(200, "{}");
      EXPECT_EQ(store.Find("", c.key)->status, 200);
    }
  }
  EXPECT_THAT(log_.Lines(), ::testing::Contains(::testing::HasSubstr(
                                "skipped " + std::to_string(skipped) + " unreadable")));
}

// Kept in the job journal: keys survive a restart there with their origin, and the live keys
// of an older run's file move into it once, the file then removed.
TEST_F(IdempotencyStoreTest, KeysLiveInTheJournalAndAnOldFileIsTakenOverOnce) {
  auto journal = journal::Journal::Open(dir_ / "journal.db");
  {
    // The older run's file: one live key of a shop, one expired, one damaged line.
    IdempotencyStore old(file_, {}, clock());
    ASSERT_TRUE(printOnce(old, "/ shop-1", R"({"labels":[]})", "https://shop.example"));
  }
  {
    std::ofstream out(file_, std::ios::app | std::ios::binary);
    out << R"({"key":"/ stale","at":1700000000,"status":200,"body":"{}"})" << "\n"
        << "garbage\n";
  }
  auto table = JournalKeys(*journal);
  EXPECT_EQ(IdempotencyStore::TakeOver(file_, *table, {}, clock()), 1u);
  EXPECT_FALSE(fs::exists(file_)) << "the old file was left behind";
  EXPECT_EQ(IdempotencyStore::TakeOver(file_, *table, {}, clock()), 0u);
  {
    IdempotencyStore store(std::move(table), {}, clock());
    EXPECT_TRUE(store.Find("https://shop.example", "/ shop-1"));
    EXPECT_FALSE(store.Find("https://other.example", "/ shop-1")) << "another site's key answered";
    EXPECT_FALSE(store.Find("", "/ stale"));
    ASSERT_TRUE(printOnce(store, "/ fresh", R"({"labels":[1]})"));
    EXPECT_FALSE(printOnce(store, "/ fresh", "{}"));
  }
  // A restart reads them back from the journal; a day later they are gone.
  journal.reset();
  journal = journal::Journal::Open(dir_ / "journal.db");
  now_ += 60;
  IdempotencyStore restarted(JournalKeys(*journal), {}, clock());
  auto fresh = restarted.Find("", "/ fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, R"({"labels":[1]})");
  EXPECT_TRUE(restarted.Find("https://shop.example", "/ shop-1"));
  now_ += 24 * 3600;
  IdempotencyStore later(JournalKeys(*journal), {}, clock());
  EXPECT_EQ(later.Size(), 0u);
}

}  // namespace
}  // namespace webserver
