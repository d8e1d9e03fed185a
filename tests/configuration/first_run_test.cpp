// First-run files: config.json's text, the key and certificate pair, and what is never rewritten.
#include "configuration/first_run.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
  EXPECT_EQ(modeOf(dir_ / "config.json") & 0700, 0600);
  EXPECT_EQ(modeOf(dir_ / "config.json") & 0133, 0);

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
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir()));
  ASSERT_TRUE(configuration::createCertKeyFileIfNotExist(dir()));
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
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir()));
  ASSERT_TRUE(configuration::createCertKeyFileIfNotExist(dir()));
  std::string cert1 = readAll(dir_ / "cert.pem");
  std::string key1 = readAll(dir_ / "key.pem");

  // Both present: neither function writes.
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir()));
  ASSERT_TRUE(configuration::createCertKeyFileIfNotExist(dir()));
  EXPECT_EQ(readAll(dir_ / "cert.pem"), cert1);
  EXPECT_EQ(readAll(dir_ / "key.pem"), key1);

  // Key missing: the certificate step finds its file, the key step makes a new pair.
  fs::remove(dir_ / "key.pem");
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir()));
  EXPECT_EQ(readAll(dir_ / "cert.pem"), cert1);
  ASSERT_TRUE(configuration::createCertKeyFileIfNotExist(dir()));
  std::string cert2 = readAll(dir_ / "cert.pem");
  std::string key2 = readAll(dir_ / "key.pem");
  EXPECT_NE(cert2, cert1);
  EXPECT_NE(key2, key1);
  EXPECT_EQ(X509_check_private_key(loadCert(cert2).get(), loadKey(key2).get()), 1);
  EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600);

  // Certificate missing, and an old key readable by others: both replaced, key made private.
  fs::remove(dir_ / "cert.pem");
  ::chmod((dir_ / "key.pem").c_str(), 0644);
  ASSERT_TRUE(configuration::createCertFileIfNotExist(dir()));
  std::string key3 = readAll(dir_ / "key.pem");
  EXPECT_NE(key3, key2);
  EXPECT_EQ(X509_check_private_key(loadCert(readAll(dir_ / "cert.pem")).get(), loadKey(key3).get()),
            1);
  EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600);
}

TEST_F(FirstRunTest, CertWriteFailureIsReturned) {
  auto got = configuration::createCertFileIfNotExist(dir() + "/no/such/folder");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("cert.pem"), std::string::npos) << got.error();
}

TEST(CertPairTest, LongAndOddHostNames) {
  // A name longer than a common name may be, and one with characters that configuration
  // text would treat as syntax.
  for (std::string host : {std::string(100, 'h') + ".example", std::string("odd,name:DNS:x")}) {
    SCOPED_TRACE(host);
    auto pair = configuration::generateCertPair(host);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    auto cert = loadCert(pair->certPEM);
    ASSERT_TRUE(cert);
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(n->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                          ASN1_STRING_length(n->d.dNSName)),
              host);
    GENERAL_NAMES_free(names);
  }
}

}  // namespace
