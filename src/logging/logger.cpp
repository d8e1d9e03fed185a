// The process-wide logger: one file, one lock, whole lines.
#include "logging/logger.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "logging/platform.h"

namespace logging {
namespace {

std::mutex mu;
FileHandle file = kNoFile;
std::filesystem::path filePath;  // where `file` was opened, to make it again once removed
Rotation rotation;
uint64_t retryAt = 0;  // after a rotation that could not be done: the size to try again at

std::filesystem::path numbered(int k) {
  std::filesystem::path p = filePath;
  p += "." + std::to_string(k);
  return p;
}

// Makes room for "<name>.1": the oldest kept file goes, the others move up one number. Stops at
// the first step that fails, so no kept file is ever overwritten.
bool shiftKeptFiles() {
  std::error_code ec;
  std::filesystem::remove(numbered(rotation.keep), ec);
  if (ec) return false;
  for (int k = rotation.keep - 1; k >= 1; --k) {
    if (!std::filesystem::exists(numbered(k), ec)) {
      if (ec) return false;
      continue;
    }
    std::filesystem::rename(numbered(k), numbered(k + 1), ec);
    if (ec) return false;
  }
  return !std::filesystem::exists(numbered(1), ec) && !ec;
}

// Called under the lock before each line. The full file is closed before it is renamed (on
// Windows an open file cannot be), and whatever fails, the next line has a file to go to: the
// new one, else the full one under its new name, else the full one where it was. A rotation that
// fails (another program holds a kept file open) is tried again once the file has grown by a
// sixteenth of the limit, not at every line.
void rotateIfFull() {
  if (rotation.keep <= 0 || rotation.maxBytes == 0) return;
  const uint64_t size = logFileSize(file);
  if (size < rotation.maxBytes || size < retryAt) return;
  closeLogFile(file);
  file = kNoFile;
  std::error_code ec;
  bool moved = shiftKeptFiles();
  if (moved) {
    std::filesystem::rename(filePath, numbered(1), ec);
    moved = !ec;
  }
  if (moved) file = openLogFile(filePath);
  if (moved && file == kNoFile) file = openLogFile(numbered(1));
  if (!moved) file = openLogFile(filePath);
  retryAt = moved ? 0 : size + std::max<uint64_t>(rotation.maxBytes / 16, 1);
}

}  // namespace

bool Open(const std::filesystem::path& path, Rotation r) {
  FileHandle f = openLogFile(path);
  // Files kept by an earlier run (or an earlier version, which made them readable by all) hold
  // label text too.
  for (int k = 1; k <= r.keep; ++k) {
    std::filesystem::path kept = path;
    kept += "." + std::to_string(k);
    restrictLogFile(kept);
  }
  std::lock_guard lock(mu);
  closeLogFile(file);
  file = f;
  filePath = path;
  rotation = r;
  retryAt = 0;
  return file != kNoFile;
}

void Close() {
  std::lock_guard lock(mu);
  closeLogFile(file);
  file = kNoFile;
}

namespace {

// Under the lock, before a line: true when there is a file to write it to.
bool readyForLine() {
  if (file == kNoFile) return false;
  // Someone removed log.log (to start a fresh one, say): lines from here on go to a new file of
  // the same name instead of vanishing with the old one. If it cannot be made, they still go to
  // the old file.
  if (logFileRemoved(file)) {
    FileHandle again = openLogFile(filePath);
    if (again != kNoFile) {
      closeLogFile(file);
      file = again;
    }
  }
  rotateIfFull();
  return file != kNoFile;
}

}  // namespace

namespace {

// The time stamp every line the logger writes begins with: "YYYY/MM/DD HH:MM:SS ".
std::string_view stamp(char (&buffer)[32]) {
  std::tm local = localTime(std::time(nullptr));
  return {buffer, std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local)};
}

// True when `text` goes to the log as it is: printable ASCII and tabs only.
bool plain(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7f);
  });
}

// The code point of the well-formed UTF-8 sequence at the start of `s` and its length; length 0
// when there is none (a stray or cut sequence, an overlong form, a surrogate, past U+10FFFF).
std::pair<char32_t, size_t> decodeUtf8(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  size_t length = 0;
  char32_t cp = 0, least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, cp = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, cp = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < length) return {0, 0};
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[k]);
    if ((next & 0xc0) != 0x80) return {0, 0};
    cp = cp << 6 | (next & 0x3f);
  }
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, length};
}

// Characters a terminal or viewer takes for a control, a line break or a change of direction:
// the C1 controls, the line and paragraph separators and the bidirectional marks.
bool hidden(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends `text` to `out` as the log shows it (see Println).
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += '\n';
      out += kContinuation;
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (auto [cp, length] =
                   c < 0x80 ? std::pair<char32_t, size_t>{0, 0} : decodeUtf8(text.substr(i));
               length == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
    } else if (hidden(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

// Writes one entry: the time stamp, `title`, then at most kMaxMessageBytes of `head` escaped,
// and the note on what of the `size` bytes was left out.
void writeEntry(std::string_view title, std::string_view head, uint64_t size) {
  const std::string_view shown = head.substr(0, kMaxMessageBytes);
  const uint64_t left = size > shown.size() ? size - shown.size() : 0;
  // Built before the lock is taken; a message of printable text is written as it is.
  std::string escaped;
  std::string_view body = shown;
  if (!title.empty() || !plain(shown)) {
    escaped.reserve(title.size() + shown.size() + 16);
    appendEscaped(escaped, title);
    appendEscaped(escaped, shown);
    body = escaped;
  }
  std::lock_guard lock(mu);
  if (!readyForLine()) return;
  char buffer[32];
  const std::string_view when = stamp(buffer);
  if (left == 0) {
    appendLine(file, when, body, "\n");
    return;
  }
  // The note is a line of the logger's own, stamped like any other.
  const std::string note = fmt::format("\n{}... ({} more bytes not logged)\n", when, left);
  appendLine(file, when, body, note);
}

}  // namespace

void Println(std::string_view message) { writeEntry({}, message, message.size()); }

void PrintlnHead(std::string_view title, std::string_view head, uint64_t size) {
  writeEntry(title, head, size);
}

void PrintLabel(const Label& label, bool withText, std::string_view title) {
  if (withText) {
    writeEntry(title, label.head, label.size);
    return;
  }
  Println(fmt::format("{}{} of {} bytes, text not logged", title, label.kind, label.size));
}

}  // namespace logging
