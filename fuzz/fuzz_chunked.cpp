// Fuzzes the decoding of chunked request bodies: any bytes end in a clear state without
// delivering more than the limit or more than was sent, and any body that the input frames
// correctly (sizes, extensions, trailer chosen by the input) decodes whole and unchanged.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "http/body.h"

namespace {

using http::BodyEnd;
using http::BodyReader;

struct Decoded {
  BodyEnd end;
  std::string data;
};

Decoded decode(const std::string& raw, uint64_t limit) {
  std::istringstream in(raw);
  BodyReader reader(in, BodyReader::ChunkedFraming{}, limit, "a fuzzed body");
  std::istream body(&reader);
  std::string data((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
  if (!reader.Ended()) __builtin_trap();
  if (reader.Delivered() != data.size()) __builtin_trap();
  return {reader.Status().end, std::move(data)};
}

// `payload` framed as chunks whose sizes come from `sizes` (one byte each, 0 taken as 1),
// with an extension or a trailer field where the low bits of a size byte ask for one.
std::string frame(std::string_view payload, std::string_view sizes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  size_t k = 0;
  while (!payload.empty()) {
    const auto b = static_cast<unsigned char>(k < sizes.size() ? sizes[k] : 7);
    ++k;
    const size_t n = std::min<size_t>(payload.size(), b == 0 ? 1 : b);
    std::string size;
    for (size_t v = n; v != 0; v >>= 4) size.insert(size.begin(), kHex[v & 15]);
    out += (b & 1) ? "0" + size : size;  // a leading zero is still the same size
    if (b & 2) out += " ;name=\"value\"";
    out += "\r\n";
    out.append(payload.substr(0, n));
    out += "\r\n";
    payload.remove_prefix(n);
  }
  out += "0\r\n";
  if (!sizes.empty() && (sizes[0] & 4)) out += "Digest: x\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Anything at all: a clear end, nothing past the limit, nothing made up.
  for (uint64_t limit : {uint64_t{16}, uint64_t{1} << 20}) {
    Decoded any = decode(input, limit);
    if (any.end == BodyEnd::kNone) __builtin_trap();
    if (any.data.size() > limit || any.data.size() > input.size()) __builtin_trap();
    // A whole body ends with its last chunk's line and an empty line.
    if (any.end == BodyEnd::kComplete && input.find("\r\n\r\n") == std::string::npos) {
      __builtin_trap();
    }
  }

  // The input split into chunk sizes and a payload, framed correctly: decoded back exactly,
  // and refused as too large when it is one byte over the limit.
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  const std::string_view sizes = std::string_view(input).substr(0, split);
  const std::string_view payload = std::string_view(input).substr(split);
  const std::string framed = frame(payload, sizes);
  Decoded whole = decode(framed, 1 << 20);
  if (whole.end != BodyEnd::kComplete || whole.data != payload) __builtin_trap();
  if (!payload.empty()) {
    Decoded over = decode(framed, payload.size() - 1);
    if (over.end != BodyEnd::kTooLarge) __builtin_trap();
    // Cut anywhere before its end, the same body is never taken as whole.
    const size_t at = static_cast<size_t>(data[size - 1]) % framed.size();
    if (decode(framed.substr(0, at), 1 << 20).end == BodyEnd::kComplete) __builtin_trap();
  }
  return 0;
}
