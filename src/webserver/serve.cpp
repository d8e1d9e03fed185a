// Starting the web interface: the plain and HTTPS listeners serving the route table.
#include "webserver/serve.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "http/tls.h"
#include "logging/logger.h"
#include "sys/descriptors.h"
#include "sys/exit.h"
#include "sys/file.h"
#include "sys/host_name.h"
#include "sys/restart.h"
#include "webserver/browser.h"
#include "webserver/routes.h"

namespace webserver {

namespace {

[[noreturn]] void serveForever() {
  // The listener serves on its own threads; this thread only keeps it alive.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// How long a run that replaces an earlier one waits for that run's ports, and how often it
// tries them.
constexpr auto kPortPatience = std::chrono::seconds(60);
constexpr auto kPortRetry = std::chrono::milliseconds(250);

// Binds with `bind`; when that fails, tries again until `patience` has passed.
template <typename Bind>
auto bindPatiently(const Bind& bind, std::chrono::milliseconds patience, const std::string& port)
    -> decltype(bind()) {
  auto bound = bind();
  if (bound || patience.count() == 0) return bound;
  logging::Printf("Port {} is not free yet after the restart; trying it for up to {} s", port,
                  std::chrono::duration_cast<std::chrono::seconds>(patience).count());
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!bound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPortRetry);
    bound = bind();
  }
  return bound;
}

// The plain listener's address.
std::string plainURL(const Server& server) {
  return "http://" + server.config.Host + ":" + server.config.Port();
}

// The listeners' limits: as many connections as the descriptors the process may hold allow,
// after raising that limit as far as the system lets it.
http::Limits listenerLimits(int listeners) {
  http::Limits limits;
  auto raised = sys::RaiseDescriptorLimit();
  if (!raised) logging::Printf("Open files limit: {}", raised.error());
  const std::optional<uint64_t> descriptors = raised ? *raised : sys::DescriptorLimit();
  limits.maxConnections = http::ConnectionCap(descriptors, listeners);
  if (descriptors) {
    logging::Printf("Open files: up to {}; connections: up to {} per listener", *descriptors,
                    limits.maxConnections);
  }
  return limits;
}

}  // namespace

std::string MachineName() {
  auto name = sys::HostName();
  if (!name) {
    logging::Printf("host name: {}", name.error());
    return "";
  }
  return *name;
}

std::string getServerURL(const Server& server) {
  const auto& c = server.config;
  if (c.UseSSL) return "https://" + c.Host + ":" + c.SecurePort;
  return plainURL(server);
}

std::expected<void, std::string> startUnsecureServer(Server& server, const http::Limits& limits) {
  auto& config = server.config;
  const std::string configuredPort = config.Port();
  auto socket =
      bindPatiently([&] { return http::BindTCP(config.Host, configuredPort, limits.backlog); },
                    server.portPatience, configuredPort);
  if (!socket) {
    logging::Println("Unable to bind to configured port, using random port");
    socket = http::BindTCP(config.Host, "0", limits.backlog);
    if (socket) config.SetPort(std::to_string(http::BoundPort(*socket)));
  }
  if (!socket) {
    printOut("Server unable to bind to port " + configuredPort + "\n");
    logging::Println("ListenAndServe:  " + socket.error());
    return std::unexpected(socket.error());
  }

  if (config.OpenBrowser) {
    logging::Println("Opening browser automatically");
    std::thread([url = getServerURL(server)] {
      if (auto opened = OpenBrowser(url); !opened) logging::Println(opened.error());
    }).detach();
  }

  // With HTTPS the https address comes first (it is the one the browser opens); the plain one
  // serves as well, and programs that print may prefer it.
  std::string addresses = "  " + getServerURL(server) + "\n";
  if (config.UseSSL) addresses += "  " + plainURL(server) + "\n";
  printOut("Starting Wexlow Print Server " + server.VERSION + " at:\n" + addresses +
           "  Ctrl + C to stop\n");
  if (config.UseSSL) {
    logging::Printf("Serving at {} and {}", getServerURL(server), plainURL(server));
  } else {
    logging::Printf("Serving at {}", plainURL(server));
  }

  http::Listener listener(server.router, *socket, limits);
  listener.Start();
  serveForever();
}

void startSecureServer(Server& server, const http::Limits& limits) {
  const auto& config = server.config;
  std::filesystem::path dir = sys::Utf8Path(config.ExecPath);
  if (dir.empty()) {
    // The certificate files are then looked for in the working folder.
    logging::Println("error determining exec dir :: the executable's folder is unknown");
  }
  const std::string certFile = (dir / "cert.pem").string();
  const std::string keyFile = (dir / "key.pem").string();
  auto socket = bindPatiently(
      [&] {
        return http::BindTLS(config.Host, config.SecurePort, certFile, keyFile,
                             http::ServerTls(dir.string()), limits.backlog);
      },
      server.portPatience, config.SecurePort);
  if (!socket) {
    printOut("Server unable to bind to port " + config.SecurePort + "\n");
    logging::Println("ListenAndServe:  " + socket.error());
    return;
  }
  http::Listener listener(server.router, *socket, limits);
  listener.Start();
  serveForever();
}

std::expected<void, std::string> Listen(configuration::Config& config, const std::string& version,
                                        HeartbeatSender sendHeartbeat,
                                        std::shared_ptr<const printroad::Backend> backend) {
  // Shared with the HTTPS task, which may outlive this frame when the plain listener fails.
  auto server = std::make_shared<Server>(config, version);
  server->backend = backend.get();
  server->sharedBackend = std::move(backend);
  server->labelsPrinted = 0;
  server->machineName = MachineName();
  server->sendHeartbeat = std::move(sendHeartbeat);
  server->exitProcess = sys::ExitProcess;
  server->restartProcess = sys::RestartProcess;
  if (sys::ReplacesEarlierRun()) server->portPatience = kPortPatience;
  const std::filesystem::path keyFile = sys::Utf8Path(config.ExecPath) / kIdempotencyFile;
  if (server->backend != nullptr && server->backend->journal != nullptr &&
      !server->backend->journal->File().empty()) {
    // The keys live in the job journal; a key file of an older run is moved into it once. A
    // journal kept in memory (its file could not be opened) would forget them at a restart:
    // they stay in their own file then.
    auto table = JournalKeys(*server->backend->journal);
    IdempotencyStore::TakeOver(keyFile, *table);
    server->idempotency = std::make_unique<IdempotencyStore>(std::move(table));
  } else {
    server->idempotency = std::make_unique<IdempotencyStore>(keyFile);
  }
  logging::Printf("Host: {}", config.Host);
  logging::Printf("Port: {}", config.Port());
  logging::Printf("Printer: {}", config.Printer());
  logging::Printf("HeartBeatInterval: {}", config.HeartBeatInterval);
  RegisterRoutes(*server);
  const http::Limits limits = listenerLimits(config.UseSSL ? 2 : 1);
  if (config.UseSSL) {
    std::thread([server, limits] { startSecureServer(*server, limits); }).detach();
  }
  return startUnsecureServer(*server, limits);
}

}  // namespace webserver
