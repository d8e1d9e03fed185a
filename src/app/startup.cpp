// The server's start-up sequence, from finding its folder to serving the web interface.
#include "app/startup.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/build_info.h"
#include "app/queues.h"
#include "configuration/first_run.h"
#include "detecthost/detect.h"
#include "heartbeat/heartbeat.h"
#include "journal/journal.h"
#include "logging/logger.h"
#include "printroad/dispatch.h"
#include "printroad/follow.h"
#include "sys/file.h"
#include "webserver/serve.h"

namespace app {
namespace {

// The end of a start-up that failed: the reason goes to the log first (the Windows program has
// no standard error to show it), then the log is closed and the last message printed.
int stopFatally(std::ostream& out, std::ostream& err, const std::string& reason) {
  logging::Printf("Server stopped: {}", reason);
  logging::Close();
  out << "Server stopped" << std::endl;
  err << reason << std::endl;
  return 2;
}

// The job journal's file, beside config.json.
constexpr const char* kJournalFile = "journal.db";

// The journal's limits as config.json sets them.
journal::Retention retentionOf(const configuration::Config& config) {
  auto atLeast0 = [](int32_t v) { return static_cast<int64_t>(std::max(v, 0)); };
  journal::Retention r;
  r.contentHours = atLeast0(config.JournalContentHours);
  r.contentBytes = static_cast<uint64_t>(atLeast0(config.JournalContentMB)) << 20;
  r.recordDays = atLeast0(config.JournalDays);
  r.records = static_cast<uint64_t>(atLeast0(config.JournalRecords));
  return r;
}

// The backend every label prints through, with the journal it records them in.
struct Printing {
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<printroad::Follower> follower;  // after the journal: stopped before it goes
  printroad::Backend backend;
};

}  // namespace

StartupHooks SystemHooks() {
  StartupHooks h;
  h.version = Version;
  h.buildDate = BuildDate;
  h.execFolder = ExecutableFolder;
  h.determineLocalIP = [] { return detecthost::DetermineLocalIP(); };
  h.startHeartbeat = [](configuration::Config& config,
                        std::shared_ptr<const printroad::Backend> backend) {
    // Runs for the life of the process; `config` outlives it (see main), `backend` is shared.
    std::thread([&config, backend] {
      heartbeat::Env env = heartbeat::SystemEnv();
      env.backend = backend.get();
      heartbeat::Start(config.HeartBeatInterval, config, env);
    }).detach();
  };
  h.listen = [](configuration::Config& config, const std::string& version,
                std::shared_ptr<const printroad::Backend> backend) {
    return webserver::Listen(
        config, version,
        [env = heartbeat::SystemEnv()](const configuration::Config& c) {
          return heartbeat::Send(c, env);
        },
        std::move(backend));
  };
  return h;
}

int Run(configuration::Config& config, const StartupHooks& hooks, std::ostream& out,
        std::ostream& err) {
  const std::string execPath = hooks.execFolder();
  // An empty folder leaves "log.log" relative, so it is opened in the working folder; a log
  // that cannot be opened switches logging off for the run.
  logging::Open(sys::Utf8Path(execPath) / "log.log");

  try {
    if (auto made = configuration::createConfigFileIfNotExist(execPath); !made) {
      return stopFatally(out, err, made.error());
    }

    logging::Printf("Starting Wexlow Print Server (v{})", hooks.version);
    logging::Printf("Build Date: {}", hooks.buildDate);
    logging::Printf("Running from dir: {}", execPath);
    const std::string configPath = execPath + "/config.json";
    logging::Println(configPath);
    // It holds the login's password and the programs' token: a file made readable by all (by
    // an earlier version, or by hand) is narrowed to its owner.
    if (auto narrowed = sys::RestrictToOwner(sys::Utf8Path(configPath)); !narrowed) {
      logging::Printf("Unable to make config.json private to its owner: {} {}", narrowed.error().op,
                      narrowed.error().code.message());
    }

    auto text = sys::ReadWholeFile(sys::Utf8Path(configPath));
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

    // Every label of every source is recorded in the job journal beside config.json; the
    // backend that keeps it is shared with the tasks that print.
    auto printing = std::make_shared<Printing>();
    if (config.Journal) {
      printing->journal =
          journal::Journal::Open(sys::Utf8Path(execPath) / kJournalFile, retentionOf(config));
      printing->backend.journal = printing->journal.get();
      printing->follower =
          std::make_unique<printroad::Follower>(*printing->journal, printing->backend.Spooler());
      printing->backend.follower = printing->follower.get();
      printing->follower->Start();
    } else {
      logging::Println("Job journal switched off in config.json");
    }
    const std::shared_ptr<const printroad::Backend> backend(printing, &printing->backend);

    // The queue handler's default printer object, named as the configuration now stands.
    const printroad::Printer printerConn(config.Printer(), backend.get());

    // One poller task per configured queue, started before the host detection below so queued
    // labels print while it waits on the resolver. They run for the rest of the process.
    auto pollers = startPrintQueues(config, printerConn, hooks.queues);

    if (config.Host.empty()) config.Host = hooks.determineLocalIP();

    // A missing certificate or key is made once the host is final, so that a new certificate
    // also names the address the server reports (the one a browser is sent to).
    for (auto create :
         {configuration::createCertFileIfNotExist, configuration::createCertKeyFileIfNotExist}) {
      if (auto made = create(execPath, config.Host); !made) {
        return stopFatally(out, err, made.error());
      }
    }

    if (!config.HeartBeatURL.empty()) {
      logging::Println("Starting heart beat routine since it is specified in config");
      if (hooks.startHeartbeat) hooks.startHeartbeat(config, backend);
    }

    if (auto served = hooks.listen(config, hooks.version, backend); !served) {
      return stopFatally(out, err, served.error());
    }
  } catch (const std::exception& e) {
    // A bug, not a condition the server expects: it still ends with its reason in the log.
    return stopFatally(out, err, e.what());
  } catch (...) {
    return stopFatally(out, err, "unknown error");
  }
  logging::Close();
  out << "Server stopped" << std::endl;
  return 0;
}

}  // namespace app
