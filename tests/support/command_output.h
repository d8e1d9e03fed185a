// Test helper: the output of a shell command the test composes from its own paths and ports.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace testsupport {

// Standard output of `command` run by the shell (standard error goes where the test's goes).
inline std::string CommandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

}  // namespace testsupport
