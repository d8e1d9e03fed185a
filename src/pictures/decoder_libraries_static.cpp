// The picture decoders' libraries linked into the program (the static Windows build).
#include "pictures/decoder_libraries.h"

namespace pictures::internal {

// Takes the address of the linked function, so one missing from the link stops the build.
#define PRINTSERVER_DECODER_DIRECT(name) library.api.name = &::name;

// The lambda fills a mutable table before it becomes the const static. Its local must be called
// library, the name the assignment macro uses.
#define PRINTSERVER_DECODER_LINKED(Function, Api, FUNCTIONS) \
  const DecoderLibrary<Api>& Function() {                    \
    static const DecoderLibrary<Api> linked = [] {           \
      DecoderLibrary<Api> library;                           \
      FUNCTIONS(PRINTSERVER_DECODER_DIRECT)                  \
      return library;                                        \
    }();                                                     \
    return linked;                                           \
  }

// The list macro is passed without parentheses, so it expands only inside the generated body,
// where FUNCTIONS receives its argument.
PRINTSERVER_DECODER_LINKED(Isal, IsalApi, PRINTSERVER_ISAL_FUNCTIONS)
PRINTSERVER_DECODER_LINKED(Jpeg, JpegApi, PRINTSERVER_JPEG_FUNCTIONS)
PRINTSERVER_DECODER_LINKED(Gif, GifApi, PRINTSERVER_GIF_FUNCTIONS)
PRINTSERVER_DECODER_LINKED(Tiff, TiffApi, PRINTSERVER_TIFF_FUNCTIONS)

}  // namespace pictures::internal
