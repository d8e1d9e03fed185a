// The server's private folder for its temporary files, made once and made again when lost,
// and removed at a stop.
#include <mutex>
#include <system_error>
#include <utility>

#include "sys/temp_file.h"

namespace sys {
namespace {

struct PrivateFolder {
  std::mutex lock;
  std::filesystem::path base;    // the temporary folder it was made in
  std::filesystem::path folder;  // empty until first use, and after its removal
};

// Never destroyed: a task may still ask for the folder while the process ends.
PrivateFolder& privateFolder() {
  static auto* state = new PrivateFolder();
  return *state;
}

}  // namespace

std::expected<std::filesystem::path, std::string> PrivateTempFolder() {
  PrivateFolder& state = privateFolder();
  std::lock_guard guard(state.lock);
  std::filesystem::path now = TempFolder();
  if (!state.folder.empty() && now == state.base && IsOwnPrivateFolder(state.folder)) {
    return state.folder;
  }
  auto made = CreatePrivateFolder("printserver-");
  if (!made) return std::unexpected(made.error());
  state.base = std::move(now);
  state.folder = std::move(*made);
  return state.folder;
}

void RemovePrivateTempFolder() {
  PrivateFolder& state = privateFolder();
  std::lock_guard guard(state.lock);
  if (state.folder.empty()) return;
  // Only a folder that is still the server's own: one replaced by a link would lead the
  // removal elsewhere.
  if (IsOwnPrivateFolder(state.folder)) {
    std::error_code ignored;
    std::filesystem::remove_all(state.folder, ignored);
  }
  state.folder.clear();
}

}  // namespace sys
