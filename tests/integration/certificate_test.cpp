// HTTPS that a client accepts with the server's own certificate, through the real server
// process in a fresh folder: curl trusting cert.pem alone, the addresses in the banner and the
// log, the certificate offered for download (never its key) and the page that describes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "support/command_output.h"
#include "support/raw_http.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;
using testsupport::ServerProcess;

// Output of a command composed from our own temporary paths and ports, with its exit status
// appended as " exit=N".
std::string runCommand(const std::string& command) {
  return testsupport::CommandOutput(command + " 2>&1; echo \" exit=$?\"");
}

// curl trusting only `caFile` (no proxy: the server is on loopback).
std::string curlTrusting(const fs::path& caFile, const std::string& url) {
  return runCommand("curl -sS --noproxy '*' --max-time 20 --cacert '" + caFile.string() + "' '" +
                    url + "'");
}

class CertificateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = ServerProcess::FreePort();
    securePort_ = ServerProcess::FreePort();
    p_.WriteConfig(ServerProcess::ConfigJSON(
        port_, R"("use_ssl": true, "secure_port": ")" + std::to_string(securePort_) + "\""));
    p_.Start();
    ASSERT_TRUE(p_.WaitForPort(securePort_)) << p_.Stdout() << p_.Log();
    ASSERT_TRUE(p_.WaitForPort(port_));
  }
  RawResponse get(const std::string& target) {
    auto r = RawExchange(port_, RawRequest("GET", target, ""));
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(RawResponse{});
  }
  std::string https(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(securePort_);
  }

  ServerProcess p_;
  int port_ = 0;
  int securePort_ = 0;
};

// The certificate made at the first start is all a client needs to trust the server, at
// "localhost" (which may resolve to ::1 first; the server binds 127.0.0.1 only, and curl then
// tries the next address) and at the configured address.
TEST_F(CertificateProcessTest, ClientsTrustingTheNewCertificateConnect) {
  const fs::path cert = p_.Path("cert.pem");
  for (const std::string& url : {https("localhost") + "/info", https("127.0.0.1") + "/"}) {
    SCOPED_TRACE(url);
    const std::string out = curlTrusting(cert, url);
    EXPECT_TRUE(out.ends_with(" exit=0\n")) << out;
  }
  EXPECT_NE(curlTrusting(cert, https("localhost") + "/info").find("\"Wexlow Print Server\""),
            std::string::npos);

  // Trusting cert.pem is what makes it pass: without it, curl refuses the same server.
  const std::string untrusted =
      runCommand("curl -sS --noproxy '*' --max-time 20 '" + https("127.0.0.1") + "/info'");
  EXPECT_FALSE(untrusted.ends_with(" exit=0\n")) << untrusted;
}

// With HTTPS on, the banner and the log name both listeners' addresses, the https one first.
TEST_F(CertificateProcessTest, BannerAndLogNameBothAddresses) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(p_.WaitForStdout("Ctrl + C to stop\n"));
  EXPECT_NE(p_.Stdout().find("Starting Wexlow Print Server 0.2.71 at:\n  " + https("127.0.0.1") +
                             "\n  " + plain + "\n  Ctrl + C to stop\n"),
            std::string::npos)
      << p_.Stdout();
  EXPECT_TRUE(p_.WaitForLog(" Serving at " + https("127.0.0.1") + " and " + plain + "\n"))
      << p_.Log();
}

TEST_F(CertificateProcessTest, CertificateDownloadHoldsTheCertificateOnly) {
  const std::string pem = p_.ReadFile("cert.pem");
  ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;

  RawResponse r = get("/cert.pem");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/x-pem-file");
  EXPECT_EQ(r.Header("Content-Disposition").value_or(""), "attachment; filename=\"cert.pem\"");
  EXPECT_EQ(r.body, pem);

  // A key kept in the same file (as some set-ups do) never goes out with it.
  const std::string key = p_.ReadFile("key.pem");
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  p_.WriteFile("cert.pem", key + pem + key);
  r = get("/cert.pem");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, pem);
  EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos);

  // A block that hides a key between certificate markers is no certificate.
  p_.WriteFile("cert.pem", "-----BEGIN CERTIFICATE-----\n" + key + "-----END CERTIFICATE-----\n");
  r = get("/cert.pem");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos);

  fs::remove(p_.Path("cert.pem"));
  r = get("/cert.pem");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(get("/certificate").body.find("id=\"noCertificate\""), std::string::npos);
}

// The page shows what openssl reads from the same file, and the way to the download.
TEST_F(CertificateProcessTest, PageShowsTheCertificatesFacts) {
  const std::string cert = p_.Path("cert.pem").string();
  // "sha256 Fingerprint=AB:CD:...\n"
  std::string fingerprint =
      runCommand("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'");
  ASSERT_NE(fingerprint.find('='), std::string::npos) << fingerprint;
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  fingerprint = fingerprint.substr(0, fingerprint.find('\n'));

  RawResponse page = get("/certificate");
  ASSERT_EQ(page.status, 200);
  const std::string& b = page.body;
  EXPECT_NE(b.find("<code id=\"certFingerprint\">" + fingerprint + "</code>"), std::string::npos)
      << b;
  EXPECT_NE(b.find("href=\"/cert.pem\""), std::string::npos);
  EXPECT_NE(b.find("href=\"" + https("127.0.0.1") + "\""), std::string::npos);
  for (std::string name : {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}) {
    EXPECT_NE(b.find("<code class=\"cert-name\">" + name + "</code>"), std::string::npos) << name;
  }
}

}  // namespace
