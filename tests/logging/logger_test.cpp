// The logger: line format, appending, whole lines under concurrency, silent when off.
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("logtest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    logging::Close();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(LoggerTest, WritesStampedLinesAndAppendsAcrossOpens) {
  auto file = dir_ / "log.log";
  ASSERT_TRUE(logging::Open(file));
  logging::Println("first");
  logging::Printf("Starting {} (v{})", "server", "0.2.71");
  logging::Close();
  ASSERT_TRUE(logging::Open(file));
  logging::Println("third");
  logging::Close();
  logging::Println("after close is discarded");

  std::string text = readAll(file);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::istringstream in(text);
  std::vector<std::string> messages;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "Starting server (v0.2.71)", "third"}));
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LoggerTest, CreatesFileWithModeLessUmask) {
  mode_t old = ::umask(022);
  auto file = dir_ / "log.log";
  ASSERT_TRUE(logging::Open(file));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LoggerTest, RemovedFileIsMadeAgainAtTheNextLine) {
  auto file = dir_ / "log.log";
  ASSERT_TRUE(logging::Open(file));
  logging::Println("before");
  std::filesystem::remove(file);
  logging::Println("after");
  logging::Println("and on");
  std::string text = readAll(file);
  EXPECT_EQ(text.find("before"), std::string::npos) << text;
  EXPECT_NE(text.find(" after\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" and on\n"), std::string::npos) << text;
}

TEST_F(LoggerTest, UnopenableFileTurnsLoggingOff) {
  EXPECT_FALSE(logging::Open(dir_ / "missing" / "log.log"));
  logging::Println("nowhere");  // must not crash or throw
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  auto file = dir_ / "log.log";
  ASSERT_TRUE(logging::Open(file));
  const int threads = 8, per = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([t] {
      std::string payload(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < per; ++i) logging::Println(payload);
    });
  }
  for (auto& t : ts) t.join();
  logging::Close();
  std::istringstream in(readAll(file));
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    std::string msg = l.substr(20);
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(msg, std::string(msg.size(), msg[0])) << "mixed line";
    EXPECT_EQ(msg.size(), 100u + static_cast<size_t>(msg[0] - 'a'));
  }
  EXPECT_EQ(count, threads * per);
}

// Every line written while the file is rotated, in the order written: the kept files oldest
// first, then the current one.
std::vector<std::string> messagesInOrder(const std::filesystem::path& file, int keep) {
  std::vector<std::string> out;
  for (int k = keep; k >= 0; --k) {
    auto p = file;
    if (k > 0) p += "." + std::to_string(k);
    if (!std::filesystem::exists(p)) continue;
    std::istringstream in(readAll(p));
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(20));
  }
  return out;
}

// Lines from many threads while the file rotates every few kilobytes: none lost, none doubled,
// none cut, each thread's lines in order, no file much past the limit.
TEST_F(LoggerTest, RotationLosesNoLine) {
  auto file = dir_ / "log.log";
  const logging::Rotation rotation{.maxBytes = 4096, .keep = 100};
  ASSERT_TRUE(logging::Open(file, rotation));
  const int threads = 6, per = 250;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < per; ++i) {
        if (i % 50 == 7) {
          // A line handed over in pieces rotates like any other.
          std::string a = std::to_string(t) + " ", b = std::to_string(i) + " pieces";
          int n = 0;
          logging::PrintlnPieces([&]() -> std::string_view {
            ++n;
            return n == 1 ? a : n == 2 ? b : std::string_view();
          });
        } else {
          logging::Printf("{} {} {}", t, i, std::string(40 + i % 60, 'x'));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  logging::Close();

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    ++files;
    EXPECT_LE(entry.file_size(), rotation.maxBytes + 130) << entry.path();
  }
  EXPECT_GT(files, 20);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("log.log." + std::to_string(files))));

  std::vector<int> next(threads, 0);
  for (const std::string& m : messagesInOrder(file, rotation.keep)) {
    std::istringstream in(m);
    int t = -1, i = -1;
    std::string rest;
    ASSERT_TRUE(in >> t >> i >> rest) << m;
    ASSERT_TRUE(t >= 0 && t < threads) << m;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order or lost";
    next[t] = i + 1;
    EXPECT_EQ(rest, i % 50 == 7 ? "pieces" : std::string(40 + i % 60, 'x')) << m;
  }
  EXPECT_EQ(next, std::vector<int>(threads, per));
}

// Only `keep` full files stay; they hold the newest lines, the oldest ones are dropped.
TEST_F(LoggerTest, RotationKeepsTheNewestFiles) {
  auto file = dir_ / "log.log";
  ASSERT_TRUE(logging::Open(file, {.maxBytes = 1000, .keep = 2}));
  for (int i = 0; i < 100; ++i) logging::Printf("{:03} {}", i, std::string(76, '-'));
  logging::Close();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "log.log.1"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "log.log.2"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log.log.3"));
  auto kept = messagesInOrder(file, 3);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().substr(0, 3), "099");
  // Contiguous up to the last line: ten 100-byte lines a file, so 20 to 30 lines survive.
  const int first = std::stoi(kept.front().substr(0, 3));
  EXPECT_EQ(static_cast<int>(kept.size()), 100 - first);
  EXPECT_GE(kept.size(), 20u);
  EXPECT_LE(kept.size(), 30u);
}

// When a kept file cannot be made room for, the current file goes on growing rather than a
// line or a kept file being lost, and rotation starts again once the obstacle is gone.
TEST_F(LoggerTest, RotationThatCannotBeDoneLosesNothing) {
  auto file = dir_ / "log.log";
  // The oldest kept name is a folder that is not empty: it cannot be removed.
  std::filesystem::create_directories(dir_ / "log.log.1" / "blocked");
  ASSERT_TRUE(logging::Open(file, {.maxBytes = 1000, .keep = 1}));
  for (int i = 0; i < 40; ++i) logging::Printf("{:03} {}", i, std::string(76, '-'));
  EXPECT_GE(std::filesystem::file_size(file), 4000u);
  std::filesystem::remove_all(dir_ / "log.log.1");
  for (int i = 40; i < 45; ++i) logging::Printf("{:03} {}", i, std::string(76, '-'));
  logging::Close();
  ASSERT_TRUE(std::filesystem::is_regular_file(dir_ / "log.log.1"));
  auto all = messagesInOrder(file, 1);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().substr(0, 3), "000");  // the blocked stretch is all in log.log.1
  EXPECT_EQ(all.back().substr(0, 3), "044");
  EXPECT_EQ(all.size(), 45u);
  EXPECT_LT(std::filesystem::file_size(file), 2000u);
}

}  // namespace
