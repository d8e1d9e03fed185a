// Fuzzes strict base64: decoding never crashes and encode/decode round-trips exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/base64.h"

// Takes each input first as text to decode and then as raw bytes to encode, in both the standard
// and the URL alphabet, and traps on a broken property so that the fuzzer reports that input as a
// crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as text.
  auto decoded = util::DecodeBase64(input);
  if (decoded) {
    // Four characters carry at most three bytes. Dividing first ignores an incomplete group, so 8
    // and 11 characters both allow 6 bytes.
    if (decoded->size() > size / 4 * 3) __builtin_trap();
    auto again = util::DecodeBase64(util::EncodeBase64(*decoded));
    if (!again || *again != *decoded) __builtin_trap();
  } else if (!decoded.error().starts_with("illegal base64 data at input byte ")) {
    __builtin_trap();
  }
  auto decoded_url = util::DecodeBase64URL(input);
  if (decoded_url) {
    auto again = util::DecodeBase64URL(util::EncodeBase64URL(*decoded_url));
    if (!again || *again != *decoded_url) __builtin_trap();
  }

  // The input as bytes.
  auto round = util::DecodeBase64(util::EncodeBase64(input));
  if (!round || *round != input) __builtin_trap();
  auto round_url = util::DecodeBase64URL(util::EncodeBase64URL(input));
  if (!round_url || *round_url != input) __builtin_trap();
  return 0;
}
