// First-run files beside the executable: config.json's starting text, cert.pem and key.pem.
#include "configuration/first_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "sys/crypto_api.h"
#include "sys/file.h"
#include "sys/host_name.h"

namespace configuration {

const std::string_view initConfigFile =
    "{\n"
    "    \"host\": \"localhost\",\n"
    "    \"port\": \"8080\",\n"
    "    \"secure_port\": \"8081\",\n"
    "    \"printer\": \"my_printer9000\",\n"
    "    \"open_browser\": true,\n"
    "    \"use_ssl\": false\n"
    "}";

namespace {

constexpr long kValidDays = 5840;

// The functions of libcrypto; only called once it has loaded (generateCertPair checks first).
const sys::CryptoApi& crypto() { return sys::Crypto().api; }

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    (crypto().*Free)(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<&sys::CryptoApi::EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<&sys::CryptoApi::X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<&sys::CryptoApi::BIO_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<&sys::CryptoApi::BN_free>>;
using BitString = std::unique_ptr<ASN1_BIT_STRING, Deleter<&sys::CryptoApi::ASN1_BIT_STRING_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<&sys::CryptoApi::GENERAL_NAMES_free>>;

// OpenSSL's typed stacks are inline wrappers over OPENSSL_sk_*; these call the table's.
OPENSSL_STACK* asStack(auto* typed) { return reinterpret_cast<OPENSSL_STACK*>(typed); }

void freeUsage(EXTENDED_KEY_USAGE* u) {
  crypto().OPENSSL_sk_pop_free(asStack(u),
                               reinterpret_cast<OPENSSL_sk_freefunc>(crypto().ASN1_OBJECT_free));
}
struct UsageFree {
  void operator()(EXTENDED_KEY_USAGE* u) const { freeUsage(u); }
};
using Usage = std::unique_ptr<EXTENDED_KEY_USAGE, UsageFree>;

// The failing step and OpenSSL's reason for it.
std::string sslError(const std::string& step) {
  unsigned long code = crypto().ERR_get_error();
  crypto().ERR_clear_error();
  if (code == 0) return step + " failed";
  char buf[256];
  crypto().ERR_error_string_n(code, buf, sizeof buf);
  return step + ": " + buf;
}

[[nodiscard]] std::expected<std::string, std::string> bioText(BIO* bio) {
  char* data = nullptr;
  long n = crypto().BIO_ctrl(bio, BIO_CTRL_INFO, 0, reinterpret_cast<char*>(&data));
  if (n < 0) return std::unexpected(std::string("reading PEM buffer failed"));
  return std::string(data, static_cast<size_t>(n));
}

// "STEP PATH: reason", the step named as the first-run errors name it.
std::string failureText(const sys::FileFailure& failure, const std::string& path) {
  std::string op = failure.op == "sync" || failure.op == "close" ? "write" : failure.op;
  return op + " " + path + ": " + failure.code.message();
}

// Writes a complete file that takes the place of `path` whole (or not at all), with `access`
// whatever an earlier file at `path` allowed.
[[nodiscard]] std::expected<void, std::string> writeFileReplacing(const std::string& path,
                                                                  std::string_view data,
                                                                  sys::FileAccess access) {
  auto written = sys::ReplaceFileContent(sys::Utf8Path(path), data, access);
  if (!written) return std::unexpected(failureText(written.error(), path));
  return {};
}

// Creates `path`, which must not exist (nor be a dangling link), and writes `data`; a file that
// could not be completed is removed again, since a partial first-run file would fail every
// later start.
[[nodiscard]] std::expected<void, std::string> writeExclusive(const std::string& path,
                                                              std::string_view data,
                                                              sys::FileAccess access) {
  auto written = sys::WriteNewFile(sys::Utf8Path(path), data, access);
  if (written) return {};
  if (written.error().op != "open") {
    std::error_code ignored;
    std::filesystem::remove(sys::Utf8Path(path), ignored);
  }
  return std::unexpected(failureText(written.error(), path));
}

[[nodiscard]] std::expected<void, std::string> createCertPair(const std::string& execPath) {
  auto pair = generateCertPair(machineName());
  if (!pair) return std::unexpected(pair.error());
  if (auto w = writeFileReplacing(execPath + "/cert.pem", pair->certPEM, sys::FileAccess::Shared);
      !w) {
    return w;
  }
  return writeFileReplacing(execPath + "/key.pem", pair->keyPEM, sys::FileAccess::OwnerOnly);
}

bool fileExists(const std::string& path) { return sys::FileExists(sys::Utf8Path(path)); }

}  // namespace

[[nodiscard]] std::expected<CertPair, std::string> generateCertPair(const std::string& hostName) {
  if (const std::string& missing = sys::Crypto().error; !missing.empty())
    return std::unexpected(missing);
  const sys::CryptoApi& api = crypto();
  api.ERR_clear_error();
  PKey key(api.EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return std::unexpected(sslError("generating RSA key"));

  Cert cert(api.X509_new());
  if (!cert) return std::unexpected(sslError("X509_new"));
  if (api.X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(sslError("setting certificate version"));
  }

  // A random 127-bit serial: positive, and unique enough that browsers never see two
  // certificates of this server with the same issuer and serial.
  BigNum serial(api.BN_new());
  if (!serial || api.BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      api.BN_to_ASN1_INTEGER(serial.get(), api.X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(sslError("making serial number"));
  }

  if (api.X509_gmtime_adj(api.X509_getm_notBefore(cert.get()), 0) == nullptr ||
      api.X509_time_adj_ex(api.X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) == nullptr) {
    return std::unexpected(sslError("setting validity"));
  }
  if (api.X509_set_pubkey(cert.get(), key.get()) != 1) {
    return std::unexpected(sslError("setting public key"));
  }

  // A common name may hold at most 64 characters; the alternative name carries the full one.
  std::string commonName = hostName.substr(0, 64);
  X509_NAME* name = api.X509_get_subject_name(cert.get());
  if (api.X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) != 1 ||
      api.X509_set_issuer_name(cert.get(), name) != 1) {
    return std::unexpected(sslError("setting certificate names"));
  }

  BitString usage(api.ASN1_BIT_STRING_new());
  if (!usage || api.ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // bit 0: digitalSignature
      api.X509_add1_ext_i2d(cert.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(sslError("adding key usage"));
  }

  Usage extended(reinterpret_cast<EXTENDED_KEY_USAGE*>(api.OPENSSL_sk_new_null()));
  if (!extended ||
      api.OPENSSL_sk_push(asStack(extended.get()), api.OBJ_nid2obj(NID_server_auth)) <= 0 ||
      api.X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, extended.get(), 1, X509V3_ADD_DEFAULT) !=
          1) {
    return std::unexpected(sslError("adding extended key usage"));
  }

  // Built as a value rather than from "DNS:..." configuration text, so no character of the
  // host name can be read as syntax.
  Names names(reinterpret_cast<GENERAL_NAMES*>(api.OPENSSL_sk_new_null()));
  GENERAL_NAME* dns = api.GENERAL_NAME_new();
  ASN1_IA5STRING* text = api.ASN1_IA5STRING_new();
  if (!names || dns == nullptr || text == nullptr ||
      api.ASN1_STRING_set(text, hostName.data(), static_cast<int>(hostName.size())) != 1) {
    api.GENERAL_NAME_free(dns);
    api.ASN1_IA5STRING_free(text);
    return std::unexpected(sslError("making alternative name"));
  }
  api.GENERAL_NAME_set0_value(dns, GEN_DNS, text);
  if (api.OPENSSL_sk_push(asStack(names.get()), dns) <= 0) {
    api.GENERAL_NAME_free(dns);
    return std::unexpected(sslError("making alternative name"));
  }
  if (api.X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) !=
      1) {
    return std::unexpected(sslError("adding alternative name"));
  }

  if (api.X509_sign(cert.get(), key.get(), api.EVP_sha256()) <= 0) {
    return std::unexpected(sslError("signing certificate"));
  }

  Bio certBio(api.BIO_new(api.BIO_s_mem()));
  Bio keyBio(api.BIO_new(api.BIO_s_mem()));
  if (!certBio || !keyBio || api.PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    return std::unexpected(sslError("writing certificate PEM"));
  }
  // The "traditional" form of an RSA key is PKCS#1 ("BEGIN RSA PRIVATE KEY").
  if (api.PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0,
                                               nullptr, nullptr) != 1) {
    return std::unexpected(sslError("writing key PEM"));
  }
  auto certText = bioText(certBio.get());
  auto keyText = bioText(keyBio.get());
  if (!certText) return std::unexpected(certText.error());
  if (!keyText) return std::unexpected(keyText.error());
  return CertPair{std::move(*certText), std::move(*keyText)};
}

[[nodiscard]] std::expected<void, std::string> createConfigFileIfNotExist(
    const std::string& execPath) {
  std::string path = execPath + "/config.json";
  if (fileExists(path)) return {};
  return writeExclusive(path, initConfigFile, sys::FileAccess::Shared);
}

[[nodiscard]] std::expected<void, std::string> createCertFileIfNotExist(
    const std::string& execPath) {
  if (fileExists(execPath + "/cert.pem")) return {};
  return createCertPair(execPath);
}

[[nodiscard]] std::expected<void, std::string> createCertKeyFileIfNotExist(
    const std::string& execPath) {
  if (fileExists(execPath + "/key.pem")) return {};
  return createCertPair(execPath);
}

std::string machineName() {
  auto name = sys::HostName();
  return name && !name->empty() ? *name : "localhost";
}

}  // namespace configuration
