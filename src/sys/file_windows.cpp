// Whole files with the Windows API: CREATE_NEW creation, owner-only or kept access lists,
// flushing before a replacing rename; handles and descriptors never inherited.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "sys/file.h"
#include "sys/owner_only_windows.h"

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

// The attributes a new file with `access` is made with (null: the folder's entries).
std::expected<SECURITY_ATTRIBUTES*, FileFailure> accessAttributes(FileAccess access,
                                                                  OwnerOnly& owner_only) {
  if (access == FileAccess::Shared) return nullptr;
  return ownerOnlyFile(owner_only);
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

std::expected<std::string, std::string> ReadWholeFile(const std::filesystem::path& path) {
  int fd = -1;
  errno_t failed =
      _wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD);
  if (failed != 0) {
    return std::unexpected("open " + path.string() + ": " + std::strerror(failed));
  }
  std::string text;
  char buffer[16384];
  while (true) {
    int n = _read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      int error = errno;
      _close(fd);
      return std::unexpected("read " + path.string() + ": " + std::strerror(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  _close(fd);
  return text;
}

bool FileExists(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return true;
  DWORD error = ::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::expected<void, FileFailure> WriteNewFile(const std::filesystem::path& path,
                                              std::string_view data, FileAccess access) {
  OwnerOnly owner_only(OwnerOnly::Kind::File);
  auto attributes = accessAttributes(access, owner_only);
  if (!attributes) return std::unexpected(attributes.error());
  return writeNew(path, data, *attributes);
}

std::expected<void, FileFailure> RestrictToOwner(const std::filesystem::path& path) {
  if (!FileExists(path)) return {};
  OwnerOnly owner_only(OwnerOnly::Kind::File);
  auto attributes = ownerOnlyFile(owner_only);
  if (!attributes) return std::unexpected(attributes.error());
  BOOL present = FALSE, defaulted = FALSE;
  ACL* acl = nullptr;
  if (!::GetSecurityDescriptorDacl((*attributes)->lpSecurityDescriptor, &present, &acl,
                                   &defaulted)) {
    return std::unexpected(FileFailure{"restrict", lastError()});
  }
  // PROTECTED: the folder's entries no longer apply to the file.
  DWORD error =
      ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  if (error != ERROR_SUCCESS) {
    return std::unexpected(
        FileFailure{"restrict", {static_cast<int>(error), std::system_category()}});
  }
  return {};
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
                                                    std::string_view data,
                                                    std::optional<FileAccess> access) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  OwnerOnly owner_only(OwnerOnly::Kind::File);
  KeptAccessList kept;
  std::expected<SECURITY_ATTRIBUTES*, FileFailure> attributes;
  if (access) {
    attributes = accessAttributes(*access, owner_only);
  } else if (auto old = kept.From(path); old) {
    attributes = *old;
  } else {
    attributes = std::unexpected(
        FileFailure{"open", {static_cast<int>(old.error()), std::system_category()}});
  }
  if (!attributes) return std::unexpected(attributes.error());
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

}  // namespace sys
