// The start-up sequence in-process: files, log lines, the record handed on and exit statuses.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "configuration/first_run.h"
#include "logging/logger.h"
#include "support/log_capture.h"

namespace {
namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "startup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    logging::Close();
    fs::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Runs start-up with a fake web server that records what it was given, then fails the way
  // a listener that cannot bind does (or returns, when listenReturns).
  int run(std::string folder, bool listenReturns = false) {
    app::StartupHooks h;
    h.version = "0.2.71";
    h.buildDate = "20180420.193322";
    h.execFolder = [folder] { return folder; };
    h.determineLocalIP = [this] {
      ++detections_;
      events_.push_back("detect host");
      return std::string("10.1.2.3");
    };
    h.startHeartbeat = [this](configuration::Config& c, std::shared_ptr<const printroad::Backend>) {
      heartbeats_.push_back(
          {c.HeartBeatURL, c.HeartBeatInterval, c.Host, served_.has_value(), &c == &config_});
    };
    h.listen = [this, listenReturns](
                   configuration::Config& c, const std::string& version,
                   std::shared_ptr<const printroad::Backend>) -> std::expected<void, std::string> {
      served_ = c;
      servedVersion_ = version;
      if (!listenReturns) return std::unexpected("listen tcp 127.0.0.1:1: bind failed");
      return {};
    };
    if (queues_) h.queues = *queues_;
    const fs::path log = fs::path(folder) / "log.log";
    if (fs::is_regular_file(log)) fs::remove(log);
    int status = app::Run(config_, h, out_, err_);
    // The messages as the real log file holds them.
    lines_ =
        fs::is_regular_file(log) ? testsupport::ReadLogMessages(log) : std::vector<std::string>();
    return status;
  }

  fs::path dir_;
  configuration::Config config_;
  std::optional<configuration::Config> served_;
  std::string servedVersion_;
  int detections_ = 0;
  // What the heartbeat hook was given, and when.
  struct HeartbeatStart {
    std::string url;
    int32_t interval;
    std::string host;   // config.Host at that moment
    bool afterListen;   // the web server was already running
    bool sharedRecord;  // the caller's record itself, not a copy
  };
  std::vector<HeartbeatStart> heartbeats_;
  std::vector<std::string> events_;
  std::optional<app::QueueFactory> queues_;
  std::vector<std::string> lines_;
  std::ostringstream out_, err_;
};

TEST_F(StartupTest, FirstStartWritesFilesLogsBannerAndServesTheFirstRunSettings) {
  int status = run(dir_.string());
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out_.str(), "Server stopped\n");
  EXPECT_EQ(err_.str(), "listen tcp 127.0.0.1:1: bind failed\n");
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "Server stopped: listen tcp 127.0.0.1:1: bind failed");
  for (const char* f : {"config.json", "cert.pem", "key.pem", "log.log"}) {
    EXPECT_TRUE(fs::exists(dir_ / f)) << f;
  }
  ASSERT_GE(lines_.size(), 4u);
  EXPECT_EQ(lines_[0], "Starting Wexlow Print Server (v0.2.71)");
  EXPECT_EQ(lines_[1], "Build Date: 20180420.193322");
  EXPECT_EQ(lines_[2], "Running from dir: " + dir_.string());
  EXPECT_EQ(lines_[3], dir_.string() + "/config.json");

  ASSERT_TRUE(served_.has_value());
  EXPECT_EQ(servedVersion_, "0.2.71");
  EXPECT_EQ(served_->Host, "localhost");
  EXPECT_EQ(served_->Port(), "8080");
  EXPECT_EQ(served_->SecurePort, "8081");
  EXPECT_EQ(served_->Printer(), "my_printer9000");
  EXPECT_TRUE(served_->OpenBrowser);
  EXPECT_FALSE(served_->UseSSL);
  EXPECT_EQ(served_->Online(), "1");
  EXPECT_EQ(served_->Version, "0.2.71");
  EXPECT_EQ(served_->BuildDate, "20180420.193322");
  EXPECT_EQ(served_->ExecPath, dir_.string());
  EXPECT_EQ(detections_, 0) << "a configured host is not detected";

  // The log file holds the same lines with their time stamps.
  std::ifstream log(dir_ / "log.log");
  std::string first;
  std::getline(log, first);
  EXPECT_TRUE(first.ends_with(" Starting Wexlow Print Server (v0.2.71)")) << first;
}

TEST_F(StartupTest, EmptyObjectGetsDefaultsAndADetectedHost) {
  write("config.json", "{}");
  EXPECT_EQ(run(dir_.string(), /*listenReturns=*/true), 0);
  EXPECT_EQ(out_.str(), "Server stopped\n");
  EXPECT_EQ(err_.str(), "");
  ASSERT_TRUE(served_.has_value());
  EXPECT_EQ(served_->Host, "10.1.2.3");
  EXPECT_EQ(served_->Port(), "8080");
  EXPECT_EQ(served_->Printer(), "zebra");
  EXPECT_EQ(served_->SecurePort, "");
  EXPECT_EQ(detections_, 1);
  EXPECT_EQ(config_.Host, "10.1.2.3") << "the caller's record is the one filled in";
  // The certificate is made once the host is known, and names the detected address too.
  std::ifstream certFile(dir_ / "cert.pem", std::ios::binary);
  std::stringstream cert;
  cert << certFile.rdbuf();
  auto facts = configuration::describeCertificate(cert.str());
  ASSERT_TRUE(facts.has_value()) << facts.error();
  EXPECT_EQ(facts->names.back(), "IP:10.1.2.3");
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(),
                       "Starting heart beat routine since it is specified in config"),
            0);
  EXPECT_TRUE(heartbeats_.empty());
}

