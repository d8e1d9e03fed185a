// ZPL graphic field data: packed black/white rows to the compressed ASCII text of a ^GFA command.
#include "zpl/graphic_field.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "zpl/threshold.h"

namespace zpl {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes the repeat-count prefix of a run of n >= 2 equal characters: "z" per whole 400, then
// the letter for the twenties (g = 20 ... y = 380), then the letter for the rest (G = 1 ... Y =
// 19).
inline char* putCount(char* out, std::size_t n) {
  while (n >= 400) {
    *out++ = 'z';
    n -= 400;
  }
  if (n >= 20) {
    *out++ = static_cast<char>(102 + n / 20);
    n %= 20;
  }
  if (n > 0) *out++ = static_cast<char>(70 + n);
  return out;
}

inline unsigned nibbleAt(const uint8_t* row, std::size_t i) {
  const uint8_t b = row[i >> 1];
  return (i & 1) ? (b & 0x0F) : (b >> 4);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Number of whole bytes at the end of row[0, n) equal to `fill`.
inline std::size_t trailingBytesEqual(const uint8_t* row, std::size_t n, uint8_t fill) {
  const uint64_t word = 0x0101010101010101ULL * fill;
  std::size_t e = n;
  while (e >= 8 && load64(row + e - 8) == word) e -= 8;
  while (e > 0 && row[e - 1] == fill) --e;
  return n - e;
}

// End (exclusive nibble index) of the run of nibble `c` that starts at nibble i, within [i, end).
inline std::size_t runEnd(const uint8_t* row, std::size_t i, std::size_t end, unsigned c) {
  std::size_t j = i + 1;
  if (j >= end) return end;
  if (j & 1) {
    if (nibbleAt(row, j) != c) return j;
    if (++j >= end) return end;
  }
  // j is even: skip whole bytes made of two nibbles c, a word at a time.
  const uint8_t full = static_cast<uint8_t>(c * 0x11);
  const uint64_t word = 0x0101010101010101ULL * full;
  std::size_t b = j >> 1;
  const std::size_t bend = end >> 1;
  while (b + 8 <= bend && load64(row + b) == word) b += 8;
  while (b < bend && row[b] == full) ++b;
  j = b << 1;
  // The byte that stopped the scan (or the half byte before an odd end) may still start with c.
  if (j < end && nibbleAt(row, j) == c) ++j;
  return j;
}

// Compresses one row that differs from the row above. `out` has room for 2 * bpr + 1 chars.
char* encodeRow(const uint8_t* row, std::size_t bpr, char* out) {
  std::size_t end = 2 * bpr;
  char marker = 0;
  const unsigned last = row[bpr - 1] & 0x0F;
  if (last == 0x0 || last == 0xF) {
    // Trailing run of "0" (or, when the text does not end in "0", of "F"), on half bytes.
    const uint8_t fill = last == 0 ? 0x00 : 0xFF;
    const std::size_t whole = trailingBytesEqual(row, bpr, fill);
    end = 2 * (bpr - whole);
    if (end > 0 && (row[end / 2 - 1] & 0x0F) == last) --end;
    marker = last == 0 ? ',' : '!';
  }
  std::size_t i = 0;
  while (i < end) {
    const unsigned c = nibbleAt(row, i);
    const std::size_t j = runEnd(row, i, end, c);
    if (j - i >= 2) out = putCount(out, j - i);
    *out++ = kHexDigits[c];
    i = j;
  }
  if (marker) *out++ = marker;
  return out;
}

}  // namespace

std::string EncodePacked(const uint8_t* rows, int width, int height) {
  std::string result;
  if (rows == nullptr || width <= 0 || height <= 0) return result;
  const std::size_t bpr = (static_cast<std::size_t>(width) + 7) / 8;
  // Padding bits are white whatever the caller left in them; rows with stray padding bits are
  // cleaned in one of two scratch rows (two, so that the previous row stays readable).
  const uint8_t padMask = (width % 8) ? static_cast<uint8_t>(0xFF << (8 - width % 8)) : 0xFF;
  std::vector<uint8_t> clean[2];
  int nextClean = 0;
  std::vector<char> buffer(2 * bpr + 1);
  result.reserve(static_cast<std::size_t>(height) * 4);
  const uint8_t* previous = nullptr;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = rows + static_cast<std::size_t>(y) * bpr;
    if (row[bpr - 1] & ~padMask) {
      auto& copy = clean[nextClean];
      nextClean ^= 1;
      copy.assign(row, row + bpr);
      copy[bpr - 1] &= padMask;
      row = copy.data();
    }
    if (previous != nullptr && std::memcmp(row, previous, bpr) == 0) {
      result.push_back(':');
    } else {
      char* end = encodeRow(row, bpr, buffer.data());
      result.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    }
    previous = row;
  }
  return result;
}

