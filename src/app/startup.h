// The server's start-up sequence, from finding its folder to serving the web interface.
#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <string>

#include "app/queues.h"
#include "configuration/config.h"

namespace app {

// What start-up takes from the platform and from the web interface; tests replace them.
struct StartupHooks {
  std::string version;    // program version, e.g. "0.2.71"
  std::string buildDate;  // build stamp, e.g. "20180420.193322"
  // The folder of the running executable without a closing separator, "" when unknown.
  std::function<std::string()> execFolder;
  // An address of this machine, asked when config.json names no host.
  std::function<std::string()> determineLocalIP;
  // Starts the heartbeat loop as a task of its own with config.HeartBeatInterval, reading
  // `config` for every heartbeat; returns at once.
  // Its labels print through the backend (which keeps the job journal).
  std::function<void(configuration::Config&, std::shared_ptr<const printroad::Backend>)>
      startHeartbeat;
  // Serves the web interface; returns only by throwing on a fatal failure.
  // Serves for the rest of the process; returns only when it cannot, with the reason.
  std::function<std::expected<void, std::string>(configuration::Config&, const std::string& version,
                                                 std::shared_ptr<const printroad::Backend> backend)>
      listen;
  // How the configured queues' sources and pollers are made.
  QueueFactory queues = SystemQueues();
};

// The hooks of the real program: its build values, /proc/self/exe, address detection, the
// heartbeat on libcurl and the web server's Listen.
StartupHooks SystemHooks();

// Runs start-up into `config` and serves until a fatal failure. Returns the process's exit
// status:
//  - 1 when config.json cannot be read or parsed ("Unable to open config.json" / "Unable to
//    parse config.json" on `out` and in the log, the error in the log; no last message);
//  - 2 after a fatal failure (a first-run file that cannot be written, Listen throwing): the
//    log is closed, "Server stopped" goes to `out` and the error's text to `err`;
//  - 0 with "Server stopped" should serving ever return.
// `config` must outlive every task that start-up begins (it is shared by reference).
int Run(configuration::Config& config, const StartupHooks& hooks, std::ostream& out,
        std::ostream& err);

// Process-wide settings made before start-up: a broken client connection must never end the
// process (SIGPIPE ignored), and standard output is line-buffered so the banner shows at once
// when redirected. On Windows a run started by a restart first waits for the run it replaces
// to end (sys::AwaitReplacedProcess).
void PrepareProcess();

// The folder of the running executable, "" when it cannot be found.
std::string ExecutableFolder();

}  // namespace app
