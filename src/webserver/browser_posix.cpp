// Opening an address in the default browser through xdg-open.
#include <Poco/Exception.h>
#include <Poco/Process.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "webserver/browser.h"

namespace webserver {

namespace {

// The first executable `name` on PATH, or "" when there is none.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

std::expected<void, std::string> OpenBrowser(const std::string& url) {
  std::string opener = findOnPath("xdg-open");
  if (opener.empty()) {
    return std::unexpected("exec: \"xdg-open\": executable file not found in $PATH");
  }
  try {
    Poco::ProcessHandle handle = Poco::Process::launch(opener, std::vector<std::string>{url});
    int status = handle.wait();
    if (status != 0) return std::unexpected("xdg-open: exit status " + std::to_string(status));
  } catch (const Poco::Exception& e) {
    return std::unexpected("xdg-open: " + e.displayText());
  }
  return {};
}

}  // namespace webserver
