// The listeners of the real server process: port fallback, TLS, routing over the wire,
// failures of the HTTPS listener and of binding, and the browser opener.
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/X509Certificate.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configuration/first_run.h"
#include "http/listener.h"
#include "support/raw_http.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::ServerProcess;

// Holds a loopback port the way another program would.
struct PortHolder {
  PortHolder() {
    auto s = http::BindTCP("127.0.0.1", "0");
    if (!s) throw std::runtime_error(s.error());
    socket = *s;
    port = http::BoundPort(socket);
  }
  Poco::Net::ServerSocket socket;
  int port = 0;
};

// The DER bytes of a certificate.
// The files mapped into process `pid`, one mapping a line.
std::string mappedFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string bytes(reinterpret_cast<char*>(out), n > 0 ? n : 0);
  OPENSSL_free(out);
  return bytes;
}

TEST(ServerProcessTest, TakenPortFallsBackToAFreePort) {
  PortHolder holder;
  ServerProcess p;
  p.WriteConfig(ServerProcess::ConfigJSON(holder.port));
  p.Start();
  auto served = p.WaitForServedPort();
  ASSERT_TRUE(served.has_value()) << p.Stdout() << p.Log();
  EXPECT_NE(*served, holder.port);
  EXPECT_NE(p.Stdout().find("Starting Wexlow Print Server 0.2.71 at:\n  http://127.0.0.1:" +
                            std::to_string(*served) + "\n  Ctrl + C to stop\n"),
            std::string::npos)
      << p.Stdout();
  auto r = RawExchange(*served, RawRequest("GET", "/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);

  std::string log = p.Log();
  size_t host = log.find("Host: 127.0.0.1\n");
  size_t port = log.find("Port: " + std::to_string(holder.port) + "\n");
  size_t printer = log.find("Printer: zebra\n");
  size_t interval = log.find("HeartBeatInterval: ");
  size_t fallback = log.find("Unable to bind to configured port, using random port\n");
  ASSERT_NE(host, std::string::npos) << log;
  ASSERT_NE(fallback, std::string::npos) << log;
  EXPECT_LT(host, port);
  EXPECT_LT(port, printer);
  EXPECT_LT(printer, interval);
  EXPECT_LT(interval, fallback);
}

TEST(ServerProcessTest, RoutesOverTheWire) {
  ServerProcess p;
  int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/static/../login", 301, "/login"},
      {"POST", "/a//b/./c?q", 301, "/a/b/c?q"},
      {"GET", "/x/%2e%2e/info?y=1", 301, "/info?y=1"},
      {"GET", "/nothing/here", 200, ""},
      {"GET", "/", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = RawExchange(port, RawRequest(c.method, c.target));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r->Header("Location").value_or(""), c.location);
    }
  }
}

// The subtree routes of the real table ("/printer/", "/static/") take their bare names too.
TEST(ServerProcessTest, TLSServesTheGeneratedCertificate) {
  ServerProcess p;
  int port = ServerProcess::FreePort();
  int securePort = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(
      port, R"("use_ssl": true, "secure_port": ")" + std::to_string(securePort) + "\""));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(securePort)) << p.Stdout() << p.Log();
  ASSERT_TRUE(p.WaitForPort(port));
  EXPECT_TRUE(p.WaitForStdout("at:\n  https://127.0.0.1:" + std::to_string(securePort) + "\n"))
      << p.Stdout();

  Poco::Net::initializeSSL();
  Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "",
                                                       Poco::Net::Context::VERIFY_NONE);
  Poco::Net::SecureStreamSocket s(Poco::Net::SocketAddress("127.0.0.1", securePort), ctx);
  s.setReceiveTimeout(Poco::Timespan(10, 0));
  s.completeHandshake();
  Poco::Net::X509Certificate served = s.peerCertificate();
  Poco::Net::X509Certificate onDisk(p.Path("cert.pem").string());
  EXPECT_EQ(der(const_cast<X509*>(served.certificate())),
            der(const_cast<X509*>(onDisk.certificate())));
  // Served by the module beside the executable, loaded for it.
  EXPECT_NE(mappedFiles(p.Pid()).find((p.Dir() / "printserver-tls.so").string()),
            std::string::npos);

  std::string req = RawRequest("GET", "/static/../login", "Connection: close\r\n");
  s.sendBytes(req.data(), static_cast<int>(req.size()));
  std::string reply;
  char buf[4096];
  int n;
  while ((n = s.receiveBytes(buf, sizeof buf)) > 0) reply.append(buf, n);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << reply;
  EXPECT_NE(reply.find("Location: /login\r\n"), std::string::npos) << reply;
}

