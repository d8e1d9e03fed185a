// Previews of the labels the server makes: its own ZPL graphic labels read back into the dots
// they print, and those dots as PNG pictures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zpl {

// The dots of one label: `height` rows of ceil(width / 8) bytes, the leftmost dot in the most
// significant bit, 1 = black (a printed dot); padding bits are 0.
struct Dots {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rows;

  bool Black(int x, int y) const;
};

// A label's size in dots.
struct LabelSize {
  int width = 0;
  int height = 0;
};

// The largest side and area a preview draws, as pictures may be at most.
inline constexpr int kMaxPreviewSide = 16384;
inline constexpr int64_t kMaxPreviewDots = int64_t{64} << 20;

// Reads the labels (^XA ... ^XZ) of ZPL made of graphic fields as this server writes them
// (^FOx,y then ^GFA with hexadecimal data, its repeat letters G-Y and g-z, "," "!" and ":";
// ^FS and blanks between commands) and draws each on its own canvas: `size` when given (what
// lies outside is cut off), else just large enough for its fields from the label's top-left
// corner. Any other command, a compressed form (":Z64:", ":B64:"), data that does not fill the
// field or a label larger than kMaxPreviewSide / kMaxPreviewDots is an error naming it.
[[nodiscard]] std::expected<std::vector<Dots>, std::string> ReadGraphicLabels(
    std::string_view zpl, std::optional<LabelSize> size = std::nullopt);

// `dots` as a 1-bit greyscale PNG file (black dots on white).
std::string EncodePNG(const Dots& dots);

// The printer language raw label data is written in, by its first command: "zpl", "epl",
// "dpl" or "other".
std::string_view LabelLanguage(std::string_view data);

}  // namespace zpl
