// How many descriptors (open files and sockets) the process may hold.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace sys {

// Raises the process's limit of open descriptors to the most the system allows it (on Linux
// the soft limit to the hard one) and returns the limit now in force; nullopt where the system
// sets no such per-process limit (Windows: sockets and handles are not counted against one).
// Fails, with the reason, when the limit cannot be read; a raise the system refuses leaves the
// limit as it was and returns that.
[[nodiscard]] std::expected<std::optional<uint64_t>, std::string> RaiseDescriptorLimit();

// The limit of open descriptors in force; nullopt where there is none (or it cannot be read).
std::optional<uint64_t> DescriptorLimit();

}  // namespace sys
