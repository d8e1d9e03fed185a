// Starting the web interface: the plain and HTTPS listeners serving the route table.
#pragma once

#include <expected>
#include <string>

#include "configuration/config.h"
#include "http/listener.h"
#include "webserver/server.h"

namespace webserver {

// Serves the web interface for the rest of the process: resets the label counter, logs the
// listener settings, registers the routes, starts the HTTPS listener task when
// config.UseSSL is set and serves plain HTTP on the calling thread. `config` must outlive the
// process's serving; `version` is the program's version text shown to users; `sendHeartbeat`
// sends the last heartbeat on /shutdown (Server::sendHeartbeat); labels print through
// `backend` (with its job journal), the system's when null.
// Returns only on a fatal failure (no port could be bound), with its reason.
[[nodiscard]] std::expected<void, std::string> Listen(
    configuration::Config& config, const std::string& version, HeartbeatSender sendHeartbeat,
    std::shared_ptr<const printroad::Backend> backend = nullptr);

// The pieces of Listen, for tests and benchmarks.

// This machine's host name, "" when the system does not tell it.
std::string MachineName();

// The address shown to the user and opened in the browser: "https://Host:SecurePort" when
// UseSSL is set, else "http://Host:Port".
std::string getServerURL(const Server& server);

// Binds Host:Port (falling back to a system-chosen port, written into config's Port), opens the
// browser when asked, prints the banner and serves on the calling thread. The banner names
// getServerURL(), and with HTTPS the plain address on the next line as well; the log line
// "Serving at ..." names the same addresses. Returns only when no port can be bound, with the
// reason.
[[nodiscard]] std::expected<void, std::string> startUnsecureServer(Server& server,
                                                                   const http::Limits& limits = {});

// Serves HTTPS on Host:SecurePort with cert.pem and key.pem from the executable's folder
// (config.ExecPath). Returns only when that fails, after printing and logging the failure.
void startSecureServer(Server& server, const http::Limits& limits = {});

}  // namespace webserver
