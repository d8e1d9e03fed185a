// Test helper: writes small pictures in every decoded format, in memory, with the same libraries
// the decoders use (BMP by hand).
#pragma once

#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace picture_writers {

// ---- PNG -------------------------------------------------------------------------------------

struct PngOptions {
  // Both must be set by the caller, since libpng refuses a picture with a zero side.
  int width = 0, height = 0;
  int colorType = PNG_COLOR_TYPE_RGB;  // PNG_COLOR_TYPE_*
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;     // palette pictures
  std::vector<uint8_t> paletteAlpha;  // tRNS for palette pictures
  bool allowBadIndices = false;       // let palette indices exceed the palette
  bool transparentColor = false;      // tRNS for grey/RGB pictures
  png_color_16 transparent{};         // its colour (gray, red, green, blue fields)
  // 0 is itself a valid mask (no filters), which is why the unset value is negative.
  int filters = -1;                   // PNG_FILTER_* mask for every row; -1: the writer's choice
  std::size_t idatSize = 0;           // bytes per IDAT chunk; 0: the writer's choice
  // Rows as PNG stores them: packed samples, 16-bit big-endian, ceil(width*bits/8) bytes each.
  std::vector<uint8_t> rows;
};

// The io pointer is the output string that WritePNG registers; libpng calls this for each piece of
// the file, in order.
inline void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}
// Nothing is buffered here, but the function must exist: given a null flush, libpng falls back to
// its own, which treats the io pointer as a FILE.
inline void pngFlush(png_structp) {}

inline std::string WritePNG(const PngOptions& o) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point. The structs are released first, and the
  // failure then leaves as a C++ exception from this frame and not through libpng's C code.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write failed");
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  // Turns off libpng's own check of palette indices, so that a picture with indices beyond its
  // palette can be written on purpose.
  if (o.allowBadIndices) png_set_check_for_invalid_index(png, 0);
  if (o.filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, o.filters);
  if (o.idatSize > 0) png_set_compression_buffer_size(png, o.idatSize);
  png_set_IHDR(png, info, o.width, o.height, o.bitDepth, o.colorType,
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!o.palette.empty()) {
    png_set_PLTE(png, info, o.palette.data(), static_cast<int>(o.palette.size()));
  }
  // The list may be shorter than the palette; PNG treats the entries without an alpha as opaque.
  if (!o.paletteAlpha.empty()) {
    png_set_tRNS(png, info, o.paletteAlpha.data(), static_cast<int>(o.paletteAlpha.size()),
                 nullptr);
  }
  if (o.transparentColor) {
    // A copy, because libpng takes a non-const pointer and the options are const.
    png_color_16 color = o.transparent;
    png_set_tRNS(png, info, nullptr, 0, &color);
  }
  // Writes the chunks that precede the image data, so the header, palette and transparency must
  // all be set by now.
  png_write_info(png, info);
  // libpng works out the packed size from the header: 10 pixels of 1 bit take 2 bytes. The rows
  // vector must hold at least height times this many bytes.
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<png_bytep> pointers(static_cast<std::size_t>(o.height));
  for (int y = 0; y < o.height; ++y) {
    pointers[y] = const_cast<png_bytep>(o.rows.data()) + y * rowBytes;
  }
  // Takes all row pointers at once because an interlaced picture is written in several passes over
  // the same rows; libpng picks the pixels for each pass itself.
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- JPEG ------------------------------------------------------------------------------------

struct JpegOptions {
  int width = 0, height = 0;
  // Must match colorSpace: 1 for grey, 3 for RGB, 4 for CMYK. It also sets the row length in
  // pixels.
  int components = 3;
  J_COLOR_SPACE colorSpace = JCS_RGB;  // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
  bool adobeMarker = true;             // for CMYK
  bool progressive = false;
  int quality = 100;
  std::vector<uint8_t> pixels = {};  // interleaved samples as stored
};

