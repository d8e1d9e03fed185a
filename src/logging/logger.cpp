// The process-wide logger: one file, one lock, whole lines.
#include "logging/logger.h"

#include <algorithm>
#include <mutex>
#include <string>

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

void Println(std::string_view message) {
  std::lock_guard lock(mu);
  if (!readyForLine()) return;
  std::tm local = localTime(std::time(nullptr));
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  appendLine(file, std::string_view(stamp, n), message, "\n");
}

void PrintlnPieces(const std::function<std::string_view()>& next) {
  std::lock_guard lock(mu);
  if (!readyForLine()) return;
  std::tm local = localTime(std::time(nullptr));
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string_view head(stamp, n);
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    appendLine(file, head, piece, "");
    head = {};
  }
  appendLine(file, head, "", "\n");
}

}  // namespace logging
