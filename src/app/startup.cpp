// The server's start-up sequence, from finding its folder to serving the web interface.
#include "app/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "app/build_info.h"
#include "app/queues.h"
#include "configuration/first_run.h"
#include "detecthost/detect.h"
#include "logging/logger.h"
#include "webserver/listen.h"
#include "wxprint/wxprint.h"

namespace app {
namespace {

std::expected<std::string, std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected("read " + path + ": " + std::strerror(err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void orThrow(const std::expected<void, std::string>& done) {
  if (!done) throw std::runtime_error(done.error());
}

}  // namespace

StartupHooks SystemHooks() {
  StartupHooks h;
  h.version = Version;
  h.buildDate = BuildDate;
  h.execFolder = ExecutableFolder;
  h.determineLocalIP = [] { return detecthost::DetermineLocalIP(); };
  h.listen = webserver::Listen;
  return h;
}

int Run(configuration::Config& config, const StartupHooks& hooks, std::ostream& out,
        std::ostream& err) {
  const std::string execPath = hooks.execFolder();
  // An empty folder leaves "log.log" relative, so it is opened in the working folder; a log
  // that cannot be opened switches logging off for the run.
  logging::Open(std::filesystem::path(execPath) / "log.log");

  try {
    orThrow(configuration::createConfigFileIfNotExist(execPath));
    orThrow(configuration::createCertFileIfNotExist(execPath));
    orThrow(configuration::createCertKeyFileIfNotExist(execPath));

    logging::Printf("Starting Wexlow Print Server (v{})", hooks.version);
    logging::Printf("Build Date: {}", hooks.buildDate);
    logging::Printf("Running from dir: {}", execPath);
    const std::string configPath = execPath + "/config.json";
    logging::Println(configPath);

    auto text = readFile(configPath);
    if (!text) {
      out << "Unable to open config.json" << std::endl;
      logging::Println("Unable to open config.json");
      logging::Println(text.error());
      return 1;
    }
    if (auto parsed = configuration::Parse(*text, config); !parsed) {
      out << "Unable to parse config.json" << std::endl;
      logging::Println("Unable to parse config.json");
      logging::Println(parsed.error());
      return 1;
    }

    config.Version = hooks.version;
    config.BuildDate = hooks.buildDate;
    config.ExecPath = execPath;
    config.New();

    // The queue handler's default printer object, named as the configuration now stands.
    const wxprint::Printer printerConn(config.Printer());

    // One poller task per configured queue, started before the host detection below so queued
    // labels print while it waits on the resolver. They run for the rest of the process.
    auto pollers = startPrintQueues(config, printerConn, hooks.queues);

    if (config.Host.empty()) config.Host = hooks.determineLocalIP();

    // The heartbeat task joins here: when config.HeartBeatURL is set, log "Starting heart beat
    // routine since it is specified in config" and start it with config.HeartBeatInterval.

    hooks.listen(config, hooks.version);
  } catch (const std::exception& e) {
    logging::Close();
    out << "Server stopped" << std::endl;
    err << e.what() << std::endl;
    return 2;
  } catch (...) {
    logging::Close();
    out << "Server stopped" << std::endl;
    err << "unknown error" << std::endl;
    return 2;
  }
  logging::Close();
  out << "Server stopped" << std::endl;
  return 0;
}

}  // namespace app