inline std::string WriteJPEG(const JpegOptions& o) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  // The error handler has to be in place before the compressor is created, since creation can
  // already report errors. The standard handler ends the process on a fatal one.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  // Starting from null and 0 makes the library allocate the buffer and enlarge it as needed;
  // freeing it is left to this function.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = o.width;
  cinfo.image_height = o.height;
  cinfo.input_components = o.components;
  cinfo.in_color_space = o.colorSpace;
  // The defaults depend on the input colour space, so that is set above. Quality, marker and
  // progression follow, because this call would overwrite them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, o.quality, TRUE);
  if (o.colorSpace == JCS_CMYK) cinfo.write_Adobe_marker = o.adobeMarker ? TRUE : FALSE;
  if (o.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Rows lie back to back without padding: scanline 2 of a 256 pixel wide RGB picture starts at
    // 2 * 256 * 3 = 1536. The library advances next_scanline itself.
    JSAMPROW row = const_cast<JSAMPROW>(o.pixels.data()) +
                   static_cast<std::size_t>(cinfo.next_scanline) * o.width * o.components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The buffer pointer and size are final once compression has finished. Destroying the compressor
  // does not free the buffer, so it is copied here and then released.
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

// ---- GIF -------------------------------------------------------------------------------------

struct GifOptions {
  // The canvas size. The frame below may be smaller and offset, which leaves part of the canvas
  // undrawn.
  int screenWidth = 0, screenHeight = 0;
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  std::vector<GifColorType> colors;  // global colour table, 2^n entries
  int transparentIndex = -1;
  std::vector<uint8_t> indices;  // width * height, top row first
  bool secondFrame = false;      // add a second, all-index-0 frame after the first
};

inline int gifWrite(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  // giflib takes any other return value than the requested length as a failed write.
  return length;
}

inline std::string WriteGIF(const GifOptions& o) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gifWrite, &error);
  if (gif == nullptr) throw std::runtime_error("gif open failed");
  // Selects GIF89a, the version that has the transparency extension. It must come before the
  // screen descriptor, which writes the file signature.
  EGifSetGifVersion(gif, true);
  // giflib returns null unless the count is a power of two. The screen descriptor copies this map,
  // so it remains ours to free at the end.
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(o.colors.size()), o.colors.data());
  EGifPutScreenDesc(gif, o.screenWidth, o.screenHeight, 8, 0, map);
  if (o.transparentIndex >= 0) {
    // The first byte flags a transparent colour, the next two are a zero delay, and the last is
    // the index. The block applies to the image that follows, so it is written before the image
    // descriptor.
    const GifByteType control[4] = {0x01, 0, 0, static_cast<GifByteType>(o.transparentIndex)};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
  }
  EGifPutImageDesc(gif, o.left, o.top, o.width, o.height, o.interlaced, nullptr);
  // A scratch row is needed because EGifPutLine masks the pixels in place, and the options are
  // const.
  std::vector<GifPixelType> line(static_cast<std::size_t>(o.width));
  auto put = [&](int row) {
    std::memcpy(line.data(), o.indices.data() + static_cast<std::size_t>(row) * o.width, o.width);
    EGifPutLine(gif, line.data(), o.width);
  };
  if (o.interlaced) {
    // giflib stores lines in the order given, so the interlaced order is produced here. For 10
    // rows it is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = start[pass]; row < o.height; row += step[pass]) put(row);
    }
  } else {
    for (int row = 0; row < o.height; ++row) put(row);
  }
  // The second frame starts at the canvas corner and has no transparency block, so a decoder that
  // drew it would show colour 0 there.
  if (o.secondFrame) {
    EGifPutImageDesc(gif, 0, 0, o.width, o.height, false, nullptr);
    std::vector<GifPixelType> zero(static_cast<std::size_t>(o.width), 0);
    for (int row = 0; row < o.height; ++row) EGifPutLine(gif, zero.data(), o.width);
  }
  // Closing writes the end of the file, so the string is complete only after this call.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// ---- TIFF ------------------------------------------------------------------------------------

struct TiffOptions {
  int width = 0, height = 0;
  int samplesPerPixel = 3;
  int bitsPerSample = 8;
  int photometric = PHOTOMETRIC_RGB;
  int extraSample = -1;  // EXTRASAMPLE_ASSOCALPHA / UNASSALPHA for a fourth sample
  int compression = COMPRESSION_NONE;
  std::vector<uint8_t> rows = {};  // packed rows as stored
};

// Stands in for a file on disk: the callbacks below receive its address as their handle and share
// the one position for reading and writing.
struct MemoryFile {
  std::string data;
  toff_t position = 0;
};

