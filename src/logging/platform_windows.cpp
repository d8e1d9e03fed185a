// The logger's file and clock with the Win32 calls.
#include <windows.h>

#include <cstring>

#include "logging/platform.h"
#include "sys/file.h"
#include "sys/owner_only_windows.h"

namespace logging {

FileHandle openLogFile(const std::filesystem::path& file) {
  // Shared for reading and writing, so the log can be read (and appended to) while the server
  // runs; FILE_APPEND_DATA alone makes every write land at the end. Not inheritable. A new file
  // gets the owner-only access list; without one, no file is made.
  sys::OwnerOnly ownerOnly(sys::OwnerOnly::Kind::File);
  auto attributes = ownerOnly.Get();
  if (!attributes) return kNoFile;
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, *attributes, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  // An existing file keeps its list when opened: it is given the owner-only one.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) restrictLogFile(file);
  return reinterpret_cast<FileHandle>(h);
}

void restrictLogFile(const std::filesystem::path& file) { (void)sys::RestrictToOwner(file); }

void closeLogFile(FileHandle file) {
  if (file != kNoFile) ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

void appendLine(FileHandle file, std::string_view a, std::string_view b, std::string_view c) {
  // One WriteFile per line keeps it whole; the pieces are joined first.
  std::string line;
  line.reserve(a.size() + b.size() + c.size());
  line.append(a).append(b).append(c);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(file), p, chunk, &written, nullptr) || written == 0) {
      return;
    }
    p += written;
    left -= written;
  }
}

bool logFileRemoved(FileHandle) {
  // Opened without FILE_SHARE_DELETE: the file cannot be removed while the server holds it.
  return false;
}

uint64_t logFileSize(FileHandle file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size) || size.QuadPart < 0) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

std::tm localTime(std::time_t now) {
  std::tm local{};
  ::localtime_s(&local, &now);
  return local;
}

}  // namespace logging
