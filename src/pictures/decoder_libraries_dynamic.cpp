// The picture decoders' libraries opened at run time, each on the first picture that needs it.
#include <mutex>

#include "pictures/decoder_libraries.h"
#include "sys/dynlib.h"

namespace pictures::internal {

#define PRINTSERVER_DECODER_RESOLVE(name) \
  library.api.name = reinterpret_cast<decltype(library.api.name)>(resolve(#name));

#define PRINTSERVER_DECODER_LOADER(Function, Api, file, what, FUNCTIONS)                     \
  const DecoderLibrary<Api>& Function() {                                                    \
    static std::once_flag once;                                                              \
    static DecoderLibrary<Api> library;                                                      \
    std::call_once(once, [] {                                                                \
      library.error = sys::LoadLibrarySymbols(file, what, [&](const sys::Resolve& resolve) { \
        FUNCTIONS(PRINTSERVER_DECODER_RESOLVE)                                               \
      });                                                                                    \
      if (!library.error.empty()) library.api = Api{};                                       \
    });                                                                                      \
    return library;                                                                          \
  }

PRINTSERVER_DECODER_LOADER(Isal, IsalApi, "libisal.so.2", "ISA-L", PRINTSERVER_ISAL_FUNCTIONS)
PRINTSERVER_DECODER_LOADER(Jpeg, JpegApi, "libjpeg.so.62", "JPEG", PRINTSERVER_JPEG_FUNCTIONS)
PRINTSERVER_DECODER_LOADER(Gif, GifApi, "libgif.so.7", "GIF", PRINTSERVER_GIF_FUNCTIONS)
PRINTSERVER_DECODER_LOADER(Tiff, TiffApi, "libtiff.so.6", "TIFF", PRINTSERVER_TIFF_FUNCTIONS)

}  // namespace pictures::internal
