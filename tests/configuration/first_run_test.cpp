// First-run files: config.json's text, the key and certificate pair, and what is never rewritten.
#include "configuration/first_run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "configuration/config.h"

namespace {
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "firstrun-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir() const { return dir_.string(); }
  fs::path dir_;
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> loadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(x);
}

std::unique_ptr<EVP_PKEY, PKeyFree> loadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<EVP_PKEY, PKeyFree>(k);
}

// The subject alternative names as libcrypto reads them, "DNS:name" or "IP:address" (the
// address as the C library writes it), in their order.
std::vector<std::string> altNames(X509* x) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" +
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const int length = ASN1_STRING_length(n->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text,
                  sizeof text);
      out.push_back(std::string("IP:") + text);
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// True when the extension `nid` is present with the given criticality.
bool hasExtension(X509* x, int nid, bool critical) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  if (i < 0) return false;
  return (X509_EXTENSION_get_critical(X509_get_ext(x, i)) != 0) == critical;
}

TEST_F(FirstRunTest, ConfigFileTextAndNeverOverwritten) {
  ASSERT_TRUE(configuration::createConfigFileIfNotExist(dir()));
  std::string text = readAll(dir_ / "config.json");
  EXPECT_EQ(text.size(), 155u);
  EXPECT_EQ(text,
            "{\n    \"host\": \"localhost\",\n    \"port\": \"8080\",\n    \"secure_port\": "
            "\"8081\",\n    \"printer\": \"my_printer9000\",\n    \"open_browser\": true,\n    "
            "\"use_ssl\": false\n}");
  // Owner-only whatever the umask: the file comes to hold a password and a token.
  EXPECT_EQ(modeOf(dir_ / "config.json"), 0600);

  // An existing file, even a broken or empty one, stays as it is.
  for (std::string existing : {std::string("not json"), std::string()}) {
    writeAll(dir_ / "config.json", existing);
    ASSERT_TRUE(configuration::createConfigFileIfNotExist(dir()));
    EXPECT_EQ(readAll(dir_ / "config.json"), existing);
  }
}

TEST_F(FirstRunTest, ConfigFileWriteFailureIsReturned) {
  auto missingFolder = configuration::createConfigFileIfNotExist(dir() + "/no/such/folder");
  ASSERT_FALSE(missingFolder.has_value());
  EXPECT_NE(missingFolder.error().find("config.json"), std::string::npos);

  // A dangling link is not a file to write through.
  fs::create_symlink(dir_ / "elsewhere" / "config.json", dir_ / "config.json");
  EXPECT_FALSE(configuration::createConfigFileIfNotExist(dir()).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(FirstRunTest, CertificateAndKeyAreAMatchingPairWithTheRequiredProperties) {
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir(), "127.0.0.1"));
  ASSERT_TRUE(configuration::createCertKeyFileIfNotExist(dir(), "127.0.0.1"));
  std::string certPEM = readAll(dir_ / "cert.pem");
  std::string keyPEM = readAll(dir_ / "key.pem");
  EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600);
  EXPECT_EQ(modeOf(dir_ / "cert.pem"), 0644);
  EXPECT_TRUE(certPEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(keyPEM.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(certPEM.find("BEGIN", 10), std::string::npos) << "one block only";
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  auto cert = loadCert(certPEM);
  auto key = loadKey(keyPEM);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1) << "self-signed";
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  // Valid from about now for 5840 days.
  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  EXPECT_EQ(days, 5840);
  EXPECT_EQ(secs, 0);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);

  EXPECT_TRUE(hasExtension(cert.get(), NID_key_usage, true));
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_TRUE(hasExtension(cert.get(), NID_ext_key_usage, true));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_TRUE(hasExtension(cert.get(), NID_subject_alt_name, false));
  EXPECT_EQ(X509_check_host(cert.get(), configuration::machineName().c_str(), 0, 0, nullptr), 1);
}

TEST_F(FirstRunTest, AMissingHalfReplacesBothAndAPresentPairIsKept) {
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir(), "127.0.0.1"));
  ASSERT_TRUE(configuration::createCertKeyFileIfNotExist(dir(), "127.0.0.1"));
  std::string cert1 = readAll(dir_ / "cert.pem");
  std::string key1 = readAll(dir_ / "key.pem");

  // Both present: neither function writes.
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir(), "127.0.0.1"));
  ASSERT_TRUE(configuration::createCertKeyFileIfNotExist(dir(), "127.0.0.1"));
  EXPECT_EQ(readAll(dir_ / "cert.pem"), cert1);
  EXPECT_EQ(readAll(dir_ / "key.pem"), key1);

  // Key missing: the certificate step finds its file, the key step makes a new pair.
  fs::remove(dir_ / "key.pem");
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir(), "127.0.0.1"));
  EXPECT_EQ(readAll(dir_ / "cert.pem"), cert1);
  ASSERT_TRUE(configuration::createCertKeyFileIfNotExist(dir(), "127.0.0.1"));
  std::string cert2 = readAll(dir_ / "cert.pem");
  std::string key2 = readAll(dir_ / "key.pem");
  EXPECT_NE(cert2, cert1);
  EXPECT_NE(key2, key1);
  EXPECT_EQ(X509_check_private_key(loadCert(cert2).get(), loadKey(key2).get()), 1);
  EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600);

  // Certificate missing, and an old key readable by others: both replaced, key made private.
  fs::remove(dir_ / "cert.pem");
  ::chmod((dir_ / "key.pem").c_str(), 0644);
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir(), "127.0.0.1"));
  std::string key3 = readAll(dir_ / "key.pem");
  EXPECT_NE(key3, key2);
  EXPECT_EQ(X509_check_private_key(loadCert(readAll(dir_ / "cert.pem")).get(), loadKey(key3).get()),
            1);
  EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600);
}

