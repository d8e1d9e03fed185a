// The command line of a Windows program built from an argument vector.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace sys {

// Joins `argv` into one command line that the C runtime's argument parser (and
// CommandLineToArgvW) splits back into exactly these texts. The program name (first) is
// quoted without escapes, as the parser reads it; it may not hold a double quote. Every other
// argument is quoted when it is empty or holds a blank, tab, line end or double quote, with the
// backslashes before a quote (and before the closing quote) doubled.
[[nodiscard]] std::expected<std::string, std::string> WindowsCommandLine(
    const std::vector<std::string>& argv);

}  // namespace sys
