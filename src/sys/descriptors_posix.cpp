// The descriptor limit on POSIX systems: RLIMIT_NOFILE.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "sys/descriptors.h"

namespace sys {

// Both functions ask the kernel for the soft limit on each call and keep no state, so a query
// after a raise sees its result.
std::expected<std::optional<uint64_t>, std::string> RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::string("getrlimit RLIMIT_NOFILE: ") + std::strerror(errno));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Copied back only on success: with soft 1024 and hard 4096, a refusal still returns 1024.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

std::optional<uint64_t> DescriptorLimit() {
  rlimit limit{};
  // RLIM_INFINITY is a marker, not a count, so it must not reach the cast below.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace sys
