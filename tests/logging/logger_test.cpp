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

}  // namespace
