// Reading of binary PBM (P4) pictures, one or several concatenated in one stream.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ghostscript {

// One bitmap: `rows` holds `height` rows of ceil(width / 8) bytes each, 1 = black, the
// leftmost pixel in the most significant bit. It points into the parsed text.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::string_view rows;
};

// The largest width or height accepted; far beyond any label at any resolution.
inline constexpr int kMaxBitmapSide = 1 << 20;

// Reads P4 pictures as they arrive in pieces (from a pipe), holding one picture's raster at a
// time. Header comments ("#" to the end of the line) are allowed wherever white space is; white
// space between pictures is skipped. Each header is shown to `check` before its raster is read,
// so a picture that is too large is refused before any of it is stored; each whole picture goes
// to `page`. An error from either stops the reading and is returned by Feed; any other content,
// a picture with a zero or too large side, or a truncated picture is an error whose text says
// what was wrong and where.
class PBMStream {
 public:
  using HeaderCheck = std::function<std::expected<void, std::string>(int width, int height)>;
  using PageSink = std::function<std::expected<void, std::string>(const Bitmap& page)>;

  PBMStream(HeaderCheck check, PageSink page) : check_(std::move(check)), page_(std::move(page)) {}

  // Takes the next piece of the stream.
  [[nodiscard]] std::expected<void, std::string> Feed(std::string_view data);
  // The stream has ended: an error when it stopped inside a picture.
  [[nodiscard]] std::expected<void, std::string> End() const;
  // Pictures read whole so far.
  int Pages() const { return pages_; }

 private:
  [[nodiscard]] std::expected<void, std::string> feedHead(std::string_view& data);

  HeaderCheck check_;
  PageSink page_;
  std::string head_;     // bytes of a header not yet complete
  uint64_t offset_ = 0;  // stream position of head_[0] (or of the raster being read)
  bool in_raster_ = false;
  int width_ = 0, height_ = 0;
  std::string raster_;  // the current picture's rows
  size_t raster_size_ = 0;
  int pages_ = 0;
};

// The rows of `bitmap` with the unused bits at the end of each row cleared (the format
// leaves them undefined; the graphic encoder expects white there).
std::string CleanPadding(const Bitmap& bitmap);

}  // namespace ghostscript
