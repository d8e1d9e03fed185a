// "Save and restart" in the configuration editor, in process with a fake restart: the restart
// is asked for only after the text was saved, and a text the server could not start with is
// neither saved (by either button) nor followed by a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_spooler.h"
#include "support/form_label.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "test_server.h"
#include "webserver/routes.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The editor's form body for `text` with the buttons' extra fields.
std::string form(const std::string& text, const std::string& extra) {
  return testsupport::EncodedField("config", text) + extra;
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "restart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "config.json", std::ios::binary) << kBefore;
    ts.config.Host = "127.0.0.1";
    ts.config.ExecPath = dir_.string();
    ts.config.New();
    ts.server.backend = &backend;
    ts.server.restartDelay = std::chrono::milliseconds(0);
    ts.server.restartProcess = [this]() -> std::expected<void, std::string> {
      std::lock_guard lock(mu_);
      // What a new run would read, and whether the page had said so before.
      restarts_.push_back({readAll(dir_ / "config.json"), log_.Lines()});
      cv_.notify_all();
      if (!failure_.empty()) return std::unexpected(failure_);
      return {};
    };
    webserver::RegisterRoutes(ts.server);
    ts.Start();
  }
  void TearDown() override { fs::remove_all(dir_); }

  RawResponse post(const std::string& body, const std::string& host = "127.0.0.1") {
    const std::string request = "POST /config HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = RawExchange(ts.port, request);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  struct Restart {
    std::string configJson;             // config.json when the restart was asked for
    std::vector<std::string> logLines;  // the log until then
  };
  // The restarts asked for so far; the handler asks after its reply has gone out, so wait a
  // little for `n` of them.
  std::vector<Restart> restarts(size_t n = 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return restarts_.size() >= n; });
    return restarts_;
  }

  static constexpr const char* kBefore = R"({"host": "127.0.0.1", "printer": "zebra"})";
  testsupport::LogCapture log_;
  fs::path dir_;
  fake::FakeSpooler spooler{{"zebra"}};
  printroad::Backend backend{&spooler};
  webtest::TestServer ts;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Restart> restarts_;
  std::string failure_;
};

TEST_F(RestartTest, RestartIsAskedForOnlyAfterTheSave) {
  const std::string next = R"({"host": "127.0.0.1", "port": "9631", "printer": "new"})";
  RawResponse r = post(form(next, "&restart=1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("The server is restarting with the new configuration"), std::string::npos);
  EXPECT_NE(r.body.find("id=\"restartStatus\""), std::string::npos);
  // The new run answers on the port the new text names.
  EXPECT_NE(r.body.find("data-address=\"http://127.0.0.1:9631\""), std::string::npos) << r.body;
  EXPECT_FALSE(r.Header("Set-Cookie").has_value()) << "the page says it; no message is left";

  auto asked = restarts(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].configJson, next);
  EXPECT_NE(std::find(asked[0].logLines.begin(), asked[0].logLines.end(),
                      "Restarting with the new configuration"),
            asked[0].logLines.end());

  // A plain save restarts nothing.
  RawResponse saved = post(form(kBefore, ""));
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(readAll(dir_ / "config.json"), kBefore);
  EXPECT_EQ(restarts().size(), 1u);
}

TEST_F(RestartTest, TextTheServerCouldNotStartWithIsNeitherSavedNorRestarted) {
  struct Case {
    std::string name;
    std::string text;
    int status;
    std::string shown;  // in the page's warning
  };
  const Case cases[] = {
      {"not JSON", "{\"port\": 1}", 400,
       "Not saved: the server would refuse this text at its next start: "},
      // An address of no interface here (TEST-NET-1): the new run could not listen at all.
      {"a host that is not this machine's", R"({"host": "192.0.2.1"})", 400,
       "Not saved: the server could not listen at its next start: listen tcp 192.0.2.1:0"},
      {"empty", "", 302, ""},
  };
  // Plain "Save" checks what "Save and restart" does: the text is for the next start either way.
  for (const std::string button : {"&restart=1", ""}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (button.empty() ? " (Save)" : " (Save and restart)"));
      RawResponse r = post(form(c.text, button));
      EXPECT_EQ(r.status, c.status) << r.body;
      if (!c.shown.empty()) {
        EXPECT_NE(r.body.find(c.shown), std::string::npos) << r.body;
      }
      EXPECT_EQ(r.body.find("restartStatus"), std::string::npos);
      EXPECT_EQ(readAll(dir_ / "config.json"), kBefore);
    }
  }

  // A file that cannot be written: nothing saved, so nothing to restart with.
  fs::remove(dir_ / "config.json");
  fs::create_directory(dir_ / "config.json");
  RawResponse r = post(form(R"({"printer": "new"})", "&restart=1"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(fs::is_empty(dir_ / "config.json"));

  EXPECT_TRUE(restarts().empty());
}

// The page waits for the server where the browser will find it: the host it asked for, on
// the port of the new configuration (8080 when the text names none).
TEST_F(RestartTest, PageWaitsAtTheHostTheBrowserUsedAndTheNewPort) {
  struct Case {
    std::string host;  // the request's Host header
    std::string text;
    std::string address;
  };
  const Case cases[] = {
      {"localhost:7000", R"({"port": "7001"})", "http://localhost:7001"},
      {"[::1]:7000", R"({"port": "7001"})", "http://[::1]:7001"},
      {"127.0.0.1", "{}", "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RawResponse r = post(form(c.text, "&restart=1"), c.host);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("data-address=\"" + c.address + "\""), std::string::npos) << r.body;
    // The page's script may ask that address, and no other besides its own.
    EXPECT_NE(r.Header("Content-Security-Policy")
                  .value_or("")
                  .find("connect-src 'self' " + c.address + ";"),
              std::string::npos);
  }
  EXPECT_EQ(restarts(3).size(), 3u);
}

TEST_F(RestartTest, FailedRestartIsLoggedAndTheServerGoesOn) {
  failure_ = "restart: exec /proc/self/exe: Permission denied";
  RawResponse r = post(form(R"({"printer": "new"})", "&restart=1"));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(restarts(1).size(), 1u);
  // Logged once the fake has returned, on the request's own thread.
  const std::string line =
      "Restart failed, the server goes on as it was: restart: exec /proc/self/exe: Permission "
      "denied";
  auto logged = [&] {
    auto lines = log_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (int i = 0; i < 400 && !logged(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(logged()) << testing::PrintToString(log_.Lines());
  auto info = RawExchange(ts.port, RawRequest("GET", "/info"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->status, 200);
}

}  // namespace
