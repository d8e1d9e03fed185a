// First-run files beside the executable: config.json's starting text, cert.pem and key.pem.
#include "configuration/first_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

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

[[nodiscard]] std::expected<void, std::string> createCertPair(const std::string& execPath,
                                                              const std::string& host) {
  auto pair = generateCertPair(machineName(), newCertificateNames(host));
  if (!pair) return std::unexpected(pair.error());
  if (auto w = writeFileReplacing(execPath + "/cert.pem", pair->certPEM, sys::FileAccess::Shared);
      !w) {
    return w;
  }
  return writeFileReplacing(execPath + "/key.pem", pair->keyPEM, sys::FileAccess::OwnerOnly);
}

bool fileExists(const std::string& path) { return sys::FileExists(sys::Utf8Path(path)); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One subject alternative name; nullptr when `seen` holds it already (it is added otherwise).
[[nodiscard]] std::expected<GENERAL_NAME*, std::string> alternativeName(
    const std::string& text, std::set<std::string>& seen) {
  const sys::CryptoApi& api = crypto();
  // libcrypto's own reading of an address: four decimal parts, or IPv6 in any of its forms.
  ASN1_OCTET_STRING* address = api.a2i_IPADDRESS(text.c_str());
  api.ERR_clear_error();  // a host name is not an address, and that is no error
  if (address != nullptr) {
    std::string key =
        "IP:" + std::string(reinterpret_cast<const char*>(api.ASN1_STRING_get0_data(address)),
                            static_cast<size_t>(api.ASN1_STRING_length(address)));
    if (!seen.insert(key).second) {
      api.ASN1_OCTET_STRING_free(address);
      return nullptr;
    }
    GENERAL_NAME* name = api.GENERAL_NAME_new();
    if (name == nullptr) {
      api.ASN1_OCTET_STRING_free(address);
      return std::unexpected(sslError("making alternative name"));
    }
    api.GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    return name;
  }
  if (!seen.insert("DNS:" + asciiLower(text)).second) return nullptr;
  // Built as a value rather than from "DNS:..." configuration text, so no character of the
  // host name can be read as syntax.
  GENERAL_NAME* name = api.GENERAL_NAME_new();
  ASN1_IA5STRING* dns = api.ASN1_IA5STRING_new();
  if (name == nullptr || dns == nullptr ||
      api.ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size())) != 1) {
    api.GENERAL_NAME_free(name);
    api.ASN1_IA5STRING_free(dns);
    return std::unexpected(sslError("making alternative name"));
  }
  api.GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  return name;
}

// The subject alternative names extension's value: each of `texts` once, empty ones left out.
[[nodiscard]] std::expected<Names, std::string> alternativeNames(
    const std::vector<std::string>& texts) {
  const sys::CryptoApi& api = crypto();
  Names names(reinterpret_cast<GENERAL_NAMES*>(api.OPENSSL_sk_new_null()));
  if (!names) return std::unexpected(sslError("making alternative name"));
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    auto name = alternativeName(text, seen);
    if (!name) return std::unexpected(name.error());
    if (*name == nullptr) continue;
    if (api.OPENSSL_sk_push(asStack(names.get()), *name) <= 0) {
      api.GENERAL_NAME_free(*name);
      return std::unexpected(sslError("making alternative name"));
    }
  }
  return names;
}

// An address entry as text: dotted decimal, or IPv6 with the longest run of two or more zero
// groups written "::" (the first such run when two are as long) and lower-case hex, as the C
// library writes addresses.
std::string addressText(const unsigned char* bytes, int length) {
  if (length == 4) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  }
  if (length != 16) return "(an address of " + std::to_string(length) + " bytes)";
  // An IPv4 address written as IPv6 keeps its usual form, "::ffff:192.0.2.7".
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(bytes, bytes + 12, kMapped)) return "::ffff:" + addressText(bytes + 12, 4);
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> newCertificateNames(const std::string& host) {
  return {"localhost", "127.0.0.1", "::1", machineName(), host};
}

[[nodiscard]] std::expected<CertPair, std::string> generateCertPair(
    const std::string& commonName, const std::vector<std::string>& names) {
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

  // A common name may hold at most 64 characters; the alternative names carry full ones.
  const std::string shortName = commonName.substr(0, 64);
  X509_NAME* name = api.X509_get_subject_name(cert.get());
  if (api.X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(shortName.c_str()), -1,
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

  auto altNames = alternativeNames(names);
  if (!altNames) return std::unexpected(altNames.error());
  if (api.X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, altNames->get(), 0,
                            X509V3_ADD_DEFAULT) != 1) {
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
  // Owner-only: the file comes to hold the login's password and the programs' token.
  return writeExclusive(path, initConfigFile, sys::FileAccess::OwnerOnly);
}

[[nodiscard]] std::expected<void, std::string> createCertFileIfNotExist(const std::string& execPath,
                                                                        const std::string& host) {
  if (fileExists(execPath + "/cert.pem")) return {};
  return createCertPair(execPath, host);
}

[[nodiscard]] std::expected<void, std::string> createCertKeyFileIfNotExist(
    const std::string& execPath, const std::string& host) {
  if (fileExists(execPath + "/key.pem")) return {};
  return createCertPair(execPath, host);
}

[[nodiscard]] std::expected<CertificateFacts, std::string> describeCertificate(
    std::string_view pem) {
  if (const std::string& missing = sys::Crypto().error; !missing.empty())
    return std::unexpected(missing);
  const sys::CryptoApi& api = crypto();
  api.ERR_clear_error();
  Bio bio(api.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(sslError("reading certificate"));
  Cert cert(api.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    api.ERR_clear_error();
    return std::unexpected(std::string("no certificate in the file"));
  }

  CertificateFacts facts;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (api.X509_digest(cert.get(), api.EVP_sha256(), digest, &digestLength) != 1) {
    return std::unexpected(sslError("fingerprint"));
  }
  for (unsigned int i = 0; i < digestLength; ++i) {
    if (i > 0) facts.fingerprint += ':';
    facts.fingerprint += fmt::format("{:02X}", digest[i]);
  }

  Names names(static_cast<GENERAL_NAMES*>(
      api.X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  const int count = names ? api.OPENSSL_sk_num(asStack(names.get())) : 0;
  for (int i = 0; i < count; ++i) {
    const auto* name =
        static_cast<const GENERAL_NAME*>(api.OPENSSL_sk_value(asStack(names.get()), i));
    if (name->type == GEN_DNS) {
      facts.names.push_back(
          "DNS:" +
          std::string(reinterpret_cast<const char*>(api.ASN1_STRING_get0_data(name->d.dNSName)),
                      static_cast<size_t>(api.ASN1_STRING_length(name->d.dNSName))));
    } else if (name->type == GEN_IPADD) {
      facts.names.push_back("IP:" + addressText(api.ASN1_STRING_get0_data(name->d.iPAddress),
                                                api.ASN1_STRING_length(name->d.iPAddress)));
    }
  }

  struct tm end {};
  if (api.ASN1_TIME_to_tm(api.X509_get0_notAfter(cert.get()), &end) != 1) {
    return std::unexpected(sslError("reading the end of validity"));
  }
  facts.notAfter = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", end.tm_year + 1900,
                               end.tm_mon + 1, end.tm_mday, end.tm_hour, end.tm_min, end.tm_sec);
  return facts;
}

std::string machineName() {
  auto name = sys::HostName();
  return name && !name->empty() ? *name : "localhost";
}

}  // namespace configuration
