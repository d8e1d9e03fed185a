// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines appended to log.log.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace logging {

// Opens (creating with 0666 less the umask) the log file for appending and makes it the
// destination of every later line. Returns false when it cannot be opened; logging is then
// off for the run (lines are discarded, nothing falls back to another stream). A file removed
// while open is made again, empty, at the next line.
bool Open(const std::filesystem::path& file);

// Closes the log file; later lines are discarded.
void Close();

// Writes one whole line: local date and time, a blank, the message, a line feed.
// Lines from concurrent tasks never interleave.
void Println(std::string_view message);

// As Println for a message handed over in pieces: `next` gives the next piece, empty at the end.
// The line is written piece by piece under the lock, so a message of many megabytes (a label
// read from a file) is never held whole.
void PrintlnPieces(const std::function<std::string_view()>& next);

// fmt-style formatting of one message.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Println(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging
