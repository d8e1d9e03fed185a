// Table-driven base64 encoding and strict decoding.
#include "util/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace util {
namespace {

constexpr uint8_t kBad = 0xFF;

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> makeDecodeTable(const char* alphabet) {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kBad;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr auto kStdDecode = makeDecodeTable(kStdAlphabet);
constexpr auto kURLDecode = makeDecodeTable(kURLAlphabet);

std::string illegalAt(size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

bool isLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

// Outcome of decoding one group of four symbols the slow way.
struct Quantum {
  size_t next = 0;       // where the following group starts
  int bytes = 0;         // bytes written to the output
  bool end = false;      // padding seen (or only line breaks were left): no more groups
  long long error = -1;  // offset of the offending input byte, or -1
};

// Decodes one group that may contain line breaks or padding, or that stops short. The error
// offsets follow the widely used reference decoder, so log lines read the same as there.
Quantum decodeQuantum(const unsigned char* src, size_t n, size_t si, const uint8_t* table,
                      char* dst) {
  Quantum q;
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  long long trailing = -1;
  for (int j = 0; j < 4; ++j) {
    if (si == n) {
      if (j == 0) {
        q.next = si;
        q.end = true;
        return q;
      }
      // Padding is required, so a short final group is always an error.
      q.error = static_cast<long long>(si) - j;
      return q;
    }
    unsigned char in = src[si++];
    uint8_t out = table[in];
    if (out != kBad) {
      dbuf[j] = out;
      continue;
    }
    if (isLineBreak(in)) {
      --j;
      continue;
    }
    if (in != '=') {
      q.error = static_cast<long long>(si) - 1;
      return q;
    }
    // Padding: allowed only after two or three symbols.
    if (j == 0 || j == 1) {
      q.error = static_cast<long long>(si) - 1;
      return q;
    }
    if (j == 2) {
      // "==" is expected; the first "=" is consumed.
      while (si < n && isLineBreak(src[si])) ++si;
      if (si == n) {
        q.error = static_cast<long long>(n);
        return q;
      }
      if (src[si] != '=') {
        q.error = static_cast<long long>(si) - 1;
        return q;
      }
      ++si;
    }
    while (si < n && isLineBreak(src[si])) ++si;
    if (si < n) trailing = static_cast<long long>(si);
    dlen = j;
    q.end = true;
    break;
  }
  uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                 uint32_t{dbuf[3]};
  const char b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8),
             b2 = static_cast<char>(val);
  switch (dlen) {
    case 4:
      dst[2] = b2;
      [[fallthrough]];
    case 3:
      dst[1] = b1;
      [[fallthrough]];
    case 2:
      dst[0] = b0;
  }
  q.next = si;
  q.bytes = dlen - 1;
  q.error = trailing;
  return q;
}

[[nodiscard]] std::expected<std::string, std::string> decode(std::string_view text,
                                                             const uint8_t* table) {
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out;
  // Every three output bytes need four input symbols, so n / 4 * 3 always suffices; no
  // more is reserved than the text itself justifies.
  size_t written = 0;
  long long error = -1;
  out.resize_and_overwrite(n / 4 * 3, [&](char* dst, size_t) {
    size_t si = 0;
    while (si < n) {
      // Fast path: whole groups of plain symbols, two at a time when possible.
      while (n - si >= 8) {
        uint32_t a = table[src[si]], b = table[src[si + 1]], c = table[src[si + 2]],
                 d = table[src[si + 3]], e = table[src[si + 4]], f = table[src[si + 5]],
                 g = table[src[si + 6]], h = table[src[si + 7]];
        if ((a | b | c | d | e | f | g | h) & 0x80) break;
        uint32_t v = a << 18 | b << 12 | c << 6 | d;
        uint32_t w = e << 18 | f << 12 | g << 6 | h;
        char* o = dst + written;
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
        o[3] = static_cast<char>(w >> 16);
        o[4] = static_cast<char>(w >> 8);
        o[5] = static_cast<char>(w);
        written += 6;
        si += 8;
      }
      if (n - si >= 4) {
        uint32_t a = table[src[si]], b = table[src[si + 1]], c = table[src[si + 2]],
                 d = table[src[si + 3]];
        if (((a | b | c | d) & 0x80) == 0) {
          uint32_t v = a << 18 | b << 12 | c << 6 | d;
          char* o = dst + written;
          o[0] = static_cast<char>(v >> 16);
          o[1] = static_cast<char>(v >> 8);
          o[2] = static_cast<char>(v);
          written += 3;
          si += 4;
          continue;
        }
      }
      Quantum q = decodeQuantum(src, n, si, table, dst + written);
      if (q.error >= 0) {
        error = q.error;
        return size_t{0};
      }
      written += static_cast<size_t>(q.bytes);
      si = q.next;
      if (q.end) break;
    }
    return written;
  });
  if (error >= 0) return std::unexpected(illegalAt(static_cast<size_t>(error)));
  return out;
}

std::string encode(std::string_view data, const char* alphabet) {
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  std::string out;
  const size_t out_len = (n + 2) / 3 * 4;
  // The callback's size argument is not used: some library versions pass the capacity.
  out.resize_and_overwrite(out_len, [&](char* dst, size_t) {
    size_t si = 0, di = 0;
    for (; n - si >= 3; si += 3, di += 4) {
      uint32_t v = uint32_t{src[si]} << 16 | uint32_t{src[si + 1]} << 8 | src[si + 2];
      dst[di] = alphabet[v >> 18];
      dst[di + 1] = alphabet[(v >> 12) & 0x3F];
      dst[di + 2] = alphabet[(v >> 6) & 0x3F];
      dst[di + 3] = alphabet[v & 0x3F];
    }
    if (size_t rest = n - si; rest > 0) {
      uint32_t v = uint32_t{src[si]} << 16;
      if (rest == 2) v |= uint32_t{src[si + 1]} << 8;
      dst[di] = alphabet[v >> 18];
      dst[di + 1] = alphabet[(v >> 12) & 0x3F];
      dst[di + 2] = rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
      dst[di + 3] = '=';
    }
    return out_len;
  });
  return out;
}

}  // namespace

[[nodiscard]] std::expected<std::string, std::string> DecodeBase64(std::string_view text) {
  return decode(text, kStdDecode.data());
}

std::string EncodeBase64(std::string_view data) { return encode(data, kStdAlphabet); }

[[nodiscard]] std::expected<std::string, std::string> DecodeBase64URL(std::string_view text) {
  return decode(text, kURLDecode.data());
}

std::string EncodeBase64URL(std::string_view data) { return encode(data, kURLAlphabet); }

}  // namespace util