TEST_F(FirstRunTest, CertWriteFailureIsReturned) {
  auto got = configuration::createCertFileIfNotExist(dir() + "/no/such/folder", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("cert.pem"), std::string::npos) << got.error();
}

TEST(CertPairTest, LongAndOddHostNames) {
  // A name longer than a common name may be, and one with characters that configuration
  // text would treat as syntax.
  for (std::string host : {std::string(100, 'h') + ".example", std::string("odd,name:DNS:x")}) {
    SCOPED_TRACE(host);
    auto pair = configuration::generateCertPair(host, {host});
    ASSERT_TRUE(pair.has_value()) << pair.error();
    auto cert = loadCert(pair->certPEM);
    ASSERT_TRUE(cert);
    EXPECT_EQ(altNames(cert.get()), std::vector<std::string>{"DNS:" + host});
  }
}

// A new certificate names every address a browser on this machine reaches the server by, and
// the configured host as a DNS name or an IP address as it reads; a name already there (in
// any letter case, an address however written) or an empty host adds nothing.
TEST_F(FirstRunTest, NewCertificateNamesTheLocalAddressesTheMachineAndTheHost) {
  const std::string machine = configuration::machineName();
  const std::vector<std::string> local = {"DNS:localhost", "IP:127.0.0.1", "IP:::1",
                                          "DNS:" + machine};
  struct Case {
    std::string host;
    std::string added;  // "": the host adds no name
  };
  std::string upperMachine = machine;
  for (char& c : upperMachine) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"printer.example", "DNS:printer.example"},
      {"192.168.1.40", "IP:192.168.1.40"},
      {"fe80::a:1", "IP:fe80::a:1"},
      {"2001:DB8:0:0:0:0:0:5", "IP:2001:db8::5"},
      {"127.0.0.1", ""},
      {"0:0:0:0:0:0:0:1", ""},
      {"LocalHost", ""},
      {upperMachine, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    fs::remove(dir_ / "cert.pem");
    ASSERT_TRUE(configuration::createCertFileIfNotExist(dir(), c.host));
    auto cert = loadCert(readAll(dir_ / "cert.pem"));
    ASSERT_TRUE(cert);
    std::vector<std::string> want = local;
    if (!c.added.empty()) want.push_back(c.added);
    EXPECT_EQ(altNames(cert.get()), want);
    // What a TLS client checks: the names a browser on this machine uses, and the host.
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
    EXPECT_EQ(X509_check_host(cert.get(), machine.c_str(), 0, 0, nullptr), 1);
  }
}

// What the certificate page shows, against libcrypto's own reading of the same certificate.
TEST(CertificateFactsTest, FingerprintNamesAndEndOfValidity) {
  const std::vector<std::string> names = {
      "localhost", "127.0.0.1",      "::1", "2001:db8:0:0:1:0:0:1", "::ffff:192.0.2.7",
      "fe80::",    "printer.example"};
  auto pair = configuration::generateCertPair("printer", names);
  ASSERT_TRUE(pair.has_value()) << pair.error();
  auto cert = loadCert(pair->certPEM);
  ASSERT_TRUE(cert);

  // A private key ahead of the certificate in the same file is passed over.
  auto facts = configuration::describeCertificate(pair->keyPEM + pair->certPEM);
  ASSERT_TRUE(facts.has_value()) << facts.error();
  EXPECT_EQ(facts->names, altNames(cert.get()));
  EXPECT_EQ(facts->names.size(), names.size());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), digest, &length), 1);
  ASSERT_EQ(length, 32u);
  std::string fingerprint;
  for (unsigned int i = 0; i < length; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
    fingerprint += hex;
  }
  EXPECT_EQ(facts->fingerprint, fingerprint);

  // "Dec 14 07:49:55 2042 GMT" as OpenSSL prints it, in the page's form.
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(ASN1_TIME_print(bio, X509_get0_notAfter(cert.get())), 1);
  char* text = nullptr;
  long n = BIO_get_mem_data(bio, &text);
  std::string printed(text, static_cast<size_t>(n));
  BIO_free(bio);
  struct tm end {};
  ASSERT_NE(::strptime(printed.c_str(), "%b %d %H:%M:%S %Y GMT", &end), nullptr) << printed;
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S UTC", &end);
  EXPECT_EQ(facts->notAfter, want);

  // Nothing to describe: no text, a key alone, a block whose content is no certificate.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  for (const std::string& notACertificate : {std::string(), pair->keyPEM, broken}) {
    auto none = configuration::describeCertificate(notACertificate);
    EXPECT_FALSE(none.has_value()) << notACertificate;
  }
}

}  // namespace
