// The signature table of content sniffing, tried in order; the first match decides.
#include "util/sniff.h"

#include <array>
#include <cstdint>

namespace util {
namespace {

constexpr size_t kSniffLen = 512;

bool isWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

bool isTagTerminating(unsigned char b) { return b == ' ' || b == '>'; }

bool isBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

enum class Kind : uint8_t { kHTML, kMasked, kExact, kMP4, kWebM, kText };

struct Signature {
  Kind kind;
  std::string_view pattern;  // for kHTML the upper-case tag, matched case-insensitively
  std::string_view mask;     // kMasked only, same length as pattern
  bool skip_whitespace;      // start matching after leading white space
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr Signature html(std::string_view tag) {
  return {Kind::kHTML, tag, {}, true, "text/html; charset=utf-8"};
}
constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {Kind::kExact, pattern, {}, false, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type,
                           bool skip_whitespace = false) {
  return {Kind::kMasked, pattern, mask, skip_whitespace, type};
}

// Order matters: earlier rows win.
constexpr std::array kSignatures = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),

    // Byte-order marks; the masks make each need four bytes of data.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),

    // Pictures.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),

    // Audio and video.
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    Signature{Kind::kMP4, {}, {}, false, "video/mp4"},
    Signature{Kind::kWebM, {}, {}, false, "video/webm"},

    // Fonts.
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),

    // Archives.
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),

    exact("\x00"
          "asm\x01\x00\x00\x00"sv,
          "application/wasm"),

    Signature{Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

bool matchHTML(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;  // fold ASCII letters to upper case
    if (got != want) return false;
  }
  return isTagTerminating(static_cast<unsigned char>(data[tag.size()]));
}

bool matchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

uint32_t bigEndian32(std::string_view d) {
  return uint32_t{static_cast<unsigned char>(d[0])} << 24 |
         uint32_t{static_cast<unsigned char>(d[1])} << 16 |
         uint32_t{static_cast<unsigned char>(d[2])} << 8 |
         uint32_t{static_cast<unsigned char>(d[3])};
}

// An "ftyp" box whose major or a compatible brand starts with "mp4".
bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box_size = bigEndian32(data);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at < box_size; at += 4) {
    if (at == 12) continue;  // the major brand's version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element (ID 42 82) holds "webm", possibly after zero bytes.
bool matchWebM(std::string_view data) {
  const auto* s = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  if (n < 4 || !(s[0] == 0x1A && s[1] == 0x45 && s[2] == 0xDF && s[3] == 0xA3)) return false;
  for (size_t iter = 4; iter + 1 < n && iter < 38; ++iter) {
    if (s[iter] != 0x42 || s[iter + 1] != 0x82) continue;
    size_t at = iter + 2;
    if (at >= n) return false;
    // The element size is a variable-length integer: its length is one more than the
    // number of leading zero bits of its first byte (at most eight).
    size_t size_len = 1;
    for (unsigned mask = 0x80; size_len < 8 && (s[at] & mask) == 0; mask >>= 1) ++size_len;
    at += size_len;
    while (at < n && s[at] == 0) ++at;
    if (at + 4 <= n && data.substr(at, 4) == "webm") return true;
  }
  return false;
}

bool matchText(std::string_view data) {
  for (unsigned char b : data) {
    if (isBinary(b)) return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() &&
         isWhitespace(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  const std::string_view trimmed = data.substr(first_non_ws);
  for (const Signature& sig : kSignatures) {
    const std::string_view d = sig.skip_whitespace ? trimmed : data;
    bool hit = false;
    switch (sig.kind) {
      case Kind::kHTML:
        hit = matchHTML(d, sig.pattern);
        break;
      case Kind::kMasked:
        hit = matchMasked(d, sig.pattern, sig.mask);
        break;
      case Kind::kExact:
        hit = d.starts_with(sig.pattern);
        break;
      case Kind::kMP4:
        hit = matchMP4(d);
        break;
      case Kind::kWebM:
        hit = matchWebM(d);
        break;
      case Kind::kText:
        hit = matchText(trimmed);
        break;
    }
    if (hit) return std::string(sig.type);
  }
  return "application/octet-stream";
}

bool IsPDFFile(std::string_view data) {
  const std::string type = DetectContentType(data);
  return type.find("application/pdf") != std::string::npos ||
         type.find("application/postscript") != std::string::npos;
}

}  // namespace util