std::string EncodeImage(const Picture& picture) {
  if (const Bitmap* bitmap = AsBitmap(picture)) {
    return EncodePacked(bitmap->Data(), bitmap->Width(), bitmap->Height());
  }
  const Bitmap bitmap = ToBitmap(picture);
  return EncodePacked(bitmap.Data(), bitmap.Width(), bitmap.Height());
}

std::string EncodeRGBA8(const uint8_t* pixels, int width, int height, std::size_t stride) {
  if (pixels == nullptr || width <= 0 || height <= 0) return {};
  Bitmap bitmap(width, height);
  for (int y = 0; y < height; ++y) {
    ThresholdRow(PixelLayout::RGBA8, pixels + static_cast<std::size_t>(y) * stride, width,
                 bitmap.Row(y));
  }
  return EncodePacked(bitmap.Data(), width, height);
}

namespace detail {

std::string compress(std::string_view row, std::string_view previous) {
  if (row == previous) return ":";
  return compressRepeatingCharacters(compressTrailingZerosOrOnes(row));
}

std::string compressTrailingZerosOrOnes(std::string_view text) {
  std::string result(text);
  std::size_t end = result.find_last_not_of('0');
  end = end == std::string::npos ? 0 : end + 1;
  if (end < result.size()) {
    result.resize(end);
    result.push_back(',');
  }
  end = result.find_last_not_of('F');
  end = end == std::string::npos ? 0 : end + 1;
  if (end < result.size()) {
    result.resize(end);
    result.push_back('!');
  }
  return result;
}

std::string countPrefix(std::size_t count) {
  if (count < 2) return {};
  std::string result(count / 400, 'z');
  std::size_t rest = count % 400;
  if (rest >= 20) {
    result.push_back(static_cast<char>(102 + rest / 20));
    rest %= 20;
  }
  if (rest > 0) result.push_back(static_cast<char>(70 + rest));
  return result;
}

std::string compressRepeatingCharacters(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i + 1;
    while (j < text.size() && text[j] == text[i]) ++j;
    result += countPrefix(j - i);
    result.push_back(text[i]);
    i = j;
  }
  return result;
}

int64_t bindec(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  uint64_t value = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  for (char ch : text) {
    if (ch != '0' && ch != '1') return 0;
    if (value > (kLimit >> 1)) return 0;
    value = (value << 1) | static_cast<uint64_t>(ch - '0');
    if (value > kLimit) return 0;
  }
  if (negative)
    return value == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  if (value == kLimit) return 0;
  return static_cast<int64_t>(value);
}

std::string rightPad2Len(std::string_view text, std::string_view pad, int length) {
  if (length <= 0 || pad.empty()) return {};
  const int padLength = static_cast<int>(pad.size());
  const int copies = 1 + (length - padLength) / padLength;
  std::string result(text);
  for (int k = 0; k < copies && result.size() < static_cast<std::size_t>(length); ++k) {
    result.append(pad);
  }
  if (result.size() > static_cast<std::size_t>(length)) result.resize(length);
  return result;
}

std::vector<std::string> stringSplit(std::string_view text, int n) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (n <= 0) {
    pieces.emplace_back(text);
    return pieces;
  }
  for (std::size_t i = 0; i < text.size(); i += static_cast<std::size_t>(n)) {
    pieces.emplace_back(text.substr(i, static_cast<std::size_t>(n)));
  }
  return pieces;
}

}  // namespace detail
}  // namespace zpl
