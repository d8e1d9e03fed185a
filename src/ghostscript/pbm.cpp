// Reading of binary PBM (P4) pictures, one or several concatenated in one stream.
#include "ghostscript/pbm.h"

#include <fmt/format.h>

#include <algorithm>

namespace ghostscript {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The largest header taken, comments included; Ghostscript writes about 60 bytes.
constexpr size_t kMaxHeader = 64 << 10;

enum class Scan { kNeedMore, kDone, kError };

// Steps over white space and comments; kNeedMore when the data ends inside them.
Scan skipSpaceAndCommentsIn(std::string_view data, size_t& pos) {
  while (pos < data.size()) {
    if (isSpace(data[pos])) {
      ++pos;
    } else if (data[pos] == '#') {
      while (pos < data.size() && data[pos] != '\n' && data[pos] != '\r') ++pos;
      if (pos == data.size()) return Scan::kNeedMore;
    } else {
      return Scan::kDone;
    }
  }
  return Scan::kNeedMore;
}

// One header number of a header that may not have arrived whole.
Scan scanSide(std::string_view data, size_t& pos, uint64_t offset, const char* what, int& out,
              std::string& error) {
  if (skipSpaceAndCommentsIn(data, pos) == Scan::kNeedMore) return Scan::kNeedMore;
  size_t start = pos;
  long long value = 0;
  while (pos < data.size() && data[pos] >= '0' && data[pos] <= '9') {
    value = value * 10 + (data[pos] - '0');
    if (value > kMaxBitmapSide) {
      error = fmt::format("PBM {} too large at byte {}", what, offset + start);
      return Scan::kError;
    }
    ++pos;
  }
  if (pos == data.size()) return Scan::kNeedMore;  // more digits may follow
  if (pos == start) {
    error = fmt::format("PBM {} missing at byte {}", what, offset + start);
    return Scan::kError;
  }
  if (value == 0) {
    error = fmt::format("PBM {} is zero at byte {}", what, offset + start);
    return Scan::kError;
  }
  out = static_cast<int>(value);
  return Scan::kDone;
}

}  // namespace

std::expected<void, std::string> PBMStream::feedHead(std::string_view& data) {
  // Header bytes are gathered in head_ until the header is whole; usually it arrives at once.
  if (head_.empty()) {
    // White space between pictures is skipped, never stored.
    size_t skip = 0;
    while (skip < data.size() && isSpace(data[skip])) ++skip;
    offset_ += skip;
    data.remove_prefix(skip);
    if (data.empty()) return {};
  }
  const size_t before = head_.size();
  const size_t room = kMaxHeader + 1 > before ? kMaxHeader + 1 - before : 0;
  const size_t appended = std::min(data.size(), room);
  head_.append(data.substr(0, appended));
  std::string_view h = head_;
  size_t pos = 0;
  std::string error;
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    return std::unexpected(std::move(text));
  };
  const size_t magic = pos;
  if (h.size() - pos < 3) {
    if (h[pos] != 'P' || (h.size() - pos == 2 && h[pos + 1] != '4')) {
      return fail(fmt::format("not a binary PBM picture at byte {}", offset_ + magic));
    }
    data = {};
    return {};
  }
  if (h.substr(pos, 2) != "P4" || (!isSpace(h[pos + 2]) && h[pos + 2] != '#')) {
    return fail(fmt::format("not a binary PBM picture at byte {}", offset_ + magic));
  }
  pos += 2;
  int width = 0, height = 0;
  Scan s = scanSide(h, pos, offset_, "width", width, error);
  if (s == Scan::kDone) s = scanSide(h, pos, offset_, "height", height, error);
  if (s == Scan::kError) return fail(error);
  if (s == Scan::kDone && pos == h.size()) s = Scan::kNeedMore;
  if (s == Scan::kNeedMore) {
    if (head_.size() > kMaxHeader) {
      return fail(fmt::format("PBM header too long at byte {}", offset_ + magic));
    }
    data = {};
    return {};
  }
  // Exactly one white space character separates the header from the raster.
  if (!isSpace(h[pos])) {
    return fail(fmt::format("PBM header not ended by white space at byte {}", offset_ + pos));
  }
  ++pos;
  if (auto ok = check_(width, height); !ok) return ok;
  width_ = width;
  height_ = height;
  raster_size_ = static_cast<size_t>((width + 7) / 8) * static_cast<size_t>(height);
  raster_.clear();
  // The header only announces the size; memory follows the bytes that really arrive.
  raster_.reserve(std::min<size_t>(raster_size_, size_t{4} << 20));
  in_raster_ = true;
  // What followed the header in this piece is raster; hand it back to Feed.
  size_t used_of_data = pos - before;
  offset_ += pos;
  head_.clear();
  data.remove_prefix(used_of_data);
  return {};
}

std::expected<void, std::string> PBMStream::Feed(std::string_view data) {
  while (!data.empty()) {
    if (!in_raster_) {
      if (auto ok = feedHead(data); !ok) return ok;
      continue;
    }
    size_t take = std::min(data.size(), raster_size_ - raster_.size());
    raster_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (raster_.size() == raster_size_) {
      in_raster_ = false;
      offset_ += raster_size_;
      ++pages_;
      if (auto ok = page_(Bitmap{width_, height_, raster_}); !ok) return ok;
      raster_.clear();
    }
  }
  return {};
}

std::expected<void, std::string> PBMStream::End() const {
  if (in_raster_) {
    return std::unexpected(fmt::format("PBM picture truncated at byte {}: {} of {} raster bytes",
                                       offset_ + raster_.size(), raster_.size(), raster_size_));
  }
  std::string_view h = head_;
  size_t pos = 0;
  while (pos < h.size() && isSpace(h[pos])) ++pos;
  if (pos < h.size()) {
    return std::unexpected(fmt::format("PBM header cut short at byte {}", offset_ + h.size()));
  }
  return {};
}

std::string CleanPadding(const Bitmap& bitmap) {
  std::string rows(bitmap.rows);
  int used = bitmap.width % 8;
  if (used == 0) return rows;
  size_t row_bytes = static_cast<size_t>(bitmap.width + 7) / 8;
  auto mask = static_cast<char>(0xFF << (8 - used));
  for (size_t end = row_bytes; end <= rows.size(); end += row_bytes) rows[end - 1] &= mask;
  return rows;
}

}  // namespace ghostscript
