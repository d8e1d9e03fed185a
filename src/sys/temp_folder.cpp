// The server's private folder for its temporary files, made once and made again when lost.
#include <mutex>
#include <utility>

#include "sys/temp_file.h"

namespace sys {

std::expected<std::filesystem::path, std::string> PrivateTempFolder() {
  static std::mutex lock;
  static std::filesystem::path base;    // the temporary folder it was made in
  static std::filesystem::path folder;  // empty until first use
  std::lock_guard guard(lock);
  std::filesystem::path now = TempFolder();
  if (!folder.empty() && now == base && IsOwnPrivateFolder(folder)) return folder;
  auto made = CreatePrivateFolder("printserver-");
  if (!made) return std::unexpected(made.error());
  base = std::move(now);
  folder = std::move(*made);
  return folder;
}

}  // namespace sys