TEST(ServerProcessTest, TakenSecurePortLeavesPlainListenerServing) {
  PortHolder holder;
  ServerProcess p;
  int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(
      port, R"("use_ssl": true, "secure_port": ")" + std::to_string(holder.port) + "\""));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  std::string secure = std::to_string(holder.port);
  EXPECT_TRUE(p.WaitForStdout("Server unable to bind to port " + secure + "\n")) << p.Stdout();
  EXPECT_TRUE(p.WaitForLog("ListenAndServe:  listen tcp 127.0.0.1:" + secure + ": ")) << p.Log();
  EXPECT_TRUE(p.WaitForStdout("at:\n  https://127.0.0.1:" + secure + "\n")) << p.Stdout();
  auto r = RawExchange(port, RawRequest("GET", "/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(p.Running());
}

// A server without TLS loads no TLS module: the plain listener serves and the log says why.
TEST(ServerProcessTest, MissingTlsModuleLeavesPlainListenerServing) {
  ServerProcess p;
  std::filesystem::remove(p.Dir() / "printserver-tls.so");
  int port = ServerProcess::FreePort();
  int securePort = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(
      port, R"("use_ssl": true, "secure_port": ")" + std::to_string(securePort) + "\""));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  EXPECT_TRUE(p.WaitForLog("ListenAndServe:  cannot load the TLS library: " +
                           (p.Dir() / "printserver-tls.so").string() + ": "))
      << p.Log();
  EXPECT_TRUE(p.WaitForStdout("Server unable to bind to port " + std::to_string(securePort) + "\n"))
      << p.Stdout();
  auto r = RawExchange(port, RawRequest("GET", "/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(p.Running());
}

// A server with TLS off and no queue or heartbeat, started after its first run, maps neither
// the TLS libraries nor libcrypto nor the HTTP client's: they are loaded only by what needs
// them.
TEST(ServerProcessTest, PlainServerMapsNoTlsOrHttpClientLibraries) {
  ServerProcess p;
  // The key pair of an earlier start (the first one makes it with libcrypto).
  auto pair = configuration::generateCertPair("localhost", {"localhost"});
  ASSERT_TRUE(pair.has_value()) << pair.error();
  p.WriteFile("cert.pem", pair->certPEM);
  p.WriteFile("key.pem", pair->keyPEM);
  int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  auto r = RawExchange(port, RawRequest("GET", "/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  std::string maps = mappedFiles(p.Pid());
  ASSERT_NE(maps.find("libPocoNet"), std::string::npos) << maps;  // the list was read
  for (const char* library :
       {"printserver-tls.so", "libPocoNetSSL", "libssl.so", "libcrypto.so", "libcurl"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
}

TEST(ServerProcessTest, NoBindableAddressIsFatal) {
  ServerProcess p;
  int port = ServerProcess::FreePort();
  // An IPv6 loopback address without brackets cannot form host:port, so the fallback fails
  // too; nothing leaves the machine.
  p.WriteConfig(R"({"host": "::1", "port": ")" + std::to_string(port) +
                R"(", "printer": "zebra", "open_browser": false})");
  p.Start();
  auto status = p.WaitForExit();
  ASSERT_TRUE(status.has_value()) << p.Stdout();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(p.Stdout().find("Server unable to bind to port " + std::to_string(port) + "\n"),
            std::string::npos)
      << p.Stdout();
  EXPECT_NE(p.Log().find("ListenAndServe:  listen tcp ::1:0: too many colons in address"),
            std::string::npos)
      << p.Log();
  EXPECT_EQ(p.Stdout().find("Starting Wexlow Print Server 0.2.71 at:"), std::string::npos);
}

TEST(ServerProcessTest, BrowserOpenerGetsTheServerURL) {
  ServerProcess p;
  // A stand-in opener on PATH that records its arguments.
  std::filesystem::path bin = p.Dir().parent_path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::path record = p.Dir().parent_path() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  p.SetEnv("PATH", bin.string() + ":" + std::getenv("PATH"));
  int port = ServerProcess::FreePort();
  p.WriteConfig(R"({"host": "127.0.0.1", "port": ")" + std::to_string(port) +
                R"(", "printer": "zebra", "open_browser": true})");
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  EXPECT_TRUE(p.WaitForLog("Opening browser automatically\n"));
  std::string opened;
  for (int i = 0; i < 200 && opened.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(record);
    opened.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(port) + "\n");
}

TEST(ServerProcessTest, MissingBrowserOpenerIsLoggedAndServingGoesOn) {
  ServerProcess p;
  std::filesystem::path empty = p.Dir().parent_path() / "empty-bin";
  std::filesystem::create_directories(empty);
  p.SetEnv("PATH", empty.string());
  int port = ServerProcess::FreePort();
  p.WriteConfig(R"({"host": "127.0.0.1", "port": ")" + std::to_string(port) +
                R"(", "printer": "zebra", "open_browser": true})");
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  EXPECT_TRUE(p.WaitForLog("exec: \"xdg-open\": executable file not found in $PATH\n")) << p.Log();
  auto r = RawExchange(port, RawRequest("GET", "/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

}  // namespace
