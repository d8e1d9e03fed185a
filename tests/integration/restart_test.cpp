// "Save and restart" in the configuration editor through the real server process: the process
// starts itself again with the saved configuration, on the same port, as the same process,
// holding no more files than its first run did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/form_label.h"
#include "support/raw_http.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;
using testsupport::ServerProcess;

// The editor's form post of `text` with the "Save and restart" button's value.
std::string restartForm(const std::string& text) {
  return testsupport::EncodedField("config", text) + "&restart=1";
}

// What the process holds open apart from sockets, by kind ("anon_inode:[eventpoll]", a file's
// path, "pipe"), with how many descriptors of each. Sockets are left out: connections come and
// go, and a listening socket left behind would already have kept the new run off its port.
std::map<std::string, int> heldFiles(pid_t pid) {
  std::map<std::string, int> held;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || target.starts_with("socket:")) continue;
    if (target.starts_with("pipe:")) target = "pipe";
    ++held[target];
  }
  return held;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(RestartProcessTest, SaveAndRestartServesTheNewConfigurationOnTheSamePort) {
  ServerProcess p;
  const int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  ASSERT_TRUE(p.WaitForLog(" Printer: zebra\n"));
  const std::map<std::string, int> firstRun = heldFiles(p.Pid());
  ASSERT_EQ(firstRun.count(p.Path("log.log").string()), 1u) << "the log is open";

  const std::string next = "{\"host\": \"127.0.0.1\", \"port\": \"" + std::to_string(port) +
                           "\", \"printer\": \"after-restart\", \"open_browser\": false}";
  auto reply = RawExchange(
      port, RawRequest("POST", "/config", "Content-Type: application/x-www-form-urlencoded\r\n",
                       restartForm(next)));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("The server is restarting with the new configuration"),
            std::string::npos)
      << reply->body;
  // The page waits for the server where it will answer: the same address.
  EXPECT_NE(reply->body.find("data-address=\"http://127.0.0.1:" + std::to_string(port) + "\""),
            std::string::npos);
  EXPECT_EQ(p.ReadFile("config.json"), next);

  // The new run: the printer it read, its banner a second time, the same port.
  ASSERT_TRUE(p.WaitForLog(" Printer: after-restart\n")) << p.Log();
  for (int i = 0; i < 400 && count(p.Stdout(), "Ctrl + C to stop\n") < 2; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(count(p.Stdout(), "Starting Wexlow Print Server 0.2.71 at:\n  http://127.0.0.1:" +
                                  std::to_string(port) + "\n  Ctrl + C to stop\n"),
            2u)
      << p.Stdout();
  ASSERT_TRUE(p.WaitForPort(port));
  auto info = RawExchange(port, RawRequest("GET", "/info", ""));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->status, 200);

  // The same process (exec keeps it), never ended; its log in order.
  EXPECT_TRUE(p.Running());
  const std::string log = p.Log();
  const size_t restarting = log.find(" Restarting with the new configuration\n");
  ASSERT_NE(restarting, std::string::npos) << log;
  EXPECT_NE(log.find(" Starting Wexlow Print Server (v0.2.71)\n", restarting), std::string::npos);
  EXPECT_EQ(log.find("Unable to bind to configured port"), std::string::npos) << log;

  // Nothing of the first run is still open beside what the new run opened.
  const std::map<std::string, int> secondRun = heldFiles(p.Pid());
  for (const auto& [file, n] : secondRun) {
    EXPECT_LE(n, firstRun.count(file) ? firstRun.at(file) : 0) << file;
  }
  EXPECT_EQ(secondRun.count(p.Path("log.log").string()), 1u) << "the new run has its log open";
}

}  // namespace
