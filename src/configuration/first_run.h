// First-run files beside the executable: config.json's starting text, cert.pem and key.pem.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace configuration {

// The text written to a missing config.json (155 bytes, no line end after the brace).
extern const std::string_view initConfigFile;

// Writes initConfigFile to <execPath>/config.json (mode 0644) when that file does not exist.
// A file that exists, or whose status cannot be read for a reason other than its absence, is
// left alone. Returns the write error's text ("open <path>: <reason>") on failure.
[[nodiscard]] std::expected<void, std::string> createConfigFileIfNotExist(
    const std::string& execPath);

// When <execPath>/cert.pem (resp. key.pem) does not exist, generates a new RSA-2048 key and a
// self-signed certificate for it and writes both files (cert.pem 0644, key.pem 0600), replacing
// the other half of the pair, which cannot match the new key. Each file is written to a
// temporary name and renamed into place, so an interrupted write never leaves a partial file.
// Returns the error's text when generation or a write fails.
[[nodiscard]] std::expected<void, std::string> createCertFileIfNotExist(
    const std::string& execPath);
[[nodiscard]] std::expected<void, std::string> createCertKeyFileIfNotExist(
    const std::string& execPath);

// A certificate and its key as PEM texts.
struct CertPair {
  std::string certPEM;  // one "CERTIFICATE" block
  std::string keyPEM;   // one PKCS#1 "RSA PRIVATE KEY" block
};

// Generates an RSA-2048 key and a self-signed X.509 v3 certificate (SHA-256 with RSA, valid
// from now for 5840 days, key usage digital signature and extended key usage server
// authentication, both critical) whose subject and issuer common name is `hostName` (cut to
// 64 bytes) and whose one DNS subject alternative name is `hostName`.
[[nodiscard]] std::expected<CertPair, std::string> generateCertPair(const std::string& hostName);

// This machine's host name ("localhost" when the platform cannot tell).
std::string machineName();

}  // namespace configuration
