// This machine's host name as the system reports it.
#pragma once

#include <expected>
#include <string>

namespace sys {

// The host name (gethostname; on Windows the DNS host name of the computer), in UTF-8. May be
// empty where the system has none set. The error reads "gethostname: reason".
[[nodiscard]] std::expected<std::string, std::string> HostName();

}  // namespace sys
