// Private files with the Windows API: CREATE_NEW / _O_EXCL creation in the user's own
// temporary folder, handles not inherited; private folders with an owner-only access list.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "sys/temp_file.h"
#include "sys/wide_windows.h"

namespace sys {
namespace {

std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// A security descriptor for a new folder that only the user the server runs as may open: one
// entry granting that user full control, passed on to every file and folder made inside, and
// inheritance from the parent folder blocked so no "Users" or "Everyone" entry is added.
class OwnerOnlyFolder {
 public:
  [[nodiscard]] std::expected<SECURITY_ATTRIBUTES*, std::string> Get() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return std::unexpected("token: " + ErrorText(::GetLastError()));
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    BOOL ok = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    DWORD error = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) return std::unexpected("token: " + ErrorText(error));
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                 FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return std::unexpected("access list: " + ErrorText(::GetLastError()));
    }
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  std::vector<char> user_;
  std::vector<char> acl_;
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
  // CREATE_NEW never opens an existing file; no sharing while the document is written.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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

std::expected<void, FileFailure> AppendToFile(const std::filesystem::path& path,
                                              std::string_view data) {
  // FILE_APPEND_DATA alone: every write lands at the end, as O_APPEND does. Handles are not
  // inherited (no security attributes asking for it).
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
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
  std::filesystem::path temp;
  std::expected<void, FileFailure> written;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
    temp = path;
    temp += "." + suffix + ".tmp";
    written = WriteNewFile(temp, data);
    if (written || written.error().code != std::errc::file_exists) break;
  }
  if (!written) {
    if (written.error().op != "open") ::DeleteFileW(temp.c_str());
    return written;
  }
  // WriteNewFile closed the file; flush it before it takes the old one's place.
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
  OwnerOnlyFolder owner_only;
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
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 12; ++i) name.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
    std::filesystem::path path = dir / name;
    int fd = -1;
    err = _wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT,
                    _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (err == EEXIST) continue;
    if (err != 0) break;
    std::FILE* file = _wfdopen(fd, L"w+b");
    if (file == nullptr) {
      err = errno;
      _close(fd);
      _wremove(path.c_str());
      return std::unexpected(std::string("open temporary file: ") + std::strerror(err));
    }
    return TempFile{path, file};
  }
  return std::unexpected("create temporary file in " + dir.string() + ": " + std::strerror(err));
}

}  // namespace sys
