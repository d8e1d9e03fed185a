// The picture decoders' libraries (ISA-L's inflater for PNG, libjpeg, giflib, libtiff) through
// tables bound on the first picture of their kind: a server that prints no picture never maps
// them (libtiff alone brings a chain of codec libraries, WebP, zstd, LZMA, JBIG, ...).
#pragma once

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
// clang-format on

#include <gif_lib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <string>

#include "sys/lazy_library.h"

namespace pictures::internal {

#define PRINTSERVER_ISAL_FUNCTIONS(X) \
  X(crc32_gzip_refl)                  \
  X(isal_inflate)                     \
  X(isal_inflate_init)

// jpeg_create_decompress is a macro over jpeg_CreateDecompress.
#define PRINTSERVER_JPEG_FUNCTIONS(X) \
  X(jpeg_CreateDecompress)            \
  X(jpeg_destroy_decompress)          \
  X(jpeg_mem_src)                     \
  X(jpeg_read_header)                 \
  X(jpeg_read_scanlines)              \
  X(jpeg_start_decompress)            \
  X(jpeg_std_error)

#define PRINTSERVER_GIF_FUNCTIONS(X) \
  X(DGifCloseFile)                   \
  X(DGifGetExtension)                \
  X(DGifGetExtensionNext)            \
  X(DGifGetImageDesc)                \
  X(DGifGetLine)                     \
  X(DGifGetRecordType)               \
  X(DGifOpen)                        \
  X(GifErrorString)

#define PRINTSERVER_TIFF_FUNCTIONS(X)     \
  X(TIFFClientOpenExt)                    \
  X(TIFFClose)                            \
  X(TIFFGetField)                         \
  X(TIFFOpenOptionsAlloc)                 \
  X(TIFFOpenOptionsFree)                  \
  X(TIFFOpenOptionsSetErrorHandlerExtR)   \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc)  \
  X(TIFFOpenOptionsSetWarningHandlerExtR) \
  X(TIFFRGBAImageBegin)                   \
  X(TIFFRGBAImageEnd)                     \
  X(TIFFRGBAImageGet)                     \
  X(TIFFRGBAImageOK)

// Pointers typed from each library's own prototypes, so every call is checked as a direct one.
#define PRINTSERVER_DECODER_POINTER(name) decltype(&::name) name = nullptr;
struct IsalApi {
  PRINTSERVER_ISAL_FUNCTIONS(PRINTSERVER_DECODER_POINTER)
};
struct JpegApi {
  PRINTSERVER_JPEG_FUNCTIONS(PRINTSERVER_DECODER_POINTER)
};
struct GifApi {
  PRINTSERVER_GIF_FUNCTIONS(PRINTSERVER_DECODER_POINTER)
};
struct TiffApi {
  PRINTSERVER_TIFF_FUNCTIONS(PRINTSERVER_DECODER_POINTER)
};
#undef PRINTSERVER_DECODER_POINTER

// A library's table and, when it could not be loaded, why not ("cannot load the JPEG library:
// libjpeg.so.62: cannot open shared object file: ..."); empty when ready.
template <typename Api>
using DecoderLibrary = sys::LibraryTable<Api>;

// Each loaded once by whichever thread asks first and kept for the life of the process; a
// failure is remembered too, so every later picture reports the same reason.
const DecoderLibrary<IsalApi>& Isal();
const DecoderLibrary<JpegApi>& Jpeg();
const DecoderLibrary<GifApi>& Gif();
const DecoderLibrary<TiffApi>& Tiff();

}  // namespace pictures::internal
