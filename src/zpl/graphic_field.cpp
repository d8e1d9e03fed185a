// ZPL graphic field data: packed black/white rows to the compressed ASCII text of a ^GFA command.
#include "zpl/graphic_field.h"

#include <cstring>
#include <vector>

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

std::string EncodeImage(const pictures::Picture& picture) {
  if (const pictures::Bitmap* bitmap = pictures::AsBitmap(picture)) {
    return EncodePacked(bitmap->Data(), bitmap->Width(), bitmap->Height());
  }
  const pictures::Bitmap bitmap = pictures::ToBitmap(picture);
  return EncodePacked(bitmap.Data(), bitmap.Width(), bitmap.Height());
}

}  // namespace zpl
