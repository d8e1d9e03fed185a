// Restarting the server on Linux: exec of /proc/self/exe with the arguments it started with.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "sys/file.h"
#include "sys/restart.h"
#include "sys/temp_file.h"

namespace sys {
namespace {

// Every descriptor above the standard streams closes at the exec. Most are close-on-exec
// from their creation, but not all that libraries make (the HTTP library's poll sets are
// not), and each one left open would stay behind in the new run, once per restart.
void closeOnExecAboveStandardStreams() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one, as /proc lists them.
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    fds.push_back(std::atoi(entry.path().filename().c_str()));
  }
  for (int fd : fds) {
    if (fd <= 2) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::expected<void, std::string> RestartProcess() {
  // The arguments exactly as the program received them, each ended by a NUL.
  auto commandLine = ReadWholeFile("/proc/self/cmdline");
  if (!commandLine) return std::unexpected("restart: " + commandLine.error());
  std::vector<std::string> args;
  for (std::string_view rest = *commandLine; !rest.empty();) {
    size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (args.empty()) args.emplace_back("printserver");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  // The new run makes a private folder of its own.
  RemovePrivateTempFolder();
  closeOnExecAboveStandardStreams();
  // The signal mask is kept across exec; the new run must not start with this thread's.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv("/proc/self/exe", argv.data());
  const int error = errno;
  return std::unexpected("restart: exec /proc/self/exe: " + std::string(std::strerror(error)));
}

void AwaitReplacedProcess() {}

bool ReplacesEarlierRun() { return false; }

}  // namespace sys
