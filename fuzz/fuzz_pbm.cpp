// Fuzzes the reader of Ghostscript's PBM pages and the ZPL encoding of what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ghostscript/pbm.h"
#include "support/gfa_decode.h"
#include "zpl/graphic_field.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pages = ghostscript::parsePBM(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pages) return 0;
  for (const auto& page : *pages) {
    std::string rows = ghostscript::cleanPadding(page);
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
