// Private files with the Windows API: CREATE_NEW / _O_EXCL creation in the user's own
// temporary folder, handles not inherited; new private files and folders with an owner-only
// access list.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "sys/owner_only_windows.h"
#include "sys/temp_file.h"
#include "sys/wide_windows.h"

namespace sys {
namespace {

std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Creates `path` (never an existing file) with `attributes` (null: the folder's inherited
// entries), writes all of `data` and closes it.
std::expected<void, FileFailure> writeNew(const std::filesystem::path& path, std::string_view data,
                                          SECURITY_ATTRIBUTES* attributes) {
  // CREATE_NEW never opens an existing file; no sharing while the document is written.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    std::error_code error = code == ERROR_FILE_EXISTS
                                ? std::make_error_code(std::errc::file_exists)
                                : std::error_code(static_cast<int>(code), std::system_category());
    return std::unexpected(FileFailure{"open", error});
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, p, chunk, &written, nullptr)) {
      FileFailure failure{"write", lastError()};
      ::CloseHandle(file);
      return std::unexpected(failure);
    }
    if (written == 0) {
      ::CloseHandle(file);
      return std::unexpected(FileFailure{"write", {ERROR_WRITE_FAULT, std::system_category()}});
    }
    p += written;
    left -= written;
  }
  if (!::CloseHandle(file)) return std::unexpected(FileFailure{"close", lastError()});
  return {};
}

// The owner-only attributes for a new file; a failure to build them fails the "open" step.
std::expected<SECURITY_ATTRIBUTES*, FileFailure> ownerOnlyFile(OwnerOnly& owner_only) {
  auto attributes = owner_only.Get();
  if (!attributes) {
    return std::unexpected(FileFailure{"open", {ERROR_ACCESS_DENIED, std::system_category()}});
  }
  return *attributes;
}

// The access list a file's new content keeps from the file it replaces, with its protection
// from the folder's entries, so that rewriting never opens a private file up. A file that did
// not exist yet (or had no list) takes its folder's entries.
class KeptAccessList {
 public:
  KeptAccessList() = default;
  KeptAccessList(const KeptAccessList&) = delete;
  KeptAccessList& operator=(const KeptAccessList&) = delete;
  ~KeptAccessList() {
    if (old_ != nullptr) ::LocalFree(old_);
  }

  // The attributes for the new file (null: inherited entries), or the system's error.
  [[nodiscard]] std::expected<SECURITY_ATTRIBUTES*, DWORD> From(const std::filesystem::path& path) {
    ACL* acl = nullptr;
    DWORD error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &acl, nullptr, &old_);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return nullptr;
    if (error != ERROR_SUCCESS) return std::unexpected(error);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorControl(old_, &control, &revision)) {
      return std::unexpected(::GetLastError());
    }
    if (acl == nullptr) return nullptr;
    SECURITY_DESCRIPTOR_CONTROL protection = control & SE_DACL_PROTECTED;
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, protection)) {
      return std::unexpected(::GetLastError());
    }
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR old_ = nullptr;  // holds the list the new descriptor points at
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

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

std::expected<void, FileFailure> WriteNewFile(const std::filesystem::path& path,
                                              std::string_view data) {
  OwnerOnly owner_only(OwnerOnly::Kind::File);
  auto attributes = ownerOnlyFile(owner_only);
  if (!attributes) return std::unexpected(attributes.error());
  return writeNew(path, data, *attributes);
}

std::expected<void, FileFailure> AppendToFile(const std::filesystem::path& path,
                                              std::string_view data) {
  // FILE_APPEND_DATA alone: every write lands at the end, as O_APPEND does. The owner-only
  // list applies when the file is made here; handles are not inherited.
  OwnerOnly owner_only(OwnerOnly::Kind::File);
  auto attributes = ownerOnlyFile(owner_only);
  if (!attributes) return std::unexpected(attributes.error());
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, *attributes,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(FileFailure{"open", lastError()});
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, p, chunk, &written, nullptr) || written == 0) {
      FileFailure failure{"write", lastError()};
      ::CloseHandle(file);
      return std::unexpected(failure);
    }
    p += written;
    left -= written;
  }
  if (!::CloseHandle(file)) return std::unexpected(FileFailure{"close", lastError()});
  return {};
}

std::expected<void, FileFailure> ReplaceFileContent(const std::filesystem::path& path,
                                                    std::string_view data) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  KeptAccessList kept;
  auto attributes = kept.From(path);
  if (!attributes) {
    return std::unexpected(
        FileFailure{"open", {static_cast<int>(attributes.error()), std::system_category()}});
  }
  std::filesystem::path temp;
  std::expected<void, FileFailure> written;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
    temp = path;
    temp += "." + suffix + ".tmp";
    written = writeNew(temp, data, *attributes);
    if (written || written.error().code != std::errc::file_exists) break;
  }
  if (!written) {
    if (written.error().op != "open") ::DeleteFileW(temp.c_str());
    return written;
  }
  // writeNew closed the file; flush it before it takes the old one's place.
  HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || !::FlushFileBuffers(file)) {
    FileFailure failure{"sync", lastError()};
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ::DeleteFileW(temp.c_str());
    return std::unexpected(failure);
  }
  ::CloseHandle(file);
  if (!::MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    FileFailure failure{"rename", lastError()};
    ::DeleteFileW(temp.c_str());
    return std::unexpected(failure);
  }
  return {};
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
