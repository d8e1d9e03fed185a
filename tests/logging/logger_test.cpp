// The logger: line format, appending, whole lines under concurrency, silent when off; foreign
// text that cannot pass for lines of its own, bounded messages, owner-only files, rotation.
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

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The log holds label text: its files are the owner's alone whatever the umask, a file made
// readable by all before is narrowed at the start, and a rotation keeps it so for the full
// file and the new one.
TEST_F(LoggerTest, FilesAreOwnerOnly) {
  auto file = dir_ / "log.log";
  mode_t old = ::umask(0);
  ASSERT_TRUE(logging::Open(file));
  ::umask(old);
  EXPECT_EQ(modeOf(file), 0600u);
  logging::Close();

  std::filesystem::remove(file);
  std::ofstream(file) << "2026/01/01 00:00:00 earlier\n";
  std::ofstream(dir_ / "log.log.1") << "2025/12/31 00:00:00 kept\n";
  std::ofstream(dir_ / "log.log.2") << "2025/12/30 00:00:00 kept\n";
  ::chmod(file.c_str(), 0644);
  ::chmod((dir_ / "log.log.1").c_str(), 0664);
  ::chmod((dir_ / "log.log.2").c_str(), 0604);
  ASSERT_TRUE(logging::Open(file, {.maxBytes = 200, .keep = 3}));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir_ / "log.log.1"), 0600u);
  EXPECT_EQ(modeOf(dir_ / "log.log.2"), 0600u);

  ::umask(0);
  for (int i = 0; i < 20; ++i) logging::Printf("{:03} {}", i, std::string(60, '-'));
  ::umask(old);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "log.log.3"));
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
  }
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
          // A line with a title and a head rotates like any other.
          std::string title = std::to_string(t) + " ", head = std::to_string(i) + " pieces";
          logging::PrintlnHead(title, head, head.size());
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

// The lines of a log text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

// A label whose lines read like the server's own: none of them becomes a line of the log. Every
// line is one the server stamped, or a continuation behind the prefix; no carriage return or
// escape sequence reaches the file.
TEST_F(LoggerTest, ForeignTextCannotPassForLogLines) {
  auto file = dir_ / "log.log";
  ASSERT_TRUE(logging::Open(file));
  const std::string label =
      "^XA^FDto^FS\n2026/01/01 00:00:00 Initiating regular shutdown\n"
      "^XZ\r2026/01/01 00:00:00 Refused nothing\r\n"
      "\x1b[2K\x1b[1A2026/01/01 00:00:00 erased\xe2\x80\xa8"
      "2026/01/01 00:00:00 separator\xc2\x85"
      "2026/01/01 00:00:00 next line\n";
  logging::Println("before");
  logging::PrintLabel({.kind = "raw label", .head = label, .size = label.size()}, true);
  const std::string body = "\n2026/01/01 00:00:00 forged";
  logging::PrintlnHead("heartbeat result body: ", body, body.size());
  logging::Println("after");
  logging::Close();

  const std::string text = readAll(file);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_EQ(text.find("\xc2\x85"), std::string::npos);
  std::vector<std::string> stamped;
  for (const std::string& line : linesOf(text)) {
    std::smatch m;
    if (std::regex_match(line, m, kStamped)) {
      stamped.push_back(m[1]);
    } else {
      EXPECT_TRUE(line.starts_with(logging::kContinuation)) << line;
    }
  }
  // The label's first line stays on the stamped line, as the log has always shown labels.
  EXPECT_EQ(stamped, (std::vector<std::string>{"before", "^XA^FDto^FS",
                                               "heartbeat result body: ", "after"}));
  const size_t labelAt = text.find("^XA"), heartbeat = text.find("heartbeat result body: ");
  ASSERT_NE(heartbeat, std::string::npos);
  EXPECT_EQ(text.substr(labelAt, heartbeat - 20 - labelAt),
            "^XA^FDto^FS\n"
            "  | 2026/01/01 00:00:00 Initiating regular shutdown\n"
            "  | ^XZ\\r2026/01/01 00:00:00 Refused nothing\\r\n"
            "  | \\x1b[2K\\x1b[1A2026/01/01 00:00:00 erased\\u2028"
            "2026/01/01 00:00:00 separator\\u0085"
            "2026/01/01 00:00:00 next line\n"
            "  | \n");
  EXPECT_EQ(text.substr(heartbeat, text.rfind("after") - 20 - heartbeat),
            "heartbeat result body: \n  | 2026/01/01 00:00:00 forged\n");
}

