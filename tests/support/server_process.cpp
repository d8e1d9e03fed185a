// Runs the built printserver executable as a real process in a private temporary folder.
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Builds a private folder holding a link to or copy of the server executable, spawns it there and
// lets a test watch it through TCP connects, captured output and its log. Environment, working
// folder and descriptor limit are only stored until Start applies them. The child's state lives in
// pid_ and status_: reap alone calls waitpid and fills status_, and Running, the Wait methods,
// Stop and the destructor all go through it. One object can run the server several times, one run
// after another.
extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The pause between two looks in every Wait loop, so the default 20 s timeout allows at most about
// 800 rounds.
constexpr auto kPoll = std::chrono::milliseconds(25);

// Gives "" for a file that cannot be opened as well as for an empty one, so the polling methods
// can treat output that does not exist yet as "nothing so far".
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the error number as an argument because posix_spawn returns its error, and because a
// cleanup call may overwrite errno before the throw.
std::runtime_error sysError(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace

fs::path ServerProcess::BuiltBinary() {
  const char* build = std::getenv("PRINTSERVER_BUILD_DIR");
  // An empty value counts as unset; otherwise the result would be a path relative to the current
  // folder.
  if (build == nullptr || *build == '\0') {
    throw std::runtime_error("PRINTSERVER_BUILD_DIR is not set");
  }
  return fs::path(build) / "src" / "app" / "printserver";
}

int ServerProcess::FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw sysError("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the chosen number back into the same
  // structure.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(s);
    throw sysError("bind 127.0.0.1:0", err);
  }
  ::close(s);
  return ntohs(a.sin_port);
}

std::string ServerProcess::ConfigJSON(int port, std::string_view extraMembers) {
  // The port is written as a JSON string: 8080 gives "port": "8080". The object stays open here so
  // that extra members can follow, each call supplying them without a leading comma.
  std::string text = "{\"host\": \"127.0.0.1\", \"port\": \"" + std::to_string(port) +
                     "\", \"printer\": \"zebra\", \"open_browser\": false";
  if (!extraMembers.empty()) {
    text += ", ";
    text += extraMembers;
  }
  text += "}";
  return text;
}

ServerProcess::ServerProcess() {
  std::string tmpl = (fs::temp_directory_path() / "printserver-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root_ can be
  // set only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw sysError("mkdtemp", errno);
  root_ = tmpl;
  dir_ = root_ / "server";
  fs::create_directory(dir_);
  workDir_ = dir_;
  fs::path bin = BuiltBinary();
  std::error_code ec;
  // A hard link keeps the test cheap; /proc/self/exe of a hard link names the link itself.
  fs::create_hard_link(bin, dir_ / "printserver", ec);
  // Hard links cannot cross file systems, so a build folder on another one than the temporary
  // folder ends up here.
  if (ec) fs::copy_file(bin, dir_ / "printserver", fs::copy_options::overwrite_existing);
  // The module the server loads from its folder to serve HTTPS, where the build makes one.
  fs::path tls = bin.parent_path() / "printserver-tls.so";
  if (fs::exists(tls)) {
    ec.clear();
    fs::create_hard_link(tls, dir_ / "printserver-tls.so", ec);
    if (ec) fs::copy_file(tls, dir_ / "printserver-tls.so", fs::copy_options::overwrite_existing);
  }
  env_["BROWSER"] = "true";
}

ServerProcess::~ServerProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so no
  // signal is sent then.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    // Waits until the killed child is really gone, which leaves no zombie and lets the folder be
    // removed without it still writing there.
    reap(true);
  }
  if (!keep_) {
    std::error_code ec;
    // Tests may have made parts read-only; give write access back before removing.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory follows symbolic links, so the second test keeps permissions outside the
      // folder unchanged. The iterator enters a directory only at the next increment, after access
      // has been restored.
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(root_, ec);
  }
}

void ServerProcess::WriteFile(std::string_view name, std::string_view content) const {
  fs::path p = dir_ / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushes the content to the file now, so a server started next reads all of it; the chmod then
  // sets the mode whatever the umask is.
  out.close();
  ::chmod(p.c_str(), 0644);
}

std::string ServerProcess::ReadFile(std::string_view name) const { return readAll(dir_ / name); }

void ServerProcess::SetEnv(const std::string& name, const std::string& value) {
  env_[name] = value;
}

