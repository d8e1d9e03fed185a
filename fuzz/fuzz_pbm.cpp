// Fuzzes the reader of Ghostscript's PBM pages and the ZPL encoding of what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ghostscript/pbm.h"
#include "support/gfa_decode.h"
#include "support/pbm_reference.h"
#include "zpl/graphic_field.h"

// The stream reader, fed in pieces whose sizes come from the input's first byte, must accept
// exactly what the whole-buffer reference reader accepts, with the same pages.
void checkStream(std::string_view text, size_t piece,
                 const std::expected<std::vector<ghostscript::Bitmap>, std::string>& whole) {
  std::vector<std::string> pages;
  ghostscript::PBMStream stream(
      [](int, int) -> std::expected<void, std::string> { return {}; },
      [&](const ghostscript::Bitmap& b) -> std::expected<void, std::string> {
        pages.emplace_back(b.rows);
        return {};
      });
  bool ok = true;
  for (size_t at = 0; ok && at < text.size(); at += piece) {
    ok = stream.Feed(text.substr(at, piece)).has_value();
  }
  ok = ok && stream.End().has_value();
  if (ok != whole.has_value()) std::abort();
  if (!ok) return;
  if (pages.size() != whole->size()) std::abort();
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i] != (*whole)[i].rows) std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pages = pbm_reference::ReadWhole(text);
  checkStream(text, 1 + (size > 0 ? data[0] % 17 : 0), pages);
  if (!pages) return 0;
  for (const auto& page : *pages) {
    std::string rows = ghostscript::CleanPadding(page);
    int bytes_per_row = (page.width + 7) / 8;
    if (rows.size() != static_cast<size_t>(bytes_per_row) * page.height) std::abort();
    // Every accepted page must encode to a graphic field that decodes back to its rows.
    std::string encoded =
        zpl::EncodePacked(reinterpret_cast<const uint8_t*>(rows.data()), page.width, page.height);
    auto decoded = gfa::DecodeData(encoded, bytes_per_row);
    if (!decoded || decoded->height != page.height ||
        std::string_view(reinterpret_cast<const char*>(decoded->rows.data()),
                         decoded->rows.size()) != rows) {
      std::abort();
    }
  }
  return 0;
}
