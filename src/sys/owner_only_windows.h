// Security attributes that admit the user the server runs as and nobody else (Windows only).
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <vector>

namespace sys {

// A protected access list with one entry, full control for the user the server runs as, who
// is also made the owner. Inheritance from the parent folder is blocked, so no "Users",
// "Everyone" or administrators' entry is added. A folder's entry is also passed on to every
// file and folder made inside it.
class OwnerOnly {
 public:
  enum class Kind { File, Folder };

  explicit OwnerOnly(Kind kind) : kind_(kind) {}
  // The attributes point into this object.
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // Attributes for CreateFileW or CreateDirectoryW (handles not inherited), valid while this
  // object lives. The error names the step: "token: reason" or "access list: reason".
  [[nodiscard]] std::expected<SECURITY_ATTRIBUTES*, std::string> Get();

 private:
  Kind kind_;
  std::vector<char> user_;
  std::vector<char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace sys
