// Running programs on Linux: fork and exec with every other descriptor closed in the child,
// a parent-death signal so no child outlives the server, an address-space limit, poll for
// output and the time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/process.h"

namespace sys {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

[[nodiscard]] std::expected<std::string, std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return std::unexpected("exec: \"" + program + "\": no such file or directory");
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Relative entries are skipped: a program lying in the server's folder is never run by
    // accident.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::unexpected("exec: \"" + program + "\": executable file not found in $PATH");
}

// Descriptors closed when the run ends, whichever way it ends.
struct Fds {
  int fds[8];
  int n = 0;
  int add(int fd) {
    fds[n++] = fd;
    return fd;
  }
  void close(int& fd) {
    if (fd < 0) return;
    for (int i = 0; i < n; ++i) {
      if (fds[i] == fd) fds[i] = -1;
    }
    ::close(fd);
    fd = -1;
  }
  ~Fds() {
    for (int i = 0; i < n; ++i) {
      if (fds[i] >= 0) ::close(fds[i]);
    }
  }
};

// In the child: makes `from` the descriptor `to`, inheritable. dup2 onto itself would keep the
// close-on-exec flag, so that case clears it instead.
void moveFd(int from, int to) {
  if (from == to) {
    ::fcntl(to, F_SETFD, 0);
  } else {
    ::dup2(from, to);
  }
}

// The program's environment: the server's, with the temporary folder variables naming
// `temp_folder` (and nothing else of what they named before).
std::vector<std::string> childEnvironment(const std::filesystem::path& temp_folder) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (name == "TMPDIR" || name == "TEMP" || name == "TMP") continue;
    env.emplace_back(text);
  }
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    env.push_back(std::string(name) + "=" + temp_folder.string());
  }
  return env;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::expected<ProgramResult, std::string> RunProgram(const ProgramRun& run,
                                                     const DataSink& on_data) {
  if (run.argv.empty()) return std::unexpected(std::string("exec: no command"));
  auto program = lookPath(run.argv[0]);
  if (!program) return std::unexpected(program.error());

  Fds fds;
  int null_fd = fds.add(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd < 0) return std::unexpected("open /dev/null: " + errnoText(errno));
  int input_fd = -1;
  if (!run.input_file.empty()) {
    input_fd = fds.add(::open(run.input_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (input_fd < 0) return std::unexpected("open " + run.input_file + ": " + errnoText(errno));
    if (run.remove_input_file) ::unlink(run.input_file.c_str());
  }
  int out[2] = {-1, -1};  // standard output (and error, when merged)
  int err[2] = {-1, -1};  // standard error, when apart
  int status_pipe[2];     // the child reports a failed exec here; closes on a good one
  if (!run.discard_output) {
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errnoText(errno));
    fds.add(out[0]), fds.add(out[1]);
    if (!run.merge_output) {
      if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errnoText(errno));
      fds.add(err[0]), fds.add(err[1]);
    }
  }
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errnoText(errno));
  fds.add(status_pipe[0]), fds.add(status_pipe[1]);

  // Everything the child needs is prepared before fork: between fork and exec a child of a
  // threaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(run.argv.size() + 1);
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (!run.temp_folder.empty()) {
    env_text = childEnvironment(run.temp_folder);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const rlim_t memory = static_cast<rlim_t>(run.max_memory);
  const struct rlimit memory_limit = {memory, memory};
  const pid_t parent = ::getpid();
  const int stdout_fd = run.discard_output ? null_fd : out[1];
  const int stderr_fd = run.discard_output ? null_fd : (run.merge_output ? out[1] : err[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork/exec " + *program + ": " + errnoText(errno));
  if (pid == 0) {
    if (run.end_with_server) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the server ended before the line above
    }
    // Signal settings the server made for itself (SIGPIPE ignored, blocked signals) are not
    // the program's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Move the status pipe above the descriptors being set up, then build 0..3.
    int status_fd = ::fcntl(status_pipe[1], F_DUPFD_CLOEXEC, 10);
    moveFd(null_fd, 0);
    moveFd(stdout_fd, 1);
    moveFd(stderr_fd, 2);
    if (input_fd >= 0) moveFd(input_fd, 3);
    // Nothing else of the server's reaches the program: sockets, the log, other jobs' files.
    int keep_below = input_fd >= 0 ? 4 : 3;
    ::fcntl(status_fd, F_SETFD, FD_CLOEXEC);
    for (int fd = keep_below; fd < status_fd; ++fd) ::close(fd);
    ::close_range(static_cast<unsigned>(status_fd) + 1, ~0U, 0);
    // Set here rather than in the server: the limit belongs to the program alone. A server
    // built with AddressSanitizer maps terabytes of shadow, which this does not touch: the
    // limit only refuses new mappings, and exec replaces them all.
    if (memory > 0 && ::setrlimit(RLIMIT_AS, &memory_limit) != 0) {
      int e = errno;
      (void)!::write(status_fd, &e, sizeof e);
      ::_exit(127);
    }
    if (envp.empty()) {
      ::execv(program->c_str(), argv.data());
    } else {
      ::execve(program->c_str(), argv.data(), envp.data());
    }
    int e = errno;
    (void)!::write(status_fd, &e, sizeof e);
    ::_exit(127);
  }

  // The parent keeps only the reading ends.
  fds.close(status_pipe[1]);
  if (!run.discard_output) {
    fds.close(out[1]);
    if (!run.merge_output) fds.close(err[1]);
  }
  fds.close(input_fd);
  fds.close(null_fd);

  auto reap = [pid]() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
  };

  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(status_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == sizeof exec_errno) {
    reap();
    return std::unexpected("fork/exec " + *program + ": " + errnoText(exec_errno));
  }
  fds.close(status_pipe[0]);

  ProgramResult result;
  const int64_t deadline = run.time_limit.count() > 0 ? nowMs() + run.time_limit.count() : -1;
  bool killed = false;
  auto kill = [&](bool& why) {
    why = true;
    killed = true;
    ::kill(pid, SIGKILL);
  };
  auto capture = [&](const char* data, size_t n) {
    size_t room =
        run.max_captured > result.output.size() ? run.max_captured - result.output.size() : 0;
    result.output.append(data, std::min(room, n));
  };

  int out_fd = run.discard_output ? -1 : out[0];
  int err_fd = run.discard_output || run.merge_output ? -1 : err[0];
  std::vector<char> buffer(64 << 10);
  while (out_fd >= 0 || err_fd >= 0) {
    int timeout = -1;
    if (deadline >= 0) {
      int64_t left = deadline - nowMs();
      if (left <= 0) {
        kill(result.timed_out);
        break;
      }
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd pfd[2];
    int n = 0;
    if (out_fd >= 0) pfd[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) pfd[n++] = {err_fd, POLLIN, 0};
    int ready = ::poll(pfd, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      kill(result.stopped);
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (pfd[i].revents == 0) continue;
      ssize_t r = ::read(pfd[i].fd, buffer.data(), buffer.size());
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool is_out = pfd[i].fd == out_fd;
      if (r <= 0) {
        if (is_out) {
          fds.close(out[0]);
          out_fd = -1;
        } else {
          fds.close(err[0]);
          err_fd = -1;
        }
        continue;
      }
      if (is_out && !run.merge_output) {
        if (on_data && !on_data(std::string_view(buffer.data(), static_cast<size_t>(r)))) {
          kill(result.stopped);
        }
      } else {
        capture(buffer.data(), static_cast<size_t>(r));
      }
    }
    if (killed) break;
  }
  result.exit_status = reap();
  return result;
}

}  // namespace sys
