// GIF decoding with giflib, from memory: the first frame only, line by line into the black/white
// rule.
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "pictures/decode_internal.h"
#include "pictures/decoder_libraries.h"
#include "pictures/threshold.h"

namespace pictures::internal {
namespace {

// Pulls a GIF out of memory through a giflib read callback, walks its records up to the first
// image and returns from there, so later frames are never read. Records are taken in file order
// because an extension ahead of the frame may name its transparent colour. Every possible colour
// index is decided before the pixel lines are read, which leaves one table lookup per pixel. The
// Reader sits on the decoder's stack and giflib keeps its address, so it has to outlive the open
// GIF.
struct Reader {
  std::string_view data;
  std::size_t position = 0;
};

int onRead(GifFileType* gif, GifByteType* out, int length) {
  auto* reader = static_cast<Reader*>(gif->UserData);
  if (length <= 0) return 0;
  // position never passes the end, so the subtraction cannot wrap. With 10 bytes left and 256
  // asked for, this gives 10 and then 0; giflib takes a short count as a read error.
  const std::size_t n =
      std::min(static_cast<std::size_t>(length), reader->data.size() - reader->position);
  std::memcpy(out, reader->data.data() + reader->position, n);
  reader->position += n;
  return static_cast<int>(n);
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    if (gif != nullptr) Gif().api.DGifCloseFile(gif, &error);
  }
};

// The error text can be null for a code giflib does not know; the message then names only the step
// that failed.
std::unexpected<std::string> failure(const char* what, int code) {
  const char* text = Gif().api.GifErrorString(code);
  return std::unexpected(std::string("GIF: ") + what + (text ? std::string(": ") + text : ""));
}

}  // namespace

[[nodiscard]] std::expected<Bitmap, std::string> decodeGIF(std::string_view data, GreyImage* grey) {
  if (const std::string& missing = Gif().error; !missing.empty()) {
    return std::unexpected("GIF: " + missing);
  }
  const GifApi& api = Gif().api;
  Reader reader;
  reader.data = data;
  int error = 0;
  GifFileType* gif = api.DGifOpen(&reader, onRead, &error);
  if (gif == nullptr) return failure("cannot read header", error);
  // Closes the GIF on every return below. Being declared after reader, it is destroyed first,
  // while the callback's data still exists.
  GifCloser closer{gif};

  int transparent = -1;  // from the graphic control extension before the first frame
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (api.DGifGetRecordType(gif, &type) == GIF_ERROR) return failure("bad record", gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("GIF: no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (api.DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
        return failure("bad extension", gif->Error);
      }
      // block[0] is the length of the block, so its four data bytes are block[1] to block[4]:
      // flags, two bytes of delay, transparent index. Bit 0 of the flags says whether the index
      // counts; a later extension without it resets the value to -1.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 0x01) ? block[4] : -1;
      }
      // The remaining sub-blocks must be read up to the null one, or the next record type would be
      // taken from the middle of this extension.
      while (block != nullptr) {
        if (api.DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
          return failure("bad extension", gif->Error);
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (api.DGifGetImageDesc(gif) == GIF_ERROR) return failure("bad image descriptor", gif->Error);
    const GifImageDesc& frame = gif->Image;
    // The picture reaches from the origin to the frame's far edges, whatever the logical screen
    // size: Left 10 and Width 100 give 110 columns, of which 0 to 9 stay uncovered.
    const int64_t right = int64_t{frame.Left} + frame.Width;
    const int64_t bottom = int64_t{frame.Top} + frame.Height;
    if (frame.Width <= 0 || frame.Height <= 0)
      return std::unexpected(std::string("GIF: empty frame"));
    if (std::string why = checkPictureSize(right, bottom); !why.empty()) {
      return std::unexpected("GIF: " + why);
    }
    // A frame's own colour table takes precedence over the file's global one.
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr) {
      return std::unexpected(std::string("GIF: no colour table"));
    }
    // Each colour index is decided once; indices past the table are opaque black.
    uint8_t rgba[256 * 4] = {};
    for (int i = 0; i < 256; ++i) {
      rgba[4 * i + 3] = 255;
      if (i < map->ColorCount) {
        rgba[4 * i] = map->Colors[i].Red;
        rgba[4 * i + 1] = map->Colors[i].Green;
        rgba[4 * i + 2] = map->Colors[i].Blue;
      }
    }
    // All four bytes become zero, alpha included. A transparent index past the table is ignored
    // and stays opaque black.
    if (transparent >= 0 && transparent < map->ColorCount) {
      std::memset(rgba + 4 * transparent, 0, 4);
    }
    bool black[256];
    ThresholdPalette(rgba, 256, black);
    uint8_t levels[256];
    if (grey != nullptr) GreyPalette(rgba, 256, levels);

    // Pixels the frame does not cover are transparent, which the rule prints black.
    const int width = static_cast<int>(right), height = static_cast<int>(bottom);
    // With grey levels wanted, those pixels are white paper instead.
    Bitmap bitmap;
    if (grey != nullptr) {
      *grey = GreyImage(width, height);
    } else {
      bitmap = Bitmap(width, height);
      bitmap.Fill(true);
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // giflib hands out lines strictly in stream order; frameRow only says where the line belongs.
    // Pixels are single bytes, so they cannot index past the 256-entry tables.
    auto readLine = [&](int frameRow) {
      if (api.DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
      const int y = frame.Top + frameRow;
      if (grey != nullptr) {
        for (int i = 0; i < frame.Width; ++i) grey->Row(y)[frame.Left + i] = levels[line[i]];
      } else {
        for (int i = 0; i < frame.Width; ++i) bitmap.SetBlack(frame.Left + i, y, black[line[i]]);
      }
      return true;
    };
    if (frame.Interlace) {
      // Interlaced lines arrive in four passes. For a height of 10 they are rows 0, 8, then 4,
      // then 2, 6, then 1, 3, 5, 7, 9, so each row is filled once.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = kStart[pass]; row < frame.Height; row += kStep[pass]) {
          if (!readLine(row)) return failure("bad image data", gif->Error);
        }
      }
    } else {
      for (int row = 0; row < frame.Height; ++row) {
        if (!readLine(row)) return failure("bad image data", gif->Error);
      }
    }
    return bitmap;
  }
}

}  // namespace pictures::internal
