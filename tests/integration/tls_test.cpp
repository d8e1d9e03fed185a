// The HTTPS listener of the real server process as TLS clients see it: which protocol versions
// and suites it takes (asked with openssl s_client), and the session cookie it sets.
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawRequest;
using testsupport::ServerProcess;

// One server with TLS on, and a login, for every test of this file.
class TlsProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    port_ = ServerProcess::FreePort();
    securePort_ = ServerProcess::FreePort();
    server_->WriteConfig(ServerProcess::ConfigJSON(
        port_, R"("use_ssl": true, "secure_port": ")" + std::to_string(securePort_) +
                   R"(", "username": "admin", "password": "pw")"));
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->WaitForPort(securePort_)) << server_->Stdout() << server_->Log();
    ASSERT_TRUE(server_->WaitForPort(port_));
  }

  // What `openssl s_client -brief` with `options` prints once it has ended (its input is
  // empty, so a connection that succeeds is closed at once).
  static std::string sClient(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"openssl", "s_client", "-brief", "-connect",
                                     "127.0.0.1:" + std::to_string(securePort_)};
    argv.insert(argv.end(), options.begin(), options.end());
    testsupport::ChildProcess client(argv);
    for (int i = 0; i < 1500 && client.Running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(client.Running()) << "s_client did not end";
    return client.Output();
  }

  static ServerProcess* server_;
  static int port_;
  static int securePort_;
};

ServerProcess* TlsProcessTest::server_ = nullptr;
int TlsProcessTest::port_ = 0;
int TlsProcessTest::securePort_ = 0;

TEST_F(TlsProcessTest, OnlyForwardSecretAeadSuitesOnTls12AndTls13) {
  struct Case {
    std::vector<std::string> options;
    std::string protocol;  // empty: refused
    std::string suite;     // the suite taken, or the server's alert when refused
  };
  const std::string noSuite = "alert handshake failure";
  const std::string noVersion = "alert protocol version";
  // A client that offers only old versions must be told to (OpenSSL 3 offers none of them at
  // its default security level), so that it is the server that refuses.
  const std::string old = "DEFAULT:@SECLEVEL=0";
  const std::vector<Case> cases = {
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       "TLSv1.2",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
       "TLSv1.2",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
       "TLSv1.2",
       "ECDHE-RSA-CHACHA20-POLY1305"},
      {{"-tls1_3"}, "TLSv1.3", "TLS_"},
      // The key exchange without forward secrecy, CBC modes, finite-field DH, old versions.
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256:AES256-GCM-SHA384"}, "", noSuite},
      {{"-tls1_2", "-cipher",
        "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384"},
       "",
       noSuite},
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-CHACHA20-POLY1305"}, "", noSuite},
      {{"-tls1_1", "-cipher", old}, "", noVersion},
      {{"-tls1", "-cipher", old}, "", noVersion},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& o : c.options) trace += o + " ";
    SCOPED_TRACE(trace);
    std::string out = sClient(c.options);
    if (c.protocol.empty()) {
      EXPECT_EQ(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
      // The server's alert, not a client that offered nothing.
      EXPECT_NE(out.find(c.suite), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
      EXPECT_NE(out.find("Protocol version: " + c.protocol + "\n"), std::string::npos) << out;
      EXPECT_NE(out.find("Ciphersuite: " + c.suite), std::string::npos) << out;
    }
  }
}

// The session cookie carries Secure over HTTPS, so the browser never sends it in the clear;
// over plain HTTP it cannot (the browser would drop it).
TEST_F(TlsProcessTest, SessionCookieIsSecureOverHttpsOnly) {
  const std::string login = RawRequest("POST", "/login",
                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                       "Connection: close\r\n",
                                       "username=admin&password=pw");
  Poco::Net::initializeSSL();
  Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "",
                                                       Poco::Net::Context::VERIFY_NONE);
  Poco::Net::SecureStreamSocket s(Poco::Net::SocketAddress("127.0.0.1", securePort_), ctx);
  s.setReceiveTimeout(Poco::Timespan(10, 0));
  s.sendBytes(login.data(), static_cast<int>(login.size()));
  std::string reply;
  char buf[4096];
  int n;
  while ((n = s.receiveBytes(buf, sizeof buf)) > 0) reply.append(buf, n);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 302 ")) << reply;
  size_t at = reply.find("\r\nSet-Cookie: session=");
  ASSERT_NE(at, std::string::npos) << reply;
  std::string cookie = reply.substr(at + 2, reply.find("\r\n", at + 2) - at - 2);
  EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Lax; Secure")) << cookie;

  auto plain = testsupport::RawExchange(port_, login);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->status, 302);
  std::string plainCookie = plain->Header("Set-Cookie").value_or("");
  EXPECT_TRUE(plainCookie.ends_with("; Path=/; HttpOnly; SameSite=Lax")) << plainCookie;
}

}  // namespace
