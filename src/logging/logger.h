// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines appended to log.log.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace logging {

// How the log file is kept from growing for ever: once it holds `maxBytes` or more, the next
// line goes to a new, empty file of the same name and the full one becomes "<name>.1" (the
// earlier "<name>.1" becomes "<name>.2" and so on; the one past `keep` is removed). A file holds
// at most `maxBytes` plus one line. `keep` 0 turns rotation off.
struct Rotation {
  uint64_t maxBytes = 16 * 1024 * 1024;
  int keep = 5;
};

// Opens (creating with 0666 less the umask) the log file for appending and makes it the
// destination of every later line. Returns false when it cannot be opened; logging is then
// off for the run (lines are discarded, nothing falls back to another stream). A file removed
// while open is made again, empty, at the next line.
bool Open(const std::filesystem::path& file, Rotation rotation = {});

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