// Stores an empty entry instead of erasing the name: Start skips inherited variables that have an
// entry here, while an erased name would let the parent's value through.
void ServerProcess::UnsetEnv(const std::string& name) { env_[name] = std::nullopt; }

void ServerProcess::Start() {
  // A child that has ended still counts as running until reap has recorded it, so call Running,
  // WaitForExit or Stop before starting again.
  if (pid_ > 0 && !status_) throw std::runtime_error("server already running");
  status_.reset();

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    if (env_.count(name) == 0) envText.emplace_back(kv);
  }
  for (const auto& [name, value] : env_) {
    if (value) envText.push_back(name + "=" + *value);
  }
  // Pointers are taken only once envText is complete, because growing the vector would move its
  // strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = (dir_ / "printserver").string();
  std::vector<char*> argv{exe.data(), nullptr};
  // prlimit sets the limit and then executes the server in its own place (same process).
  std::string prlimit = "/usr/bin/prlimit";
  // A limit of 64 gives "--nofile=64:64", soft and hard. Without a limit the text is built from 0
  // but not used.
  std::string nofile = "--nofile=" + std::to_string(descriptorLimit_.value_or(0)) + ":" +
                       std::to_string(descriptorLimit_.value_or(0));
  std::string ddash = "--";
  std::string program = exe;
  if (descriptorLimit_) argv = {prlimit.data(), nofile.data(), ddash.data(), exe.data(), nullptr};
  const std::string& spawned = descriptorLimit_ ? prlimit : program;
  std::string out = (root_ / "stdout.txt").string();
  std::string err = (root_ / "stderr.txt").string();
  std::string wd = workDir_.string();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties the file at each start, so the Wait methods cannot match text from an earlier
  // run.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, wd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec. Clearing the mask and restoring the defaults keeps
  // the test program's own signal setup from shielding the server against SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child leader of a new group whose id is its pid; that is why kill(-pid_)
  // reaches it and its children but not the test program.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spawned.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw sysError("spawn " + exe, rc);
  pid_ = pid;
}

// Returns true when there is nothing left to wait for: never started, already recorded or just
// ended. False is possible only without blocking, while the child still runs.
bool ServerProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // If waitpid fails, these defaults are recorded (not exited, code -1, signal 0), so the waiting
  // loops still come to an end.
  ExitStatus s;
  if (r == pid_ && WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (r == pid_ && WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
  return true;
}

bool ServerProcess::Running() { return pid_ > 0 && !reap(false); }

bool ServerProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (ok) return true;
    }
    // Checked after the attempt, so even a zero timeout tries the port once, and a server that
    // died early does not use up the whole timeout.
    if (!Running() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool ServerProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (Stdout().find(needle) != std::string::npos) return true;
    // Reads once more, as the child may have written the text between the first read and its end.
    if (!Running()) return Stdout().find(needle) != std::string::npos;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool ServerProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (Log().find(needle) != std::string::npos) return true;
    if (!Running()) return Log().find(needle) != std::string::npos;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<int> ServerProcess::WaitForServedPort(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    std::string out = Stdout();
    size_t b = out.find("Starting Wexlow Print Server");
    if (b != std::string::npos) {
      size_t at = out.find("at:\n", b);
      // The line must be complete: without its newline a half-written port such as "80" of "8080"
      // could be taken for the whole.
      size_t eol = at == std::string::npos ? std::string::npos : out.find('\n', at + 4);
      if (eol != std::string::npos) {
        std::string url = out.substr(at + 4, eol - at - 4);
        size_t colon = url.rfind(':');
        if (colon != std::string::npos) {
          try {
            return std::stoi(url.substr(colon + 1));
          } catch (const std::exception&) {
            return std::nullopt;
          }
        }
      }
    }
    if (!Running() || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<ExitStatus> ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (reap(false)) return status_;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

ExitStatus ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return ExitStatus{};
  // A child that ended by itself keeps its own status and is not signalled.
  if (reap(false)) return *status_;
  ::kill(-pid_, SIGTERM);
  if (auto s = WaitForExit(grace)) return *s;
  ::kill(-pid_, SIGKILL);
  // SIGKILL cannot be caught, so this blocks only briefly, and it fills status_ for the return.
  reap(true);
  return *status_;
}

std::string ServerProcess::Stdout() const { return readAll(root_ / "stdout.txt"); }
std::string ServerProcess::Stderr() const { return readAll(root_ / "stderr.txt"); }

}  // namespace testsupport
