// Previews: the server's graphic labels read back into dots, and dots written as PNG.
#include "zpl/preview.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zpl {
namespace {

// One ^GFA field where it lies on its label.
struct Field {
  int x = 0;
  int y = 0;
  int bytesPerRow = 0;
  int rowCount = 0;
  std::vector<uint8_t> rows;
};

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The whole numbers of a parameter list "a,b,c" (empty ones as 0).
std::optional<std::vector<int64_t>> numbers(std::string_view text) {
  std::vector<int64_t> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && isBlank(part.back())) part.remove_suffix(1);
    int64_t value = 0;
    if (!part.empty()) {
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    }
    out.push_back(value);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Decodes the compressed ASCII data of a graphic field of `rowCount` rows of `bytesPerRow`.
std::expected<std::vector<uint8_t>, std::string> decodeField(std::string_view data, int bytesPerRow,
                                                             int rowCount) {
  const size_t rowNibbles = static_cast<size_t>(bytesPerRow) * 2;
  std::vector<uint8_t> rows(static_cast<size_t>(bytesPerRow) * rowCount, 0);
  size_t row = 0;
  size_t nibble = 0;  // within the row
  int repeat = 0;
  auto put = [&](int value) {
    uint8_t& byte = rows[row * bytesPerRow + nibble / 2];
    byte = static_cast<uint8_t>(byte | (nibble % 2 == 0 ? value << 4 : value));
    if (++nibble == rowNibbles) {
      nibble = 0;
      ++row;
    }
  };
  for (char c : data) {
    if (isBlank(c)) continue;
    if (row == static_cast<size_t>(rowCount))
      return std::unexpected(std::string("more data than the field holds"));
    if (c >= 'G' && c <= 'Y') {
      repeat += c - 'G' + 1;
    } else if (c >= 'g' && c <= 'z') {
      repeat += (c - 'g' + 1) * 20;
    } else if (int value = hexValue(c); value >= 0) {
      for (int n = std::max(repeat, 1); n > 0 && row < static_cast<size_t>(rowCount); --n) {
        put(value);
      }
      repeat = 0;
    } else if (c == ',' || c == '!') {
      const int value = c == ',' ? 0 : 15;
      do {
        put(value);
      } while (nibble != 0);
      repeat = 0;
    } else if (c == ':') {
      if (nibble != 0 || row == 0) return std::unexpected(std::string("\":\" inside a row"));
      std::memcpy(&rows[row * bytesPerRow], &rows[(row - 1) * bytesPerRow], bytesPerRow);
      ++row;
      repeat = 0;
    } else {
      return std::unexpected(fmt::format("unexpected \"{}\" in the graphic data", c));
    }
  }
  if (row != static_cast<size_t>(rowCount)) {
    return std::unexpected(fmt::format("the graphic data fills {} of {} rows", row, rowCount));
  }
  return rows;
}

std::expected<Field, std::string> readGF(std::string_view params, int x, int y) {
  // "A,<bytes>,<bytes>,<bytes per row>,<data>"
  if (params.empty() || params[0] != 'A') {
    return std::unexpected(std::string("a graphic field that is not in ASCII form (^GFA)"));
  }
  size_t third = 0;
  int commas = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] == ',' && ++commas == 4) {
      third = i;
      break;
    }
  }
  if (commas != 4) return std::unexpected(std::string("a ^GFA command without its data"));
  auto values = numbers(params.substr(2, third - 2));
  if (!values || values->size() != 3)
    return std::unexpected(std::string("a ^GFA command whose sizes cannot be read"));
  const int64_t total = (*values)[0];
  const int64_t perRow = (*values)[2];
  std::string_view data = params.substr(third + 1);
  if (data.starts_with(":")) {
    return std::unexpected(std::string("a compressed graphic field (:Z64: or :B64:)"));
  }
  if (perRow <= 0 || total <= 0 || total % perRow != 0 || perRow * 8 > kMaxPreviewSide ||
      total / perRow > kMaxPreviewSide) {
    return std::unexpected(fmt::format("a graphic field of {} bytes by {} a row", total, perRow));
  }
  Field field{x, y, static_cast<int>(perRow), static_cast<int>(total / perRow), {}};
  auto rows = decodeField(data, field.bytesPerRow, field.rowCount);
  if (!rows) return std::unexpected(rows.error());
  field.rows = std::move(*rows);
  return field;
}

