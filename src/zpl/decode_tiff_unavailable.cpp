// TIFF decoding where the program carries no libtiff (the Windows build): every TIFF is refused
// with a reason, like a TIFF the library cannot read.
#include "zpl/decode_internal.h"

namespace zpl::internal {

std::expected<Bitmap, std::string> decodeTIFF(std::string_view, GreyImage*) {
  return std::unexpected(std::string("TIFF pictures are not supported by this build"));
}

}  // namespace zpl::internal
