// The owner-only access list for new files and folders, built from the process token's user.
#include "sys/owner_only_windows.h"

#include "sys/wide_windows.h"

namespace sys {

// Reads the user's SID from the process token into user_, builds the list in acl_, then links both
// into descriptor_, which stores pointers to them rather than copies. Calling again rebuilds the
// same buffers under any pointer returned earlier.
std::expected<SECURITY_ATTRIBUTES*, std::string> OwnerOnly::Get() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return std::unexpected("token: " + ErrorText(::GetLastError()));
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The call above passes no buffer, so it only reports the size needed.
  user_.resize(size);
  BOOL ok = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
  // Saved first, because CloseHandle may overwrite the thread's last error.
  DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return std::unexpected("token: " + ErrorText(error));
  PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  // ACCESS_ALLOWED_ACE already counts the SID's first four bytes, so a 28-byte SID gives 8 + 12 +
  // 28 = 48, four to spare.
  DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  acl_.resize(acl_size);
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  DWORD inherit = kind_ == Kind::Folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  // The chain stops at the first failure, so GetLastError still describes that step.
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
      !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return std::unexpected("access list: " + ErrorText(::GetLastError()));
  }
  attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  return &attributes_;
}

}  // namespace sys