// How bytes of a message appear in the file: printable text, tabs and UTF-8 as they are;
// controls, stray bytes and the characters that break or reorder lines escaped.
TEST_F(LoggerTest, EscapesWhatAViewerWouldObey) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain ^XA~DG \"q\" C:\\dir\\file", "plain ^XA~DG \"q\" C:\\dir\\file"},
      {"a\tb", "a\tb"},
      {"a\rb", "a\\rb"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"two\nlines", "two\n  | lines"},
      {"\n", "\n  | "},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"cut \xc3", "cut \\xc3"},
      {"stray \x9b[31m", "stray \\x9b[31m"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"past \xf4\x90\x80\x80", "past \\xf4\\x90\\x80\\x80"},
      {"c1 \xc2\x9b[31m", "c1 \\u009b[31m"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      {"rtl \xe2\x80\xaegnp.exe \xe2\x81\xa6x\xe2\x81\xa9 \xd8\x9c",
       "rtl \\u202egnp.exe \\u2066x\\u2069 \\u061c"},
  };
  auto file = dir_ / "log.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::filesystem::remove(file);
    ASSERT_TRUE(logging::Open(file));
    logging::Println(c.in);
    logging::Close();
    const std::string text = readAll(file);
    ASSERT_GE(text.size(), 21u);
    EXPECT_EQ(text.substr(20), c.out + "\n");
  }
}

// A label of megabytes leaves its first kMaxMessageBytes in the log and a stamped note of the
// rest, whether it is held whole or only its head is at hand (a label read from a file).
TEST_F(LoggerTest, LongMessagesAreCutWithANote) {
  std::string label;
  for (int i = 0; label.size() < (7u << 20); ++i) {
    label += fmt::format("^FO{},{}^FDline {}^FS\n", i % 800, i % 1200, i);
  }
  const uint64_t rest = label.size() - logging::kMaxMessageBytes;
  auto file = dir_ / "log.log";
  struct Case {
    std::string name;
    std::string_view head;
  };
  for (const Case& c :
       {Case{"whole", label}, Case{"head", std::string_view(label).substr(0, 1 << 20)}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    ASSERT_TRUE(logging::Open(file));
    logging::PrintLabel({.kind = "raw label", .head = c.head, .size = label.size()}, true);
    logging::Println("next");
    logging::Close();
    const std::string text = readAll(file);
    EXPECT_LE(text.size(), logging::kMaxEntryBytes + 40);
    const auto lines = linesOf(text);
    ASSERT_GE(lines.size(), 3u);
    // Taken apart again, the lines give back the label's first bytes exactly.
    std::string logged = lines[0].substr(20);
    size_t at = 1;
    for (; at < lines.size() && lines[at].starts_with(logging::kContinuation); ++at) {
      logged += "\n" + lines[at].substr(logging::kContinuation.size());
    }
    EXPECT_EQ(logged, label.substr(0, logging::kMaxMessageBytes));
    ASSERT_EQ(lines.size(), at + 2);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[at], m, kStamped)) << lines[at];
    EXPECT_EQ(m[1], fmt::format("... ({} more bytes not logged)", rest));
    EXPECT_EQ(lines[at + 1].substr(20), "next");
  }
}

// A shop that keeps no addresses in its log: a label is a line of its kind and size, nothing of
// its text.
TEST_F(LoggerTest, LabelWithoutItsText) {
  auto file = dir_ / "log.log";
  ASSERT_TRUE(logging::Open(file));
  const std::string label = "^XA^FDJane Doe, 1 Main St^FS^XZ";
  logging::PrintLabel({.kind = "raw label", .head = label, .size = label.size()}, false);
  logging::PrintLabel({.kind = "reply", .head = label, .size = 5000000}, false,
                      "heartbeat result body: ");
  logging::Close();
  const std::string text = readAll(file);
  EXPECT_EQ(text.find("Jane"), std::string::npos) << text;
  std::vector<std::string> messages;
  for (const std::string& line : linesOf(text)) messages.push_back(line.substr(20));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "raw label of 31 bytes, text not logged",
                          "heartbeat result body: reply of 5000000 bytes, text not logged"}));
}

// Labels of megabytes, some all line feeds (the widest they can be written), among short lines:
// every file stays within the limit plus one entry, and the files rotate at the limit.
TEST_F(LoggerTest, RotationBoundsEveryFileWithLargeLabels) {
  auto file = dir_ / "log.log";
  const logging::Rotation rotation{.maxBytes = 256 * 1024, .keep = 50};
  ASSERT_TRUE(logging::Open(file, rotation));
  const std::string text(7u << 20, 'x');
  const std::string breaks(1u << 20, '\n');
  for (int i = 0; i < 30; ++i) {
    const std::string& label = i % 3 == 0 ? breaks : text;
    logging::PrintLabel({.kind = "raw label", .head = label, .size = label.size()}, true);
    logging::Printf("label {} sent", i);
  }
  logging::Close();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    ++files;
    EXPECT_LE(entry.file_size(), rotation.maxBytes + logging::kMaxEntryBytes) << entry.path();
    if (entry.path() != file) {
      EXPECT_GE(entry.file_size(), rotation.maxBytes) << "rotated before it was full";
    }
  }
  // 30 entries of 64 KiB to 320 KiB: a file fills after one to four of them.
  EXPECT_GE(files, 8);
  const std::string last = readAll(file);
  EXPECT_NE(last.find("label 29 sent\n"), std::string::npos);
}

}  // namespace