inline tmsize_t memRead(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->position >= f->data.size()) return 0;
  // Cut to what is left: with 10 bytes of data at position 8, a request for 4 returns 2.
  const std::size_t n = std::min<std::size_t>(size, f->data.size() - f->position);
  std::memcpy(buf, f->data.data() + f->position, n);
  f->position += n;
  return static_cast<tmsize_t>(n);
}
inline tmsize_t memWrite(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  // Grows the data only when the write passes its end; otherwise bytes are replaced in place, as
  // when libtiff goes back to fill in an offset. A gap left by seeking ahead is filled with zeros.
  if (f->data.size() < f->position + size) f->data.resize(f->position + size);
  std::memcpy(f->data.data() + f->position, buf, size);
  f->position += size;
  return size;
}
inline toff_t memSeek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  if (whence == SEEK_SET) f->position = offset;
  if (whence == SEEK_CUR) f->position += offset;
  if (whence == SEEK_END) f->position = f->data.size() + offset;
  return f->position;
}
inline int memClose(thandle_t) { return 0; }
inline toff_t memSize(thandle_t h) { return static_cast<MemoryFile*>(h)->data.size(); }
// 0 tells libtiff that the file cannot be mapped, so it goes through the read callback and there
// is nothing to unmap.
inline int memMap(thandle_t, void**, toff_t*) { return 0; }
inline void memUnmap(thandle_t, void*, toff_t) {}

inline std::string WriteTIFF(const TiffOptions& o) {
  MemoryFile file;
  TIFF* tif = TIFFClientOpen("test", "w", &file, memRead, memWrite, memSeek, memClose, memSize,
                             memMap, memUnmap);
  if (tif == nullptr) throw std::runtime_error("tiff open failed");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, o.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, o.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, o.samplesPerPixel);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, o.bitsPerSample);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, o.compression);
  // Two rows per strip, so any picture taller than two rows is stored in several strips and a
  // decoder has to join them.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
  if (o.extraSample >= 0) {
    uint16_t extra = static_cast<uint16_t>(o.extraSample);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // Rounds up to whole bytes: 10 one-bit samples need (10 + 7) / 8 = 2. Rows have no further
  // padding.
  const std::size_t rowBytes =
      (static_cast<std::size_t>(o.width) * o.samplesPerPixel * o.bitsPerSample + 7) / 8;
  for (int y = 0; y < o.height; ++y) {
    TIFFWriteScanline(tif, const_cast<uint8_t*>(o.rows.data()) + y * rowBytes, y, 0);
  }
  // Closing writes out the pending strip and the directory through the callbacks, so the data must
  // be read after it and while the MemoryFile still exists.
  TIFFClose(tif);
  return file.data;
}

// ---- BMP -------------------------------------------------------------------------------------

// An uncompressed BMP (BITMAPINFOHEADER): 24-bit when `palette` is empty, else 8-bit indices.
// `pixels` holds B, G, R triples (24-bit) or indices (8-bit), top row first; topDown stores a
// negative height.
inline std::string WriteBMP(int width, int height, const std::vector<uint8_t>& pixels,
                            const std::vector<uint8_t>& paletteBGR = {}, bool topDown = false) {
  const bool indexed = !paletteBGR.empty();
  const int bits = indexed ? 8 : 24;
  // BMP rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 15 bytes, and (120 +
  // 31) / 32 * 4 gives 16.
  const std::size_t rowBytes = (static_cast<std::size_t>(bits) * width + 31) / 32 * 4;
  const std::size_t colors = paletteBGR.size() / 3;
  // Pixels start after the 14-byte file header, the 40-byte info header and four bytes per palette
  // entry, so at 54 without a palette.
  const std::size_t offset = 14 + 40 + colors * 4;
  std::string out;
  // Writes the low byte first whatever the byte order of the machine; u32 builds on it with the
  // low half first.
  auto u16 = [&](uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  out += "BM";
  u32(static_cast<uint32_t>(offset + rowBytes * height));
  u32(0);
  u32(static_cast<uint32_t>(offset));
  u32(40);
  u32(static_cast<uint32_t>(width));
  // The negative height goes out in two's complement: -2 is stored as 0xFFFFFFFE.
  u32(static_cast<uint32_t>(topDown ? -height : height));
  u16(1);
  u16(bits);
  u32(0);
  u32(static_cast<uint32_t>(rowBytes * height));
  u32(2835);
  u32(2835);
  u32(static_cast<uint32_t>(colors));
  u32(0);
  for (std::size_t i = 0; i < colors; ++i) {
    // The caller gives three bytes per colour, while the file holds four, the last one reserved as
    // zero.
    out.append(reinterpret_cast<const char*>(paletteBGR.data()) + 3 * i, 3);
    out.push_back(0);
  }
  const std::size_t pixelBytes = indexed ? 1 : 3;
  for (int r = 0; r < height; ++r) {
    // r counts rows as stored and y as given. With height 3 the stored order is 2, 1, 0 unless
    // topDown keeps it as it is.
    const int y = topDown ? r : height - 1 - r;
    std::string row(reinterpret_cast<const char*>(pixels.data()) + y * width * pixelBytes,
                    width * pixelBytes);
    row.resize(rowBytes, '\0');
    out += row;
  }
  return out;
}

}  // namespace picture_writers
