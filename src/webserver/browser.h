// Opening an address in the user's default browser.
#pragma once

#include <expected>
#include <string>

namespace webserver {

// Starts the desktop's opener for `url` (an argument vector, no shell) and waits for it.
// The error text says why no browser could be started.
[[nodiscard]] std::expected<void, std::string> OpenBrowser(const std::string& url);

}  // namespace webserver
