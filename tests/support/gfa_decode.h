// Test helper: decodes ZPL ^GFA graphic fields (ASCII compressed hex) back to packed rows.
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gfa {

// A decoded graphic field: `rows` holds `height` rows of `bytes_per_row` bytes, 1 = black,
// the leftmost pixel in the most significant bit.
struct Graphic {
  int bytes_per_row = 0;
  int height = 0;
  std::vector<uint8_t> rows;

  // Whether the pixel (x, y) is black; x counts pixels from the left, y rows from the top.
  bool Black(int x, int y) const {
    return (rows[static_cast<size_t>(y) * bytes_per_row + x / 8] >> (7 - x % 8)) & 1;
  }
};

// Decodes the data of a ^GFA field whose rows have `bytes_per_row` bytes: hex digits, the
// repeat counts G-Y (1-19) and g-z (20-400 in steps of 20) in front of a hex digit, ","
// (rest of the row 0), "!" (rest of the row 1) and ":" (the row above again). Line breaks
// are ignored. Anything else, a count in front of something that is not a hex digit, a row
// overrunning its length or a final partial row is an error.
inline std::expected<Graphic, std::string> DecodeData(std::string_view data, int bytes_per_row) {
  if (bytes_per_row <= 0) return std::unexpected(std::string("bytes per row must be positive"));
  const size_t row_nibbles = static_cast<size_t>(bytes_per_row) * 2;
  Graphic graphic;
  graphic.bytes_per_row = bytes_per_row;
  std::string row;       // hex digits of the row being built
  std::string previous;  // hex digits of the last complete row
  int count = 0;         // pending repeat count
  auto finishRow = [&] {
    for (size_t i = 0; i < row.size(); i += 2) {
      graphic.rows.push_back(static_cast<uint8_t>(std::stoi(row.substr(i, 2), nullptr, 16)));
    }
    previous = row;
    row.clear();
    ++graphic.height;
  };
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\n' || c == '\r') continue;
    if (c >= 'G' && c <= 'Y') {
      count += c - 'F';
    } else if (c >= 'g' && c <= 'z') {
      count += (c - 'f') * 20;
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
      int n = count == 0 ? 1 : count;
      count = 0;
      if (row.size() + n > row_nibbles) {
        return std::unexpected("row overrun at data offset " + std::to_string(i));
      }
      row.append(static_cast<size_t>(n), c);
      if (row.size() == row_nibbles) finishRow();
    } else if (count != 0) {
      return std::unexpected("repeat count before '" + std::string(1, c) + "' at data offset " +
                             std::to_string(i));
    } else if (c == ',' || c == '!') {
      row.append(row_nibbles - row.size(), c == ',' ? '0' : 'F');
      finishRow();
    } else if (c == ':') {
      if (!row.empty() || graphic.height == 0) {
        return std::unexpected("':' not at the start of a row after the first, data offset " +
                               std::to_string(i));
      }
      row = previous;
      finishRow();
    } else {
      return std::unexpected("unexpected character '" + std::string(1, c) + "' at data offset " +
                             std::to_string(i));
    }
  }
  if (count != 0 || !row.empty()) return std::unexpected(std::string("data ends inside a row"));
  return graphic;
}

// One label of the form "^XA^FOx,y^GFA,total,total,bytes_per_row,DATA^FS^XZ" decoded; the
// totals are checked against the decoded size.
struct Label {
  int x = 0;
  int y = 0;
  Graphic graphic;
};

namespace detail {

inline bool readInt(std::string_view& text, int& value, char end) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p == text.data() + text.size() || *p != end) return false;
  text.remove_prefix(static_cast<size_t>(p - text.data()) + 1);
  return true;
}

}  // namespace detail

// Splits `text` into its labels (each ^XA ... ^XZ; line breaks anywhere are ignored, so the
// one-command-per-line form reads too) and decodes the one graphic field of each.
inline std::expected<std::vector<Label>, std::string> ParseLabels(std::string_view text_in) {
  std::string joined;
  for (char c : text_in) {
    if (c != '\n' && c != '\r') joined.push_back(c);
  }
  std::string_view zpl = joined;
  std::vector<Label> labels;
  while (!zpl.empty()) {
    size_t end = zpl.find("^XZ");
    if (!zpl.starts_with("^XA^FO") || end == std::string_view::npos) {
      return std::unexpected("label " + std::to_string(labels.size()) + " is not ^XA^FO...^XZ");
    }
    std::string_view text = zpl.substr(6, end - 6);
    zpl.remove_prefix(end + 3);
    Label label;
    int total = 0, field = 0, bytes_per_row = 0;
    if (!detail::readInt(text, label.x, ',') || !detail::readInt(text, label.y, '^') ||
        !text.starts_with("GFA,")) {
      return std::unexpected("label " + std::to_string(labels.size()) + ": bad ^FO or no ^GFA");
    }
    text.remove_prefix(4);
    if (!detail::readInt(text, total, ',') || !detail::readInt(text, field, ',') ||
        !detail::readInt(text, bytes_per_row, ',') || !text.ends_with("^FS")) {
      return std::unexpected("label " + std::to_string(labels.size()) + ": bad ^GFA header");
    }
    text.remove_suffix(3);
    auto graphic = DecodeData(text, bytes_per_row);
    if (!graphic) return std::unexpected(graphic.error());
    if (total != field || static_cast<size_t>(total) != graphic->rows.size()) {
      return std::unexpected("label " + std::to_string(labels.size()) + ": totals " +
                             std::to_string(total) + "," + std::to_string(field) + " but " +
                             std::to_string(graphic->rows.size()) + " bytes decoded");
    }
    label.graphic = std::move(*graphic);
    labels.push_back(std::move(label));
  }
  return labels;
}

}  // namespace gfa
