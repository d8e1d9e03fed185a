// The real printserver process starting in a temporary folder: first-run files, log, statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/raw_http.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using testsupport::ServerProcess;

using testsupport::CommandOutput;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message of a log line: after "YYYY/MM/DD HH:MM:SS ".
std::string message(const std::string& line) { return line.size() > 20 ? line.substr(20) : ""; }

// Seconds since the epoch of an "openssl x509 -dates" time such as "Mar  4 10:00:00 2040 GMT".
time_t opensslTime(const std::string& text) {
  struct tm tm {};
  if (::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) return 0;
  return ::timegm(&tm);
}

std::string field(const std::string& text, const std::string& name) {
  size_t at = text.find(name + "=");
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  return text.substr(at + name.size() + 1, end - at - name.size() - 1);
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string hostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(StartupIntegrationTest, FirstStartInAnEmptyFolder) {
  ServerProcess server;
  server.Start();
  // The first-run text names port 8080; when that is taken the server serves another port.
  auto port = server.WaitForServedPort();
  ASSERT_TRUE(port.has_value()) << "stdout: " << server.Stdout() << "\nstderr: " << server.Stderr();
  EXPECT_TRUE(server.WaitForPort(*port));
  EXPECT_TRUE(server.WaitForLog("Printer: my_printer9000"));
  std::string log = server.Log();
  server.Stop();

  EXPECT_EQ(server.ReadFile("config.json"),
            "{\n    \"host\": \"localhost\",\n    \"port\": \"8080\",\n    \"secure_port\": "
            "\"8081\",\n    \"printer\": \"my_printer9000\",\n    \"open_browser\": true,\n    "
            "\"use_ssl\": false\n}");
  EXPECT_EQ(modeOf(server.Path("key.pem")), 0600);
  // config.json comes to hold the password and the token, log.log the labels' text.
  EXPECT_EQ(modeOf(server.Path("config.json")), 0600);
  EXPECT_EQ(modeOf(server.Path("log.log")), 0600);
  EXPECT_TRUE(server.ReadFile("key.pem").starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));

  std::string cert = server.Path("cert.pem").string();
  std::string text = CommandOutput("openssl x509 -text -noout -in '" + cert + "'");
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Extended Key Usage: critical\n                TLS Web Server "
                      "Authentication\n"),
            std::string::npos)
      << text;
  // The names a browser on this machine reaches the server by (the first-run host is
  // "localhost", already among them).
  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:" +
                      hostName() + "\n"),
            std::string::npos)
      << text;
  std::string dates = CommandOutput("openssl x509 -noout -dates -in '" + cert + "'");
  time_t from = opensslTime(field(dates, "notBefore"));
  time_t to = opensslTime(field(dates, "notAfter"));
  EXPECT_EQ(to - from, 5840L * 24 * 3600) << dates;
  EXPECT_LE(std::abs(from - ::time(nullptr)), 600) << "valid from the time of creation";
  std::string modulusCert = CommandOutput("openssl x509 -noout -modulus -in '" + cert + "'");
  std::string modulusKey =
      CommandOutput("openssl rsa -noout -modulus -in '" + server.Path("key.pem").string() + "'");
  EXPECT_FALSE(modulusCert.empty());
  EXPECT_EQ(modulusCert, modulusKey) << "the certificate belongs to the key";

  auto logLines = lines(log);
  ASSERT_GE(logLines.size(), 4u) << log;
  EXPECT_EQ(message(logLines[0]), "Starting Wexlow Print Server (v0.2.71)");
  EXPECT_TRUE(message(logLines[1]).starts_with("Build Date: ")) << logLines[1];
  EXPECT_EQ(message(logLines[1]).size(), std::string("Build Date: 20180420.193322").size());
  EXPECT_EQ(message(logLines[2]), "Running from dir: " + server.Dir().string());
  EXPECT_EQ(message(logLines[3]), server.Dir().string() + "/config.json");
  EXPECT_NE(log.find("Host: localhost\n"), std::string::npos) << log;
}

TEST(StartupIntegrationTest, BrokenConfigEndsWithStatusOne) {
  ServerProcess server;
  server.WriteConfig(R"({"host": "127.0.0.1", "port": 8080})");
  server.Start();
  auto status = server.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(server.Stdout(), "Unable to parse config.json\n");
  EXPECT_EQ(server.Stdout().find("Server stopped"), std::string::npos);
  std::string log = server.Log();
  EXPECT_NE(log.find(" Unable to parse config.json\n"), std::string::npos) << log;
  EXPECT_NE(log.find("port"), log.rfind("config.json")) << "the parse error follows";
  // The existing file was not replaced by the first-run text.
  EXPECT_EQ(server.ReadFile("config.json"), R"({"host": "127.0.0.1", "port": 8080})");
}

TEST(StartupIntegrationTest, FirstRunFileThatCannotBeWrittenEndsWithStatusTwo) {
  ServerProcess server;
  fs::create_symlink(server.Dir() / "missing" / "config.json", server.Path("config.json"));
  server.Start();
  auto status = server.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ(server.Stdout(), "Server stopped\n");
  EXPECT_NE(server.Stderr().find("config.json"), std::string::npos) << server.Stderr();
}

