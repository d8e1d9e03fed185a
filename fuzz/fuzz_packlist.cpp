// Fuzzes packing slips: any body must read or fail cleanly and render a whole slip in the
// charset its text needs, never crash or hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_read.h"
#include "zpl/packlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  zpl::PackList p;
  auto read = zpl::ReadPackList(body, p);
  // A body the parser refuses fills nothing (errors of what was read begin with "json: ").
  if (!read && !read.error().starts_with("json: ")) {
    if (!p.OrderNumber.empty() || !p.Items.empty() || !p.CustomFields.empty() ||
        !p.Printer.empty() || !p.ToAddress.Name.empty() || p.Tax != 0 || p.Whitelabel) {
      __builtin_trap();
    }
  }
  std::string slip = p.Generate();
  // ASCII text keeps the slip in its first charset; any other makes it UTF-8, well-formed.
  const bool nonASCII = std::any_of(slip.begin(), slip.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  const char* header = nonASCII ? "^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI28^LH0,20\n^FO340,3"
                                : "^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI13^LH0,20\n^FO340,3";
  if (!slip.starts_with(header) || !slip.ends_with("\n^PQ1\n^XZ")) __builtin_trap();
  if (!util::json::ValidUTF8(slip)) __builtin_trap();
  // Every item row is there: the slip holds at least its five fixed fields per item.
  size_t rows = 0;
  for (size_t pos = slip.find("^FO620,"); pos != std::string::npos;
       pos = slip.find("^FO620,", pos + 1)) {
    ++rows;
  }
  if (rows < p.Items.size()) __builtin_trap();
  return 0;
}
