// Quoting an argument vector into a Windows command line by the C runtime's rules.
#include "sys/command_line.h"

namespace sys {
namespace {

void appendArgument(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote is doubled, and the quote itself escaped.
      line.append(backslashes * 2 + 1, '\\');
      line += '"';
    } else {
      line.append(backslashes, '\\');
      line += c;
    }
    backslashes = 0;
  }
  // Backslashes before the closing quote are doubled so it stays a closing quote.
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::expected<std::string, std::string> WindowsCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("exec: no command"));
  const std::string& program = argv[0];
  if (program.empty() || program.find('"') != std::string::npos) {
    return std::unexpected("exec: \"" + program + "\": not a program name");
  }
  std::string line;
  if (program.find_first_of(" \t") != std::string::npos) {
    line = '"' + program + '"';
  } else {
    line = program;
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) {
      return std::unexpected(std::string("exec: an argument holds a NUL character"));
    }
    line += ' ';
    appendArgument(line, argv[i]);
  }
  return line;
}

}  // namespace sys
