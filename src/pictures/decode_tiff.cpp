// TIFF decoding with libtiff, from memory (first directory), into the black/white rule or grey
// levels. On Linux libtiff is loaded on the first TIFF (see decoder_libraries.h).
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pictures/decode_internal.h"
#include "pictures/decoder_libraries.h"
#include "pictures/threshold.h"

namespace pictures::internal {
namespace {

// Largest single allocation libtiff may make for one picture (strip buffers and the like).
constexpr tmsize_t kMaxTiffAllocation = 512 * 1024 * 1024;

// The library's functions; valid only after decodeTIFF has checked that the library is there.
const TiffApi& tiff() { return Tiff().api; }

// Read cursor over the caller's bytes plus the first libtiff error. It borrows data without
// copying, and libtiff holds a pointer to it as both I/O handle and error context, so it must
// outlive the TIFF handle.
struct Source {
  std::string_view data;
  toff_t position = 0;
  std::string error;
};

// Copies at most what is left and advances the cursor. With 10 bytes of data and position 8, a
// request for 4 returns 2, and the next returns 0.
tmsize_t onRead(thandle_t handle, void* out, tmsize_t size) {
  auto* source = static_cast<Source*>(handle);
  // The position test must precede the subtraction below, which is unsigned and would wrap for a
  // position past the end.
  if (size <= 0 || source->position >= source->data.size()) return 0;
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(size), source->data.size() - source->position);
  std::memcpy(out, source->data.data() + source->position, n);
  source->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t onWrite(thandle_t, void*, tmsize_t) { return -1; }

// SEEK_SET matches neither test and keeps base at 0. With 100 bytes, SEEK_END and offset 0 gives
// 100.
toff_t onSeek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<Source*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = source->position;
  if (whence == SEEK_END) base = source->data.size();
  // Offsets are unsigned; a position past the end simply reads nothing.
  source->position = base + offset;
  return source->position;
}

// Nothing to release: the bytes belong to the caller.
int onClose(thandle_t) { return 0; }
toff_t onSize(thandle_t handle) { return static_cast<Source*>(handle)->data.size(); }
int onMap(thandle_t, void**, toff_t*) { return 0; }
void onUnmap(thandle_t, void*, toff_t) {}

// Keeps only the first message, cut to 511 characters, for decodeTIFF to return. Module "M" with
// text "bad" gives "M: bad"; a null module gives just "bad".
int onError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* source = static_cast<Source*>(user);
  if (source->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    source->error = std::string(module ? module : "") + (module ? ": " : "") + text;
  }
  return 1;  // handled: nothing reaches the process-wide handlers
}

// Claims warnings as handled and drops them, so they never fail a decode.
int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  TIFF* tif;
  ~TiffCloser() {
    if (tif != nullptr) tiff().TIFFClose(tif);
  }
};

struct OptionsFree {
  TIFFOpenOptions* options;
  ~OptionsFree() { tiff().TIFFOpenOptionsFree(options); }
};

struct RgbaImageEnd {
  TIFFRGBAImage* image;
  ~RgbaImageEnd() { tiff().TIFFRGBAImageEnd(image); }
};

}  // namespace

[[nodiscard]] std::expected<Bitmap, std::string> decodeTIFF(std::string_view data,
                                                            GreyImage* grey) {
  // Must come before any use of tiff(), including by the guards' destructors.
  if (const DecoderLibrary<TiffApi>& library = Tiff(); !library.error.empty()) {
    return std::unexpected("TIFF: " + library.error);
  }

  // Declaration order matters from here on: destructors run in reverse, so the RGBA state ends
  // first, then the TIFF closes, then the options go, and source goes last.
  Source source;
  source.data = data;
  OptionsFree options{tiff().TIFFOpenOptionsAlloc()};
  if (options.options == nullptr) return std::unexpected(std::string("TIFF: out of memory"));
  tiff().TIFFOpenOptionsSetMaxSingleMemAlloc(options.options, kMaxTiffAllocation);
  tiff().TIFFOpenOptionsSetErrorHandlerExtR(options.options, onError, &source);
  tiff().TIFFOpenOptionsSetWarningHandlerExtR(options.options, onWarning, &source);
  // "m": never map the file; all reads go through onRead.
  TIFF* tif = tiff().TIFFClientOpenExt("upload", "rm", &source, onRead, onWrite, onSeek, onClose,
                                       onSize, onMap, onUnmap, options.options);
  if (tif == nullptr) return std::unexpected("TIFF: " + source.error);
  TiffCloser closer{tif};

  // Zero is what checkPictureSize sees if a tag is absent, since TIFFGetField then leaves the
  // variable alone.
  uint32_t width = 0, height = 0;
  tiff().TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  tiff().TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // Has to pass before the raster is allocated and the sizes are cast to int. The libtiff
  // allocation cap does not cover the raster: 1000 x 500 pixels take 2,000,000 bytes here.
  if (std::string why = checkPictureSize(width, height); !why.empty()) {
    return std::unexpected("TIFF: " + why);
  }
  char message[1024] = {};
  if (!tiff().TIFFRGBAImageOK(tif, message))
    return std::unexpected(std::string("TIFF: ") + message);
  TIFFRGBAImage image{};
  if (!tiff().TIFFRGBAImageBegin(&image, tif, /*stop on error*/ 1, message)) {
    return std::unexpected(std::string("TIFF: ") + message);
  }
  // Declared only after Begin has succeeded, so End never runs on an image that failed to start.
  RgbaImageEnd end{&image};
  // Set between Begin and Get, because Begin resets it to bottom-left, which would deliver the
  // rows upside down.
  image.req_orientation = ORIENTATION_TOPLEFT;
  // libtiff hands over 8-bit RGBA with the alpha already premultiplied.
  std::vector<uint32_t> raster(static_cast<std::size_t>(width) * height);
  if (!tiff().TIFFRGBAImageGet(&image, raster.data(), width, height)) {
    return std::unexpected("TIFF: " +
                           (source.error.empty() ? std::string("bad image data") : source.error));
  }
  Bitmap bitmap;
  // The caller's grey image is replaced only once decoding has succeeded; an error return leaves
  // it untouched.
  if (grey != nullptr) {
    *grey = GreyImage(static_cast<int>(width), static_cast<int>(height));
  } else {
    bitmap = Bitmap(static_cast<int>(width), static_cast<int>(height));
  }
  // One row's worth of bytes, reused for each row.
  std::vector<uint8_t> row(static_cast<std::size_t>(width) * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t* pixels = raster.data() + static_cast<std::size_t>(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      // Each raster value is a packed integer with red in the low byte, so unpacking by shifts
      // gives R, G, B, A order on any host: 0x80402010 becomes 10 20 40 80.
      row[4 * x] = static_cast<uint8_t>(TIFFGetR(pixels[x]));
      row[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(pixels[x]));
      row[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(pixels[x]));
      row[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(pixels[x]));
    }
    if (grey != nullptr) {
      GreyRow(PixelLayout::PremultipliedRGBA8, row.data(), static_cast<int>(width),
              grey->Row(static_cast<int>(y)));
    } else {
      ThresholdRow(PixelLayout::PremultipliedRGBA8, row.data(), static_cast<int>(width),
                   bitmap.Row(static_cast<int>(y)));
    }
  }
  // In grey mode this is a default-constructed Bitmap that only signals success; the pixels are in
  // *grey.
  return bitmap;
}

}  // namespace pictures::internal
