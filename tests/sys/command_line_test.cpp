// The Windows command line built from an argument vector, split again by an independent
// reading of the C runtime's rules (the parser every Windows console program starts with).
#include "sys/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Splits a command line as the Microsoft C runtime does: the program name up to the first
// blank outside quotes, quotes only toggling; then arguments where 2n backslashes before a
// quote give n backslashes and a toggling quote, 2n+1 give n backslashes and a literal quote,
// and backslashes elsewhere are literal.
std::vector<std::string> splitLikeTheRuntime(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      break;
    } else {
      program += c;
    }
  }
  out.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size()) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      arg.append(backslashes, '\\');
      if (i >= line.size()) break;
      char c = line[i];
      if ((c == ' ' || c == '\t') && !quoted) break;
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
  const std::string gs = "C:\\Program Files\\gs\\gs9.20\\bin\\gswin32c.exe";
  const std::vector<std::vector<std::string>> cases = {
      {"gs.exe", "-q", "-dBATCH"},
      {gs, "-sOutputFile=%printer%Label Printer 1", "C:\\Temp\\doc 1.pdf"},
      {"gs", ""},                                // an empty argument stays one
      {"gs", "a\"b", "\"", "\"\""},              // quotes inside
      {"gs", "C:\\dir\\", "C:\\my dir\\"},       // a closing backslash, bare and quoted
      {"gs", "a\\\\\"b", "\\\"", "\\\\"},        // backslashes before quotes
      {"gs", "tab\there", "line\nend", "v\vt"},  // other blanks
      {"gs", "-sOutputFile=%printer%Q \"R\" & S | T ^ 100%"},  // shell characters mean nothing
      {"gs", "Étiquette Lager Süd ☃", "\\\\server\\share\\x.pdf"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.back());
    auto line = sys::WindowsCommandLine(argv);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(splitLikeTheRuntime(*line), argv) << *line;
  }
}

TEST(WindowsCommandLine, PlainArgumentsAreNotQuoted) {
  auto line = sys::WindowsCommandLine({"gs.exe", "-dNOPAUSE", "C:\\a\\b.pdf"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "gs.exe -dNOPAUSE C:\\a\\b.pdf");
  line = sys::WindowsCommandLine({"C:\\Program Files\\x.exe", "a b"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "\"C:\\Program Files\\x.exe\" \"a b\"");
}

TEST(WindowsCommandLine, RefusesWhatNoCommandLineCanCarry) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"my\"program.exe"},
      {"gs", std::string("a\0b", 3)},
  };
  for (const auto& argv : cases) {
    EXPECT_FALSE(sys::WindowsCommandLine(argv)) << argv.size();
  }
}

}  // namespace
