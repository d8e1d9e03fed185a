// Opening an address in the default browser through xdg-open.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  // The opener gets no terminal: a text-mode browser must not take over the console the server
  // was started from, and a long-lived browser must not hold a pipe of ours open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> argv{opener.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected("xdg-open: " + std::string(std::strerror(err)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("xdg-open: " + std::string(std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return std::unexpected("xdg-open: exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected("xdg-open: killed by signal " + std::to_string(WTERMSIG(status)));
  }
  return {};
}

}  // namespace webserver