TEST(StartupIntegrationTest, RunsWithoutALogWhenLogFileCannotBeCreated) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  server.WriteConfig(ServerProcess::ConfigJSON(port));
  // A folder where log.log belongs cannot be opened as the log, even by root.
  fs::create_directory(server.Path("log.log"));
  server.Start();
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout() << server.Stderr();
  EXPECT_TRUE(server.Running());
  EXPECT_TRUE(fs::is_directory(server.Path("log.log")));
  EXPECT_TRUE(fs::is_empty(server.Path("log.log")));
  EXPECT_TRUE(fs::exists(server.Path("cert.pem")));
  server.Stop();
}

TEST(StartupIntegrationTest, CertificateWithoutKeyIsReplacedAndAPresentPairKept) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  server.WriteConfig(ServerProcess::ConfigJSON(port));
  server.WriteFile("cert.pem", "old certificate\n");
  server.Start();
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout() << server.Stderr();
  server.Stop();
  std::string cert = server.ReadFile("cert.pem");
  std::string key = server.ReadFile("key.pem");
  EXPECT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----")) << cert;
  EXPECT_EQ(
      CommandOutput("openssl x509 -noout -modulus -in '" + server.Path("cert.pem").string() + "'"),
      CommandOutput("openssl rsa -noout -modulus -in '" + server.Path("key.pem").string() + "'"));

  // Both present now (even when not a valid pair): the next start writes neither.
  server.WriteFile("cert.pem", "kept certificate\n");
  server.Start();
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout() << server.Stderr();
  server.Stop();
  EXPECT_EQ(server.ReadFile("cert.pem"), "kept certificate\n");
  EXPECT_EQ(server.ReadFile("key.pem"), key);
}

// config.json and the log files made readable by all (by an earlier version, or by hand) are
// the owner's alone once the server has started.
TEST(StartupIntegrationTest, PrivateFilesReadableByAllAreNarrowedAtStart) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  server.WriteConfig(ServerProcess::ConfigJSON(port, R"("password": "pw", "username": "u")"));
  server.WriteFile("log.log", "2026/01/01 00:00:00 earlier run\n");
  server.WriteFile("log.log.1", "2025/12/31 00:00:00 earlier still\n");
  ::chmod(server.Path("config.json").c_str(), 0644);
  ::chmod(server.Path("log.log").c_str(), 0664);
  ::chmod(server.Path("log.log.1").c_str(), 0644);
  server.Start();
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout() << server.Stderr();
  server.Stop();
  EXPECT_EQ(modeOf(server.Path("config.json")), 0600);
  EXPECT_EQ(modeOf(server.Path("log.log")), 0600);
  EXPECT_EQ(modeOf(server.Path("log.log.1")), 0600);
  EXPECT_TRUE(server.ReadFile("log.log").starts_with("2026/01/01 00:00:00 earlier run\n"));
}

// Clients that send a request and reset the connection before the reply: the server's writes
// then fail on a dead socket, which must never end the process.
TEST(StartupIntegrationTest, ClientsHangingUpDoNotStopTheServer) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  server.WriteConfig(ServerProcess::ConfigJSON(port));
  server.Start();
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout() << server.Stderr();
  for (int i = 0; i < 20; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string request = "GET /static/bootstrap.min.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (i % 2) request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(s, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    linger hard{1, 0};  // close with a reset, not an orderly shutdown
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(s);
  }
  ::usleep(300 * 1000);
  EXPECT_TRUE(server.Running()) << server.Stderr();
  EXPECT_TRUE(server.WaitForPort(port));
  auto status = server.Stop();
  EXPECT_EQ(status.signal, SIGTERM) << "ended by the test, not by a broken connection";
}

// The private temporary folder holds uploads spilled to disk and documents waiting to print:
// a stop, by the shutdown route or by SIGTERM (Ctrl-C), removes it with the process.
TEST(StartupIntegrationTest, PrivateTemporaryFolderIsRemovedAtAStop) {
  std::string pattern = (fs::temp_directory_path() / "stop-tmp-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path tmp = pattern;
  auto privateFolders = [&tmp] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("printserver-")) names.push_back(name);
    }
    return names;
  };
  // An upload larger than what is kept in memory goes to a file in the private folder.
  const std::string boundary = "stop-boundary";
  const std::string upload = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n"
                             "\r\n" +
                             std::string(5 << 20, 'A') + "\r\n--" + boundary + "--\r\n";
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "/shutdown");
    ServerProcess server;
    server.SetEnv("TMPDIR", tmp.string());
    const int port = ServerProcess::FreePort();
    server.WriteConfig(ServerProcess::ConfigJSON(port));
    server.Start();
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout() << server.Stderr();
    auto previewed = testsupport::RawExchange(
        port, testsupport::RawRequest(
                  "POST", "/preview",
                  "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", upload));
    ASSERT_TRUE(previewed.has_value());
    ASSERT_EQ(previewed->status, 200) << previewed->body;
    ASSERT_EQ(privateFolders().size(), 1u) << "the upload made no private folder";

    if (bySignal) {
      const auto status = server.Stop();
      EXPECT_EQ(status.signal, SIGTERM) << "the process ends as SIGTERM ends it";
    } else {
      auto stopped = testsupport::RawExchange(port, testsupport::RawRequest("GET", "/shutdown"));
      ASSERT_TRUE(stopped.has_value());
      EXPECT_EQ(stopped->status, 200);
      const auto status = server.WaitForExit();
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->exited);
      EXPECT_EQ(status->code, 0);
    }
    EXPECT_TRUE(privateFolders().empty()) << "the private folder outlived the process";
  }
  fs::remove_all(tmp);
}

}  // namespace