std::expected<Dots, std::string> draw(const std::vector<Field>& fields,
                                      std::optional<LabelSize> size) {
  Dots dots;
  if (size) {
    dots.width = size->width;
    dots.height = size->height;
  } else {
    for (const Field& f : fields) {
      dots.width = std::max(dots.width, f.x + f.bytesPerRow * 8);
      dots.height = std::max(dots.height, f.y + f.rowCount);
    }
  }
  if (dots.width <= 0 || dots.height <= 0 || dots.width > kMaxPreviewSide ||
      dots.height > kMaxPreviewSide || int64_t{dots.width} * dots.height > kMaxPreviewDots) {
    return std::unexpected(fmt::format("a label of {} x {} dots, which a preview does not draw",
                                       dots.width, dots.height));
  }
  const int stride = (dots.width + 7) / 8;
  dots.rows.assign(static_cast<size_t>(stride) * dots.height, 0);
  for (const Field& f : fields) {
    for (int r = 0; r < f.rowCount; ++r) {
      const int y = f.y + r;
      if (y >= dots.height) break;
      for (int bx = 0; bx < f.bytesPerRow * 8; ++bx) {
        const int x = f.x + bx;
        if (x >= dots.width) break;
        if ((f.rows[static_cast<size_t>(r) * f.bytesPerRow + bx / 8] >> (7 - bx % 8) & 1) != 0) {
          dots.rows[static_cast<size_t>(y) * stride + x / 8] |=
              static_cast<uint8_t>(0x80 >> (x % 8));
        }
      }
    }
  }
  return dots;
}

void appendBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(value >> shift & 0xff));
}

void appendChunk(std::string& out, const char type[4], std::string_view data) {
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start),
                    static_cast<uInt>(out.size() - start));
  appendBigEndian(out, static_cast<uint32_t>(crc));
}

}  // namespace

bool Dots::Black(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return false;
  return (rows[static_cast<size_t>(y) * ((width + 7) / 8) + x / 8] >> (7 - x % 8) & 1) != 0;
}

std::expected<std::vector<Dots>, std::string> ReadGraphicLabels(std::string_view zpl,
                                                                std::optional<LabelSize> size) {
  std::vector<Dots> labels;
  std::vector<Field> fields;
  bool inLabel = false;
  int x = 0;
  int y = 0;
  size_t i = 0;
  while (i < zpl.size()) {
    if (isBlank(zpl[i])) {
      ++i;
      continue;
    }
    if (zpl[i] == '~') {
      return std::unexpected(
          fmt::format("the label holds {}, which a preview does not draw", zpl.substr(i, 3)));
    }
    if (zpl[i] != '^' || i + 3 > zpl.size()) {
      return std::unexpected(fmt::format("text outside a command at byte {}", i));
    }
    const std::string_view command = zpl.substr(i + 1, 2);
    size_t end = zpl.find_first_of("^~", i + 1);
    if (end == std::string_view::npos) end = zpl.size();
    const std::string_view params = zpl.substr(std::min(i + 3, end), end - std::min(i + 3, end));
    i = end;
    if (command == "XA") {
      if (inLabel) return std::unexpected(std::string("^XA inside a label"));
      inLabel = true;
      fields.clear();
      x = y = 0;
      continue;
    }
    if (!inLabel) return std::unexpected(fmt::format("^{} outside a label", command));
    if (command == "XZ") {
      auto dots = draw(fields, size);
      if (!dots) return std::unexpected(dots.error());
      labels.push_back(std::move(*dots));
      inLabel = false;
    } else if (command == "FO") {
      auto values = numbers(params);
      if (!values || values->size() < 2)
        return std::unexpected(std::string("a ^FO that cannot be read"));
      x = static_cast<int>(std::clamp<int64_t>((*values)[0], 0, kMaxPreviewSide));
      y = static_cast<int>(std::clamp<int64_t>((*values)[1], 0, kMaxPreviewSide));
    } else if (command == "GF") {
      auto field = readGF(params, x, y);
      if (!field) return std::unexpected(field.error());
      fields.push_back(std::move(*field));
    } else if (command != "FS") {
      return std::unexpected(
          fmt::format("the label holds ^{}, which a preview does not draw", command));
    }
  }
  if (inLabel) return std::unexpected(std::string("a label without its ^XZ"));
  if (labels.empty()) return std::unexpected(std::string("no label"));
  return labels;
}

std::string EncodePNG(const Dots& dots) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  appendBigEndian(header, static_cast<uint32_t>(dots.width));
  appendBigEndian(header, static_cast<uint32_t>(dots.height));
  header +=
      std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, greyscale, deflate, no filter, no interlace
  appendChunk(png, "IHDR", header);

  // Greyscale 0 is black: the dots are inverted, each row after its filter byte (none).
  const size_t stride = (static_cast<size_t>(dots.width) + 7) / 8;
  std::string raw;
  raw.reserve((stride + 1) * dots.height);
  for (int y = 0; y < dots.height; ++y) {
    raw.push_back('\0');
    for (size_t b = 0; b < stride; ++b)
      raw.push_back(static_cast<char>(~dots.rows[y * stride + b]));
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  packed.resize(packedSize);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", {});
  return png;
}

std::string_view LabelLanguage(std::string_view data) {
  size_t i = data.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return "other";
  data.remove_prefix(i);
  if (data.starts_with("^") || data.starts_with("~")) return "zpl";
  if (data.starts_with("\x02")) return "dpl";
  // An EPL2 label starts by clearing the buffer ("N" alone on its line) or with its size
  // ("q812", "Q1218,24").
  if (data.starts_with("N\r") || data.starts_with("N\n")) return "epl";
  if (data.size() > 1 && (data[0] == 'q' || data[0] == 'Q') && data[1] >= '0' && data[1] <= '9') {
    return "epl";
  }
  return "other";
}

}  // namespace zpl
