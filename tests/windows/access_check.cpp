// Makes files in the folder named on the command line the ways the server makes its private
// files, and prints one line per file: "NAME LIST ENTRIES WHO", LIST "protected" or "inherited"
// (whether the file's access list blocks its folder's entries), ENTRIES the number of entries,
// WHO "owner" when every entry allows the user the program runs as and nobody else, "others"
// otherwise; "NAME error: REASON" when a step failed. The Wine proof runs the Windows build of
// it, since an access list shows only on Windows. The server's private temporary folder is
// made in FOLDER too (TMP and TEMP name it).
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sys/file.h"
#include "sys/temp_file.h"
#include "sys/wide_windows.h"

namespace {

// The user the program runs as.
std::vector<char> currentUser() {
  std::vector<char> user;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  ::CloseHandle(token);
  return user;
}

std::string describe(const std::filesystem::path& path, PSID user) {
  ACL* acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &acl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return "error: " + sys::ErrorText(error);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  std::string list = (control & SE_DACL_PROTECTED) != 0 ? "protected" : "inherited";
  if (acl == nullptr) {
    ::LocalFree(descriptor);
    return list + " none others";  // a null list lets everyone in
  }
  bool ownerOnly = acl->AceCount > 0;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(acl, i, &entry)) {
      ownerOnly = false;
      continue;
    }
    auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // denies nothing more to others
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ownerOnly = false;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (!::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user)) ownerOnly = false;
  }
  std::string line =
      list + " " + std::to_string(acl->AceCount) + (ownerOnly ? " owner" : " others");
  ::LocalFree(descriptor);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: access_check FOLDER\n";
    return 2;
  }
  std::filesystem::path dir = sys::Widen(argv[1]);
  std::vector<char> user = currentUser();
  if (user.empty()) {
    std::cout << "error: no user in the process token\n";
    return 1;
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  auto report = [&](const std::string& name, bool made, const std::string& why) {
    std::cout << name << " " << (made ? describe(dir / name, sid) : "error: " + why) << "\n";
  };
  auto failure = [](const auto& result) {
    return result ? std::string() : result.error().op + ": " + result.error().code.message();
  };

  // A file made with no access list of its own: what the folder passes on, for comparison.
  HANDLE plain = ::CreateFileW((dir / "plain.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (plain != INVALID_HANDLE_VALUE) ::CloseHandle(plain);
  report("plain.txt", plain != INVALID_HANDLE_VALUE, sys::ErrorText(::GetLastError()));

  auto created = sys::WriteNewFile(dir / "new.bin", "document");
  report("new.bin", created.has_value(), failure(created));

  auto appended = sys::AppendToFile(dir / "appended.log", "line\n");
  report("appended.log", appended.has_value(), failure(appended));

  // A private file rewritten whole stays private; a shared one stays as its folder makes it.
  auto rewritten = sys::AppendToFile(dir / "private.log", "first\n");
  if (rewritten) rewritten = sys::ReplaceFileContent(dir / "private.log", "second\n");
  report("private.log", rewritten.has_value(), failure(rewritten));

  std::filesystem::copy_file(dir / "plain.txt", dir / "shared.json");
  auto shared = sys::ReplaceFileContent(dir / "shared.json", "{}");
  report("shared.json", shared.has_value(), failure(shared));

  // The server's private temporary folder, made in the folder named, and a file in it; both
  // are left for the caller to look at.
  ::SetEnvironmentVariableW(L"TMP", dir.c_str());
  ::SetEnvironmentVariableW(L"TEMP", dir.c_str());
  auto temp = sys::CreateTempFile("check-");
  if (temp) {
    std::fclose(temp->file);
    std::cout << "temp-folder " << describe(temp->path.parent_path(), sid) << "\n";
    std::cout << "temp-file " << describe(temp->path, sid) << "\n";
  } else {
    std::cout << "temp-file error: " << temp.error() << "\n";
  }
  return 0;
}
