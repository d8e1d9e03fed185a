// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines appended to log.log.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace logging {

// The most bytes of one message that go to the log; the rest is counted in a note.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// How each line of a message after its first begins. A line the logger writes itself begins
// with its time stamp, a digit; a continuation line begins with this instead, so no text a
// message carries (a label, a request's body) can pass for a line of its own.
inline constexpr std::string_view kContinuation = "  | ";

// The most bytes one message takes in the file: its time stamp, every byte of its first
// kMaxMessageBytes written five wide (a line feed and a continuation prefix), its title (a few
// words of the server's own, PrintlnHead) and the note on what was left out.
inline constexpr std::size_t kMaxEntryBytes = 20 + 5 * kMaxMessageBytes + 256;

// How the log file is kept from growing for ever: once it holds `maxBytes` or more, the next
// line goes to a new, empty file of the same name and the full one becomes "<name>.1" (the
// earlier "<name>.1" becomes "<name>.2" and so on; the one past `keep` is removed). A file holds
// at most `maxBytes` plus one message (kMaxEntryBytes). `keep` 0 turns rotation off.
struct Rotation {
  uint64_t maxBytes = 16 * 1024 * 1024;
  int keep = 5;
};

// Opens the log file for appending and makes it the destination of every later line. The file
// and its kept files are private to the user the server runs as: a new one is made so (mode
// 0600; on Windows the owner-only access list), an existing one with wider access is narrowed.
// Returns false when it cannot be opened; logging is then off for the run (lines are discarded,
// nothing falls back to another stream). A file removed while open is made again, empty, at the
// next line.
bool Open(const std::filesystem::path& file, Rotation rotation = {});

// Closes the log file; later lines are discarded.
void Close();

// Writes one message: local date and time, a blank, the message, a line feed. A message of
// several lines goes on behind kContinuation from its second line; control characters (but the
// tab), bytes that are not UTF-8 and the characters that break or reorder lines in a viewer are
// written escaped ("\r", "\x1b", "\u2028"). At most kMaxMessageBytes of it are written, then a
// line "... (N more bytes not logged)". Messages from concurrent tasks never interleave.
void Println(std::string_view message);

// As Println for a message of `size` bytes of which `head` holds the first ones (all of them,
// or at least kMaxMessageBytes: a label read from a file need not be held whole). `title`, the
// server's own words, begins the first line as it is.
void PrintlnHead(std::string_view title, std::string_view head, uint64_t size);

// A label, or a text that holds labels, on its way to the log.
struct Label {
  std::string_view kind;  // what it is, for the line that stands for it: "raw label", ...
  std::string_view head;  // its first bytes: all of them, or at least kMaxMessageBytes
  uint64_t size = 0;      // its whole size
};

// Logs `label` as PrintlnHead does when `withText`; else (a shop that keeps no addresses in its
// log) only the line "<title><kind> of N bytes, text not logged".
void PrintLabel(const Label& label, bool withText, std::string_view title = {});

// fmt-style formatting of one message.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Println(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging
