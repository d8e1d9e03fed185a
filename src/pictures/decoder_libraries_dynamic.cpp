// The picture decoders' libraries opened at run time, each on the first picture that needs it.
#include "pictures/decoder_libraries.h"
#include "sys/lazy_library.h"

namespace pictures::internal {
namespace {

// Expands only where parameters named api and resolve are in scope. #name turns the list entry
// into the symbol text, so jpeg_mem_src becomes sys::BindSymbol(api.jpeg_mem_src, resolve,
// "jpeg_mem_src"). The same list declares the table's fields, so a function added there is bound
// here without another edit.
#define PRINTSERVER_DECODER_BIND(name) sys::BindSymbol(api.name, resolve, #name);
void bindIsal(IsalApi& api, const sys::Resolve& resolve) {
  PRINTSERVER_ISAL_FUNCTIONS(PRINTSERVER_DECODER_BIND)
}
void bindJpeg(JpegApi& api, const sys::Resolve& resolve) {
  PRINTSERVER_JPEG_FUNCTIONS(PRINTSERVER_DECODER_BIND)
}
void bindGif(GifApi& api, const sys::Resolve& resolve) {
  PRINTSERVER_GIF_FUNCTIONS(PRINTSERVER_DECODER_BIND)
}
void bindTiff(TiffApi& api, const sys::Resolve& resolve) {
  PRINTSERVER_TIFF_FUNCTIONS(PRINTSERVER_DECODER_BIND)
}
#undef PRINTSERVER_DECODER_BIND

}  // namespace

const DecoderLibrary<IsalApi>& Isal() {
  // C++ builds a function-local static once even when threads race for it, so all callers share
  // this object. The number in the file name must match the ABI of the headers that typed the
  // pointers.
  static sys::LazyLibrary<IsalApi> library("libisal.so.2", "ISA-L", bindIsal);
  return library.Get();
}
const DecoderLibrary<JpegApi>& Jpeg() {
  static sys::LazyLibrary<JpegApi> library("libjpeg.so.62", "JPEG", bindJpeg);
  return library.Get();
}
const DecoderLibrary<GifApi>& Gif() {
  static sys::LazyLibrary<GifApi> library("libgif.so.7", "GIF", bindGif);
  return library.Get();
}
const DecoderLibrary<TiffApi>& Tiff() {
  static sys::LazyLibrary<TiffApi> library("libtiff.so.6", "TIFF", bindTiff);
  return library.Get();
}

}  // namespace pictures::internal
