// The strict decoder of chunked request bodies, fed bytes as they arrive.
#include "http/chunked.h"

#include <algorithm>
#include <optional>

namespace http {
namespace {

// The longest chunk size line (size and extensions) and the longest trailer section taken;
// real clients send a few bytes of each.
constexpr size_t kMaxSizeLine = 1024;
constexpr size_t kMaxTrailer = 16 << 10;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A control character that has no place in a chunk size line or a trailer line.
bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// The size of a chunk size line without its CRLF: hex digits, then optionally white space and
// ";" extensions, which are ignored. nullopt when malformed or beyond 64 bits.
std::optional<uint64_t> parseChunkSize(std::string_view line) {
  size_t i = 0;
  uint64_t size = 0;
  while (i < line.size() && isHex(line[i])) {
    if (size > (UINT64_MAX >> 4)) return std::nullopt;
    size = size << 4 | static_cast<uint64_t>(hexValue(line[i]));
    ++i;
  }
  if (i == 0) return std::nullopt;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') return std::nullopt;
  for (; i < line.size(); ++i) {
    if (isControl(line[i])) return std::nullopt;
  }
  return size;
}

}  // namespace

size_t ChunkedDecoder::Feed(std::string_view in, std::string& out) {
  size_t taken = 0;
  while (taken < in.size() && !Ended()) {
    if (where_ == Where::kData) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - taken));
      out.append(in.data() + taken, n);
      TakeData(n);
      taken += n;
      continue;
    }
    framing(in[taken++]);
  }
  return taken;
}

void ChunkedDecoder::TakeData(size_t n) {
  left_ -= n;
  decoded_ += n;
  if (left_ == 0) where_ = Where::kDataEnd;
}

BodyStatus ChunkedDecoder::CutHere() const {
  switch (where_) {
    case Where::kData:
    case Where::kDataEnd:
      return BodyStatus::Cut("chunked body cut inside a chunk");
    case Where::kSize:
      return BodyStatus::Cut("chunked body cut before its last chunk");
    case Where::kTrailer:
      return BodyStatus::Cut("chunked body cut in its trailer");
    case Where::kDone:
      break;
  }
  return status_;
}

void ChunkedDecoder::framing(char c) {
  if (where_ == Where::kDataEnd) {
    line_.push_back(c);
    if (line_.size() < 2) return;
    if (line_ != "\r\n") {
      status_ = BodyStatus::Malformed("chunk data not followed by CRLF");
      return;
    }
    line_.clear();
    where_ = Where::kSize;
    return;
  }
  const bool size = where_ == Where::kSize;
  const size_t max = size ? kMaxSizeLine : kMaxTrailer - std::min(kMaxTrailer, trailer_);
  const char* bad = size ? "malformed chunk size" : "malformed chunked trailer";
  if (c != '\n') {
    if (line_.size() > max) {
      status_ = BodyStatus::Malformed(bad);
      return;
    }
    line_.push_back(c);
    return;
  }
  // A line feed ends the line only after its carriage return.
  if (line_.empty() || line_.back() != '\r') {
    status_ = BodyStatus::Malformed(bad);
    return;
  }
  line_.pop_back();
  if (size) {
    sizeLine();
  } else {
    trailerLine();
  }
  line_.clear();
}

void ChunkedDecoder::sizeLine() {
  const std::optional<uint64_t> size = parseChunkSize(line_);
  if (!size) {
    status_ = BodyStatus::Malformed("malformed chunk size");
    return;
  }
  if (*size == 0) {
    where_ = Where::kTrailer;
    return;
  }
  if (*size > limit_ - std::min(limit_, decoded_)) {
    // The chunk alone takes the body past the limit: refused before it is read.
    status_.end = BodyEnd::kTooLarge;
    return;
  }
  left_ = *size;
  where_ = Where::kData;
}

void ChunkedDecoder::trailerLine() {
  // Trailer fields are read and dropped, up to an empty line.
  trailer_ += line_.size() + 2;
  if (std::any_of(line_.begin(), line_.end(), isControl)) {
    status_ = BodyStatus::Malformed("malformed chunked trailer");
    return;
  }
  if (line_.empty()) {
    where_ = Where::kDone;
    status_.end = BodyEnd::kComplete;
  }
}

}  // namespace http
