// JPEG decoding with libjpeg-turbo, from memory, scanline by scanline into the black/white rule.
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <vector>

#include "pictures/decode_internal.h"
#include "pictures/decoder_libraries.h"
#include "pictures/threshold.h"

namespace pictures::internal {
namespace {

// A progressive file may hold any number of scans, each a pass over the whole picture; real
// pictures use about ten, so many more only waste time.
constexpr int kMaxScans = 100;
// Working memory libjpeg may take (multi-scan pictures keep every coefficient in memory).
constexpr long kMaxWorkingMemory = 512L * 1024 * 1024;

struct JpegState {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump;
  std::string error;
  bool created = false;
  Bitmap bitmap;
  GreyImage* grey = nullptr;  // set: grey levels are wanted instead of the bitmap
  std::vector<uint8_t> row;

  ~JpegState() {
    if (created) Jpeg().api.jpeg_destroy_decompress(&cinfo);
  }
};

JpegState* stateOf(j_common_ptr cinfo) { return static_cast<JpegState*>(cinfo->client_data); }

[[noreturn]] void fail(j_common_ptr cinfo, const char* why = nullptr) {
  JpegState* state = stateOf(cinfo);
  if (state->error.empty()) {
    if (why != nullptr) {
      state->error = why;
    } else {
      char message[JMSG_LENGTH_MAX];
      (*cinfo->err->format_message)(cinfo, message);
      state->error = message;
    }
  }
  std::longjmp(state->jump, 1);
}

void onErrorExit(j_common_ptr cinfo) { fail(cinfo); }

// libjpeg only warns about pixel data that is cut off or corrupt, pads the picture with grey and
// carries on; such an upload is broken, and a tiny broken file may declare a huge picture. Other
// warnings (extra bytes between markers, odd progression, unknown header versions) are harmless.
void onMessage(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      fail(cinfo);
    default:
      break;
  }
}

void onProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) fail(cinfo, "too many scans");
}

bool run(JpegState& s, std::string_view data) {
  if (setjmp(s.jump)) return false;

  const JpegApi& jpeg = Jpeg().api;
  jpeg.jpeg_CreateDecompress(&s.cinfo, JPEG_LIB_VERSION, sizeof(s.cinfo));
  s.created = true;
  s.cinfo.progress = &s.progress;  // set here: creating the decompressor clears the field
  s.cinfo.mem->max_memory_to_use = kMaxWorkingMemory;
  jpeg.jpeg_mem_src(&s.cinfo, reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<unsigned long>(data.size()));
  jpeg.jpeg_read_header(&s.cinfo, TRUE);
  if (std::string why = checkPictureSize(s.cinfo.image_width, s.cinfo.image_height); !why.empty()) {
    s.error = why;
    return false;
  }
  PixelLayout layout = PixelLayout::RGB8;
  bool invert = false;
  switch (s.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      s.cinfo.out_color_space = JCS_GRAYSCALE;
      layout = PixelLayout::Gray8;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      // Adobe's applications write CMYK inverted (0 = full ink); libjpeg hands it over as stored.
      s.cinfo.out_color_space = JCS_CMYK;
      layout = PixelLayout::InkCMYK8;
      invert = s.cinfo.saw_Adobe_marker;
      break;
    default:
      s.cinfo.out_color_space = JCS_RGB;
      layout = PixelLayout::RGB8;
      break;
  }
  jpeg.jpeg_start_decompress(&s.cinfo);
  const JDIMENSION width = s.cinfo.output_width;
  const JDIMENSION height = s.cinfo.output_height;
  if (static_cast<std::size_t>(s.cinfo.output_components) != BytesPerPixel(layout)) {
    s.error = "unexpected JPEG component count";
    return false;
  }
  if (s.grey != nullptr) {
    *s.grey = GreyImage(static_cast<int>(width), static_cast<int>(height));
  } else {
    s.bitmap = Bitmap(static_cast<int>(width), static_cast<int>(height));
  }
  s.row.assign(static_cast<std::size_t>(width) * BytesPerPixel(layout), 0);
  JSAMPROW rows[1] = {s.row.data()};
  while (s.cinfo.output_scanline < height) {
    const JDIMENSION y = s.cinfo.output_scanline;
    if (jpeg.jpeg_read_scanlines(&s.cinfo, rows, 1) != 1) {
      s.error = "JPEG data ended early";
      return false;
    }
    if (invert) {
      for (uint8_t& v : s.row) v = static_cast<uint8_t>(255 - v);
    }
    if (s.grey != nullptr) {
      GreyRow(layout, s.row.data(), static_cast<int>(width), s.grey->Row(static_cast<int>(y)));
    } else {
      ThresholdRow(layout, s.row.data(), static_cast<int>(width),
                   s.bitmap.Row(static_cast<int>(y)));
    }
  }
  return true;
}

}  // namespace

[[nodiscard]] std::expected<Bitmap, std::string> decodeJPEG(std::string_view data,
                                                            GreyImage* grey) {
  if (const std::string& missing = Jpeg().error; !missing.empty()) {
    return std::unexpected("JPEG: " + missing);
  }
  JpegState state;
  state.grey = grey;
  state.cinfo.err = Jpeg().api.jpeg_std_error(&state.errors);
  state.errors.error_exit = onErrorExit;
  state.errors.emit_message = onMessage;
  state.cinfo.client_data = &state;
  state.progress.progress_monitor = onProgress;
  if (!run(state, data)) return std::unexpected("JPEG: " + state.error);
  return std::move(state.bitmap);
}

}  // namespace pictures::internal
