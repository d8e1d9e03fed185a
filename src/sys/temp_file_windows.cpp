// Temporary files and folders with the Windows API: CREATE_NEW creation in the user's own
// temporary folder, handles not inherited, owner-only access lists.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "sys/owner_only_windows.h"
#include "sys/temp_file.h"
#include "sys/wide_windows.h"

namespace sys {

// Here: still a plain folder (not removed, not replaced by a link elsewhere); its access list
// was made owner-only with the folder and is inherited by what is made inside.
bool IsOwnPrivateFolder(const std::filesystem::path& folder) {
  DWORD attributes = ::GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::filesystem::path TempFolder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    folder = n > 0 && n <= MAX_PATH ? std::filesystem::path(std::wstring(buffer, n)) : ".";
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> CreatePrivateFolder(std::string_view prefix) {
  std::filesystem::path dir = TempFolder();
  OwnerOnly owner_only(OwnerOnly::Kind::Folder);
  auto attributes = owner_only.Get();
  if (!attributes) {
    return std::unexpected("create temporary folder in " + dir.string() + ": " +
                           attributes.error());
  }
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  DWORD error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 12; ++i) name.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
    std::filesystem::path path = dir / name;
    // CreateDirectory never opens an existing folder: a name someone else took is skipped.
    if (::CreateDirectoryW(path.c_str(), *attributes)) return path;
    error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) break;
  }
  return std::unexpected("create temporary folder in " + dir.string() + ": " + ErrorText(error));
}

std::expected<TempFile, std::string> CreateTempFile(std::string_view prefix) {
  auto private_folder = PrivateTempFolder();
  if (!private_folder) return std::unexpected(private_folder.error());
  const std::filesystem::path& dir = *private_folder;
  // Owner-only by its own list too, not only by what the folder passes on.
  OwnerOnly owner_only(OwnerOnly::Kind::File);
  auto attributes = owner_only.Get();
  if (!attributes) {
    return std::unexpected("create temporary file in " + dir.string() + ": " + attributes.error());
  }
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  DWORD error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 12; ++i) name.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
    std::filesystem::path path = dir / name;
    // CREATE_NEW never opens an existing file; the handle is not inherited.
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, *attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
      if (error == ERROR_FILE_EXISTS) continue;
      break;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd == -1) {
      ::CloseHandle(handle);
      ::DeleteFileW(path.c_str());
      return std::unexpected(std::string("open temporary file: ") + std::strerror(errno));
    }
    std::FILE* file = _wfdopen(fd, L"w+b");
    if (file == nullptr) {
      int err = errno;
      _close(fd);
      ::DeleteFileW(path.c_str());
      return std::unexpected(std::string("open temporary file: ") + std::strerror(err));
    }
    return TempFile{path, file};
  }
  return std::unexpected("create temporary file in " + dir.string() + ": " + ErrorText(error));
}

}  // namespace sys
