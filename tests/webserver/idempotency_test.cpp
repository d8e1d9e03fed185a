// The idempotency store: keys answered with their first outcome, the day they live, the bound on
// their number, the file they survive a restart in, and requests with the same key at once.
#include "webserver/idempotency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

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

  // Finishes `key` with `body` when it is new; false when the key was known.
  static bool printOnce(IdempotencyStore& store, const std::string& key, const std::string& body) {
    auto ticket = store.Begin(key);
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
    auto first = store.Begin("/ k1");
    ASSERT_FALSE(first.Earlier());
    first.Finish(502, R"({"labels":[]})");
  }
  now_ += 60;
  auto again = store.Begin("/ k1");
  ASSERT_TRUE(again.Earlier());
  EXPECT_EQ(again.Earlier()->status, 502);
  EXPECT_EQ(again.Earlier()->body, R"({"labels":[]})");
  EXPECT_EQ(again.Earlier()->at, 1'800'000'000);
  EXPECT_FALSE(again.Holds());

  // Other keys and the same key on the other route are their own.
  EXPECT_TRUE(printOnce(store, "/packlist k1", "{}"));
  EXPECT_TRUE(printOnce(store, "/ k2", "{}"));

  now_ = 1'800'000'000 + 24 * 3600 - 1;
  EXPECT_TRUE(store.Find("/ k1"));
  now_ += 1;
  EXPECT_FALSE(store.Find("/ k1"));
  EXPECT_TRUE(printOnce(store, "/ k1", "{}")) << "a day later the key is free again";
}

TEST_F(IdempotencyStoreTest, ReleasedOrAbandonedKeyMayPrintAgain) {
  IdempotencyStore store(file_, {}, clock());
  store.Begin("/ released").Release();
  EXPECT_TRUE(printOnce(store, "/ released", "{}"));
  {
    auto abandoned = store.Begin("/ thrown");  // a handler that failed before finishing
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
  EXPECT_FALSE(store.Find("k1"));
  EXPECT_FALSE(store.Find("k2"));
  EXPECT_TRUE(store.Find("k3"));
  EXPECT_TRUE(store.Find("k5"));

  IdempotencyStore small(dir_ / "small", {.max_bytes = 40}, clock());
  ASSERT_TRUE(printOnce(small, "a", std::string(20, 'x')));
  ASSERT_TRUE(printOnce(small, "b", std::string(20, 'y')));
  EXPECT_FALSE(small.Find("a")) << "two outcomes of 21 bytes exceed 40";
  EXPECT_TRUE(small.Find("b"));
  ASSERT_TRUE(printOnce(small, "huge", std::string(100, 'z')));
  EXPECT_TRUE(small.Find("huge")) << "the newest key is kept even when it alone is too large";
  EXPECT_FALSE(small.Find("b"));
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
  auto kept = reopened.Find("/ kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, R"({"labels":[{"field":"label","error":"<a & b>"}]})");
  EXPECT_EQ(kept->at, 1'800'000'000);
  EXPECT_TRUE(reopened.Find("/ old"));
  EXPECT_FALSE(reopened.Find("/ cut"));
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
  EXPECT_TRUE(reopened.Find("k199"));
  EXPECT_TRUE(reopened.Find("k195"));
  EXPECT_FALSE(reopened.Find("k194"));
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
      auto ticket = store.Begin("/ same");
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
  auto first = store.Begin("/ failing");
  std::atomic<bool> secondPrinted{false};
  std::thread second([&] {
    auto ticket = store.Begin("/ failing");
    secondPrinted = !ticket.Earlier();
    ticket.Finish(200, "{}");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondPrinted.load()) << "the second must wait for the first";
  first.Release();
  second.join();
  EXPECT_TRUE(secondPrinted.load());
}

}  // namespace
}  // namespace webserver
