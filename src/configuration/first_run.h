// First-run files beside the executable: config.json's starting text, cert.pem and key.pem.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace configuration {

// The text written to a missing config.json (155 bytes, no line end after the brace).
extern const std::string_view initConfigFile;

// Writes initConfigFile to <execPath>/config.json (owner-only: mode 0600) when that file does
// not exist.
// A file that exists, or whose status cannot be read for a reason other than its absence, is
// left alone. Returns the write error's text ("open <path>: <reason>") on failure.
[[nodiscard]] std::expected<void, std::string> createConfigFileIfNotExist(
    const std::string& execPath);

// When <execPath>/cert.pem (resp. key.pem) does not exist, generates a new RSA-2048 key and a
// self-signed certificate for it and writes both files (cert.pem 0644, key.pem 0600), replacing
// the other half of the pair, which cannot match the new key. The certificate names
// newCertificateNames(host). Each file is written to a temporary name and renamed into place,
// so an interrupted write never leaves a partial file. A pair that is present is kept as it is,
// whatever names it carries. Returns the error's text when generation or a write fails.
[[nodiscard]] std::expected<void, std::string> createCertFileIfNotExist(const std::string& execPath,
                                                                        const std::string& host);
[[nodiscard]] std::expected<void, std::string> createCertKeyFileIfNotExist(
    const std::string& execPath, const std::string& host);

// The names a new certificate is made for, in this order: "localhost", "127.0.0.1", "::1",
// this machine's name (machineName()) and `host` (the address the server binds to and
// reports). generateCertPair leaves out empty ones and repeats.
std::vector<std::string> newCertificateNames(const std::string& host);

// A certificate and its key as PEM texts.
struct CertPair {
  std::string certPEM;  // one "CERTIFICATE" block
  std::string keyPEM;   // one PKCS#1 "RSA PRIVATE KEY" block
};

// Generates an RSA-2048 key and a self-signed X.509 v3 certificate (SHA-256 with RSA, valid
// from now for 5840 days, key usage digital signature and extended key usage server
// authentication, both critical) whose subject and issuer common name is `commonName` (cut to
// 64 bytes). Its subject alternative names are `names` in their order: a name that reads as an
// IPv4 or IPv6 address becomes an IP address entry, any other a DNS name; empty names are left
// out, and so is a name that repeats an earlier one (host names in any letter case, addresses
// however they are written).
[[nodiscard]] std::expected<CertPair, std::string> generateCertPair(
    const std::string& commonName, const std::vector<std::string>& names);

// What a person checks before trusting a certificate.
struct CertificateFacts {
  // SHA-256 of the certificate (its DER form): 32 upper-case hex pairs joined by ":", as
  // browsers and certificate stores show it.
  std::string fingerprint;
  // The subject alternative names, "DNS:localhost", "IP:127.0.0.1", "IP:::1", in their order.
  std::vector<std::string> names;
  // The end of its validity, "2041-12-14 07:44:13 UTC".
  std::string notAfter;
};

// The facts of the first certificate in the PEM text `pem`; the error says why there is none
// ("no certificate in the file", or libcrypto's reason).
[[nodiscard]] std::expected<CertificateFacts, std::string> describeCertificate(
    std::string_view pem);

// This machine's host name ("localhost" when the platform cannot tell).
std::string machineName();

}  // namespace configuration
