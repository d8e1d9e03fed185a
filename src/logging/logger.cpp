// The process-wide logger: one file, one lock, whole lines.
#include "logging/logger.h"

#include <mutex>

#include "logging/platform.h"

namespace logging {
namespace {

std::mutex mu;
FileHandle file = kNoFile;
std::filesystem::path filePath;  // where `file` was opened, to make it again once removed

}  // namespace

bool Open(const std::filesystem::path& path) {
  FileHandle f = openLogFile(path);
  std::lock_guard lock(mu);
  closeLogFile(file);
  file = f;
  filePath = path;
  return file != kNoFile;
}

void Close() {
  std::lock_guard lock(mu);
  closeLogFile(file);
  file = kNoFile;
}

void Println(std::string_view message) {
  std::lock_guard lock(mu);
  if (file == kNoFile) return;
  // Someone removed log.log (to start a fresh one, say): lines from here on go to a new file of
  // the same name instead of vanishing with the old one. If it cannot be made, they still go to
  // the old file, as before.
  if (logFileRemoved(file)) {
    FileHandle again = openLogFile(filePath);
    if (again != kNoFile) {
      closeLogFile(file);
      file = again;
    }
  }
  std::tm local = localTime(std::time(nullptr));
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  appendLine(file, std::string_view(stamp, n), message, "\n");
}

void PrintlnPieces(const std::function<std::string_view()>& next) {
  std::lock_guard lock(mu);
  if (file == kNoFile) return;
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