TEST_F(StartupTest, HeartbeatStartsWithAURLOnceTheHostIsKnown) {
  write("config.json", R"({"heart_beat_url":"http://127.0.0.1:9/hb","heart_beat_interval":30})");
  EXPECT_EQ(run(dir_.string(), /*listenReturns=*/true), 0);
  ASSERT_EQ(heartbeats_.size(), 1u);
  EXPECT_EQ(heartbeats_[0].url, "http://127.0.0.1:9/hb");
  EXPECT_EQ(heartbeats_[0].interval, 30);
  EXPECT_EQ(heartbeats_[0].host, "10.1.2.3");
  EXPECT_FALSE(heartbeats_[0].afterListen);
  EXPECT_TRUE(heartbeats_[0].sharedRecord);
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(),
                       "Starting heart beat routine since it is specified in config"),
            1);
}

TEST_F(StartupTest, ConfigFailuresEndWithStatusOneAndNoLastMessage) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unparsable", [&] { write("config.json", "{\"port\": 8080}"); },
       "Unable to parse config.json"},
      {"byte-order mark", [&] { write("config.json", "\xEF\xBB\xBF{}"); },
       "Unable to parse config.json"},
      {"unreadable (a folder)", [&] { fs::create_directory(dir_ / "config.json"); },
       "Unable to open config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config.json");
    c.prepare();
    lines_.clear();
    out_.str("");
    err_.str("");
    served_.reset();
    EXPECT_EQ(run(dir_.string()), 1);
    EXPECT_EQ(out_.str(), c.message + "\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_FALSE(served_.has_value());
    ASSERT_GE(lines_.size(), 6u);
    EXPECT_EQ(lines_[4], c.message);
    EXPECT_FALSE(lines_[5].empty()) << "the error's text follows";
    EXPECT_EQ(lines_.size(), 6u);
  }
}

TEST_F(StartupTest, FirstRunFileThatCannotBeWrittenIsFatal) {
  // A dangling link where config.json belongs cannot be written through.
  fs::create_symlink(dir_ / "missing" / "config.json", dir_ / "config.json");
  EXPECT_EQ(run(dir_.string()), 2);
  EXPECT_EQ(out_.str(), "Server stopped\n");
  EXPECT_NE(err_.str().find("config.json"), std::string::npos) << err_.str();
  EXPECT_FALSE(served_.has_value());
  // The reason reaches the log as well: the Windows program has no standard error.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("Server stopped: ")) << lines_[0];
  EXPECT_EQ(lines_[0].substr(16) + "\n", err_.str());
}

TEST_F(StartupTest, LogThatCannotBeOpenedDoesNotStopStartUp) {
  fs::create_directory(dir_ / "log.log");
  write("config.json", R"({"host":"127.0.0.1","port":"1"})");
  EXPECT_EQ(run(dir_.string()), 2);
  ASSERT_TRUE(served_.has_value());
  EXPECT_EQ(served_->Port(), "1");
  EXPECT_TRUE(fs::is_directory(dir_ / "log.log"));
}

// A source with nothing to hand out.
class IdleJobs : public queue::Jobs {
 public:
  std::string Get() override { return ""; }
};

TEST_F(StartupTest, QueuePollersStartBeforeTheHostIsDetected) {
  write("config.json", R"({"printer":"P","queues":[)"
                       R"({"type":"sqs","region":"us-east-1","url":"https://q"},)"
                       R"({"type":"SQS"},{"type":"beanstalkd","endpoint":"127.0.0.1:11300"}]})");
  app::QueueFactory factory;
  factory.sqs = [this](const std::string& region, const std::string& url) {
    events_.push_back("sqs " + region + " " + url);
    return std::make_shared<IdleJobs>();
  };
  factory.beanstalkd = [this](const std::string& endpoint) {
    events_.push_back("beanstalkd " + endpoint);
    return std::make_shared<IdleJobs>();
  };
  factory.sleeper = [](std::chrono::nanoseconds) { std::this_thread::yield(); };
  queues_ = factory;
  EXPECT_EQ(run(dir_.string()), 2);
  EXPECT_EQ(events_, (std::vector<std::string>{"sqs us-east-1 https://q",
                                               "beanstalkd 127.0.0.1:11300", "detect host"}));
}

TEST(ExecutableFolderTest, IsTheFolderOfThisTestProgram) {
  std::string folder = app::ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(folder.ends_with("/"));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "startup_test"));
}

}  // namespace
