// Runs the built printserver executable as a real process in a private temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// How a child process ended: `code` is the exit status when `exited`, else `signal` killed it.
struct ExitStatus {
  bool exited = false;
  int code = -1;
  int signal = 0;
};

// One server process and its folder. The folder (Dir()) holds a hard link (or copy) of
// $PRINTSERVER_BUILD_DIR/src/app/printserver, so the server treats it as its executable's
// folder: config.json, log.log, cert.pem and key.pem appear there. The process's standard
// output and error go to files in a sibling folder, never into Dir(), so they do not disturb
// tests that look at the executable's folder.
//
// The child starts with the parent's environment plus BROWSER=true (so an "open browser"
// step runs a harmless program instead of a real browser), stdin from /dev/null, the working
// folder Dir() unless SetWorkingDir says otherwise, and in a process group of its own.
// The destructor kills a process that still runs (SIGKILL to its group) and removes the folders.
class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The executable that is copied: $PRINTSERVER_BUILD_DIR/src/app/printserver.
  static std::filesystem::path BuiltBinary();

  // A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
  static int FreePort();

  // A config.json text for tests: host "127.0.0.1", the given port, printer "zebra",
  // open_browser false, plus the extra members given as raw JSON text (e.g.
  // R"("use_ssl": true, "secure_port": "9443")"), inserted before the closing brace.
  static std::string ConfigJSON(int port, std::string_view extraMembers = "");

  // The executable's folder.
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Path(std::string_view name) const { return dir_ / name; }

  // Writes `content` to Dir()/name (mode 0644), replacing what is there.
  void WriteFile(std::string_view name, std::string_view content) const;
  void WriteConfig(std::string_view json) const { WriteFile("config.json", json); }
  // Contents of Dir()/name, or "" when it cannot be read.
  std::string ReadFile(std::string_view name) const;

  // Extra environment for the next Start; Unset removes a variable inherited from the parent.
  void SetEnv(const std::string& name, const std::string& value);
  void UnsetEnv(const std::string& name);
  void SetWorkingDir(std::filesystem::path dir) { workDir_ = std::move(dir); }
  // Starts the process with its limit of open descriptors (soft and hard) at `limit`.
  void SetDescriptorLimit(uint64_t limit) { descriptorLimit_ = limit; }

  // Starts the process (throws std::runtime_error when it cannot be spawned).
  void Start();
  pid_t Pid() const { return pid_; }
  // True while the process has not ended (reaps it when it has).
  bool Running();

  // Polls until a TCP connection to 127.0.0.1:port succeeds, the process ends, or the time
  // is up. True when the port accepted.
  bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Polls until `needle` occurs in stdout / log.log, the process ends, or the time is up.
  bool WaitForStdout(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits for the banner on stdout ("Starting Wexlow Print Server ... at:\n  http(s)://h:p")
  // and returns the port of the address it shows, or nullopt when none appeared in time.
  std::optional<int> WaitForServedPort(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits for the process to end by itself; nullopt when it still runs after `timeout`.
  std::optional<ExitStatus> WaitForExit(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // SIGTERM to the process group, then SIGKILL after `grace`; returns how it ended.
  // Returns the recorded status when the process had already ended.
  ExitStatus Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  std::string Stdout() const;
  std::string Stderr() const;
  std::string Log() const { return ReadFile("log.log"); }

  // Keeps the folders after destruction (for debugging a failing test).
  void KeepFolder() { keep_ = true; }

 private:
  bool reap(bool block);

  std::filesystem::path root_;  // holds dir_ and the output files
  std::filesystem::path dir_;
  std::filesystem::path workDir_;
  std::optional<uint64_t> descriptorLimit_;
  std::map<std::string, std::optional<std::string>> env_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool keep_ = false;
};

}  // namespace testsupport
