// The first-run files' platform half with the Win32 calls. A file the POSIX build would make
// readable by its owner alone (no group or other bits in `mode`) gets an explicit, protected
// access list granting its owner (the user the server runs as) and nobody else.
#include <windows.h>

#include <random>
#include <string>

#include "configuration/first_run.h"
#include "configuration/platform.h"
#include "sys/owner_only_windows.h"
#include "sys/wide_windows.h"

namespace configuration {
namespace {

std::string osError(const std::string& op, const std::string& path, DWORD code) {
  return op + " " + path + ": " + sys::ErrorText(code);
}

bool ownerOnly(unsigned mode) { return (mode & 077) == 0; }

// Creates a new file (never opening an existing one or following a leftover name) and writes
// `data`; the handle is closed before returning. The error names `shown`.
[[nodiscard]] std::expected<void, DWORD> createAndWrite(const std::wstring& path,
                                                        std::string_view data, unsigned mode,
                                                        bool flush, std::string& setup_error) {
  sys::OwnerOnly owner_only(sys::OwnerOnly::Kind::File);
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (ownerOnly(mode)) {
    auto got = owner_only.Get();
    if (!got) {
      setup_error = got.error();
      return std::unexpected(ERROR_ACCESS_DENIED);
    }
    attributes = *got;
  }
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(::GetLastError());
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) {
      DWORD error = written == 0 && ::GetLastError() == 0 ? ERROR_WRITE_FAULT : ::GetLastError();
      ::CloseHandle(file);
      ::DeleteFileW(path.c_str());
      setup_error = "write";
      return std::unexpected(error);
    }
    data.remove_prefix(written);
  }
  if ((flush && !::FlushFileBuffers(file)) || !::CloseHandle(file)) {
    DWORD error = ::GetLastError();
    ::DeleteFileW(path.c_str());
    setup_error = "write";
    return std::unexpected(error);
  }
  return {};
}

}  // namespace

bool fileExists(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(sys::Widen(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return true;
  DWORD error = ::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::expected<void, std::string> writeExclusive(const std::string& path, std::string_view data,
                                                unsigned mode) {
  std::string stage;
  auto written = createAndWrite(sys::Widen(path), data, mode, false, stage);
  if (written) return {};
  if (!stage.empty() && stage != "write") return std::unexpected("open " + path + ": " + stage);
  return std::unexpected(osError(stage.empty() ? "open" : stage, path, written.error()));
}

std::expected<void, std::string> writeFileReplacing(const std::string& path, std::string_view data,
                                                    unsigned mode) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::wstring target = sys::Widen(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix = ".tmp-";
    for (int i = 0; i < 6; ++i) suffix.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
    std::wstring temp = target + sys::Widen(suffix);
    std::string stage;
    auto written = createAndWrite(temp, data, mode, true, stage);
    if (!written && stage.empty() && written.error() == ERROR_FILE_EXISTS) continue;
    if (!written) {
      if (!stage.empty() && stage != "write") return std::unexpected("open " + path + ": " + stage);
      return std::unexpected(osError(stage.empty() ? "open" : stage, path, written.error()));
    }
    // The new file keeps its own access list when it takes the old one's place.
    if (!::MoveFileExW(temp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DWORD error = ::GetLastError();
      ::DeleteFileW(temp.c_str());
      return std::unexpected(osError("rename", path, error));
    }
    return {};
  }
  return std::unexpected("open " + path + ": no free temporary name");
}

std::string machineName() {
  wchar_t buffer[256];
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size) || size == 0) {
    return "localhost";
  }
  return sys::Narrow(std::wstring_view(buffer, size));
}

}  // namespace configuration
