// The descriptor limit on Windows: sockets and handles count against no per-process limit that
// a server reaches before its memory.
#include "sys/descriptors.h"

namespace sys {

std::expected<std::optional<uint64_t>, std::string> RaiseDescriptorLimit() { return std::nullopt; }

std::optional<uint64_t> DescriptorLimit() { return std::nullopt; }

}  // namespace sys
