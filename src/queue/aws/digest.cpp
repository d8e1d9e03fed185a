// The digests the AWS client needs: SHA-256, HMAC-SHA256 and MD5, as bytes or lower-case hex.
#include "queue/aws/digest.h"

#include "sys/crypto_api.h"

namespace queue::aws {
namespace {

// libcrypto's functions, or why the library cannot be used: a library that cannot be loaded is
// an error of the call, as a failed digest is.
std::expected<const sys::CryptoApi*, std::string> crypto() {
  const sys::CryptoLibrary& library = sys::Crypto();
  if (!library.error.empty()) return std::unexpected(library.error);
  return &library.api;
}

using Algorithm = const EVP_MD* (*)();

std::expected<std::string, std::string> digest(Algorithm sys::CryptoApi::*md,
                                               std::string_view data) {
  auto api = crypto();
  if (!api) return std::unexpected(api.error());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if ((*api)->EVP_Digest(data.data(), data.size(), out, &size, ((*api)->*md)(), nullptr) != 1) {
    return std::unexpected("EVP_Digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::expected<std::string, std::string> Sha256(std::string_view data) {
  return digest(&sys::CryptoApi::EVP_sha256, data);
}

std::expected<std::string, std::string> Md5(std::string_view data) {
  return digest(&sys::CryptoApi::EVP_md5, data);
}

std::expected<std::string, std::string> HmacSha256(std::string_view key, std::string_view data) {
  auto api = crypto();
  if (!api) return std::unexpected(api.error());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if ((*api)->HMAC((*api)->EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
                   &size) == nullptr) {
    return std::unexpected("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace queue::aws
