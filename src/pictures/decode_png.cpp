// PNG decoding from memory. The chunks are read in place, the pixel data is inflated with ISA-L a
// few rows at a time (about 32 KiB, so the rows are still in the cache when they are used), and
// each row is unfiltered and put through the black/white rule at once: neither the inflated
// picture nor a colour copy of it is ever held, only the packed bitmap. Inflating dominates the
// cost; ISA-L's inflater is about twice as fast as zlib's on photos. On large pictures a second
// thread inflates a few batches ahead while this one unfilters, so the two halves overlap.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pictures/decode_internal.h"
#include "pictures/decoder_libraries.h"
#include "pictures/dither.h"
#include "pictures/threshold.h"

namespace pictures::internal {
namespace {

// Chunks other than IDAT are small (a palette is 768 bytes); one above this size is refused.
constexpr uint32_t kMaxOtherChunk = 8 * 1024 * 1024;
// Inflated bytes handed over per batch of rows.
constexpr std::size_t kBatchBytes = 32 * 1024;
// From this much inflated data on, a second thread inflates (a 4 x 6 inch photo has 6.5 MB; a
// label-sized logo a few kilobytes), in batches of this size: each hand-over wakes a thread, and
// on a photo 64 KiB batches took about a fifth more CPU time than 256 KiB ones.
constexpr std::size_t kThreadedBytes = 1024 * 1024;
constexpr std::size_t kThreadedBatchBytes = 256 * 1024;

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

bool isType(const uint8_t* type, const char (&name)[5]) { return std::memcmp(type, name, 4) == 0; }

enum ColorType { kGray = 0, kRGB = 2, kPalette = 3, kGrayAlpha = 4, kRGBA = 6 };

struct Span {
  const uint8_t* data;
  std::size_t size;
};

// What the chunks say about the picture.
struct Png {
  uint32_t width = 0, height = 0;
  int depth = 0;
  int colorType = 0;
  bool interlaced = false;
  // Straight RGBA of every palette index; entries past the palette's end are opaque black.
  std::array<uint8_t, 256 * 4> palette{};
  int paletteCount = 0;
  bool havePalette = false;
  // The transparent colour of a grey or RGB picture (grey in [0], else red, green, blue).
  bool haveTransparent = false;
  std::array<uint16_t, 3> transparent{};
  // The compressed pixel data: the first run of consecutive IDAT chunks.
  std::vector<Span> idat;
};

int channelsOf(int colorType) {
  switch (colorType) {
    case kGrayAlpha:
      return 2;
    case kRGB:
      return 3;
    case kRGBA:
      return 4;
    default:
      return 1;
  }
}

std::string readHeader(const uint8_t* p, Png& png) {
  const uint32_t width = be32(p), height = be32(p + 4);
  if (width == 0 || height == 0) return "image size is zero in IHDR";
  if (width > kMaxPictureSide || height > kMaxPictureSide) {
    return "image size exceeds " + std::to_string(kMaxPictureSide) + " in IHDR";
  }
  const int depth = p[8], type = p[9];
  bool valid = false;
  switch (type) {
    case kGray:
      valid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case kPalette:
      valid = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case kRGB:
    case kGrayAlpha:
    case kRGBA:
      valid = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!valid) return "invalid colour type or bit depth in IHDR";
  if (p[10] != 0) return "unknown compression method in IHDR";
  if (p[11] != 0) return "unknown filter method in IHDR";
  if (p[12] > 1) return "unknown interlace method in IHDR";
  png.width = width;
  png.height = height;
  png.depth = depth;
  png.colorType = type;
  png.interlaced = p[12] == 1;
  for (int i = 0; i < 256; ++i) png.palette[4 * i + 3] = 255;
  return {};
}

// Walks every chunk up to IEND. Damage in a critical chunk (IHDR, PLTE, IDAT, IEND: a bad
// checksum, a missing or misplaced chunk, a file cut short) fails; ancillary chunks are skipped,
// and a tRNS chunk that is damaged, misplaced or of the wrong size is ignored.
std::string readChunks(std::string_view data, Png& png) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t pos = 8;  // after the signature
  bool haveHeader = false, haveData = false, inDataRun = false;
  for (;;) {
    if (data.size() - pos < 8) return "truncated PNG data";
    const uint8_t* chunk = bytes + pos;
    const uint32_t length = be32(chunk);
    const uint8_t* type = chunk + 4;
    if (length > 0x7FFFFFFF) return "invalid chunk length";
    for (int i = 0; i < 4; ++i) {
      const uint8_t c = type[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return "invalid chunk type";
    }
    if (data.size() - pos - 8 < std::size_t{length} + 4) return "truncated PNG data";
    const uint8_t* body = chunk + 8;
    const bool critical = (type[0] & 0x20) == 0;
    const bool isData = isType(type, "IDAT");
    const bool isTransparency = isType(type, "tRNS");
    if (!isData && length > kMaxOtherChunk) return "chunk data is too large";
    pos += 12 + std::size_t{length};
    if (critical || isTransparency) {
      const bool intact = Isal().api.crc32_gzip_refl(0, type, length + 4) == be32(body + length);
      if (!intact && critical) return "CRC error";
      if (!intact) continue;
    }
    if (!isData) inDataRun = false;
    if (!haveHeader && !isType(type, "IHDR")) return "missing IHDR";

    if (isType(type, "IHDR")) {
      if (haveHeader) return "IHDR out of place";
      if (length != 13) return "invalid IHDR length";
      if (std::string why = readHeader(body, png); !why.empty()) return why;
      haveHeader = true;
    } else if (isType(type, "PLTE")) {
      if (png.havePalette) return "duplicate PLTE";
      if (haveData || (png.colorType & 2) == 0) continue;  // late, or a grey picture: unused
      if (length == 0 || length % 3 != 0 || length > 256 * 3) {
        if (png.colorType == kPalette) return "invalid PLTE";
        continue;
      }
      png.havePalette = true;
      const int limit = png.colorType == kPalette ? 1 << png.depth : 256;
      png.paletteCount = std::min(static_cast<int>(length / 3), limit);
      for (int i = 0; i < png.paletteCount; ++i) {
        std::memcpy(&png.palette[4 * i], body + 3 * i, 3);
      }
    } else if (isTransparency) {
      if (haveData || png.haveTransparent) continue;
      if (png.colorType == kGray && length == 2) {
        png.transparent[0] = static_cast<uint16_t>(be16(body));
        png.haveTransparent = true;
      } else if (png.colorType == kRGB && length == 6) {
        for (int i = 0; i < 3; ++i) png.transparent[i] = static_cast<uint16_t>(be16(body + 2 * i));
        png.haveTransparent = true;
      } else if (png.colorType == kPalette && png.havePalette && length > 0 &&
                 length <= static_cast<uint32_t>(png.paletteCount)) {
        for (uint32_t i = 0; i < length; ++i) png.palette[4 * i + 3] = body[i];
        png.haveTransparent = true;
      }
    } else if (isData) {
      if (!haveData) {
        if (png.colorType == kPalette && !png.havePalette) return "missing PLTE before IDAT";
        haveData = inDataRun = true;
      }
      // Data chunks after a gap come after the picture's data and are not read.
      if (inDataRun && length > 0) png.idat.push_back({body, length});
    } else if (isType(type, "IEND")) {
      if (!haveData) return "IEND before the image data";
      return {};
    } else if (critical) {
      return "unknown critical chunk";
    }
  }
}

// Inflates the zlib stream spread over the IDAT chunks, exactly as many bytes as asked for each
// time. The two-byte zlib header is checked here and the deflate data inflated raw: the stream's
// closing checksum comes after the last pixel and is not read (the chunk checksums already
// cover every byte), which saves a pass over the inflated data.
class Inflater {
 public:
  explicit Inflater(const std::vector<Span>& spans)
      : spans_(spans), state_(std::make_unique<inflate_state>()) {
    Isal().api.isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;
  }

  // Fills out[0, n); false (with a reason) on corrupt data or when the stream ends first. Never
  // allocates or throws, so it may run on the inflating thread.
  [[nodiscard]] bool Read(uint8_t* out, std::size_t n, const char*& error) {
    inflate_state& s = *state_;
    if (!headerRead_ && !readHeader(error)) return false;
    s.next_out = out;
    s.avail_out = static_cast<uint32_t>(n);
    while (s.avail_out > 0) {
      if (s.avail_in == 0 && next_ < spans_.size()) {
        s.next_in = const_cast<uint8_t*>(spans_[next_].data);
        s.avail_in = static_cast<uint32_t>(spans_[next_].size);
        ++next_;
      }
      const uint32_t outBefore = s.avail_out, inBefore = s.avail_in;
      if (Isal().api.isal_inflate(&s) < 0) {
        error = "corrupt compressed image data";
        return false;
      }
      // A call that takes nothing and gives nothing had all the input there is (the next chunk
      // is handed over before the call): the stream was cut short.
      const bool stalled = s.avail_out == outBefore && s.avail_in == inBefore;
      if (s.avail_out > 0 && (s.block_state == ISAL_BLOCK_FINISH || stalled)) {
        error = "not enough image data";
        return false;
      }
    }
    return true;
  }

 private:
  // CMF and FLG: deflate with a window of at most 32 KiB, a valid check value, no dictionary.
  bool readHeader(const char*& error) {
    uint8_t header[2];
    for (uint8_t& byte : header) {
      while (next_ < spans_.size() && offset_ == spans_[next_].size) {
        ++next_;
        offset_ = 0;
      }
      if (next_ == spans_.size()) {
        error = "not enough image data";
        return false;
      }
      byte = spans_[next_].data[offset_++];
    }
    if ((header[0] & 0x0F) != 8 || (header[0] >> 4) > 7 ||
        (header[0] * 256 + header[1]) % 31 != 0 || (header[1] & 0x20) != 0) {
      error = "invalid zlib header in image data";
      return false;
    }
    headerRead_ = true;
    inflate_state& s = *state_;
    if (next_ < spans_.size()) {
      s.next_in = const_cast<uint8_t*>(spans_[next_].data + offset_);
      s.avail_in = static_cast<uint32_t>(spans_[next_].size - offset_);
      ++next_;
    }
    return true;
  }

  const std::vector<Span>& spans_;
  std::size_t next_ = 0;    // the next span to hand over
  std::size_t offset_ = 0;  // bytes of spans_[next_] read for the header
  bool headerRead_ = false;
  std::unique_ptr<inflate_state> state_;  // about 85 KiB
};

// Reverses one row's filter in place; `previous` is the row above, unfiltered (zeros for the
// first row of a pass). The left pixel is kept in registers (kBpp bytes, known at compile time):
// reading it back from the row just written would make every byte wait for a store.
template <std::size_t kBpp>
bool unfilter(int filter, uint8_t* row, const uint8_t* previous, std::size_t length) {
  uint8_t left[kBpp] = {}, upLeft[kBpp] = {};
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = 0; i + kBpp <= length; i += kBpp) {
        for (std::size_t k = 0; k < kBpp; ++k) row[i + k] = left[k] = uint8_t(row[i + k] + left[k]);
      }
      return true;
    case 2:
      for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i + kBpp <= length; i += kBpp) {
        for (std::size_t k = 0; k < kBpp; ++k) {
          row[i + k] = left[k] = uint8_t(row[i + k] + ((left[k] + previous[i + k]) >> 1));
        }
      }
      return true;
    case 4:
      for (std::size_t i = 0; i + kBpp <= length; i += kBpp) {
        for (std::size_t k = 0; k < kBpp; ++k) {
          const int a = left[k], b = previous[i + k], c = upLeft[k];
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          row[i + k] = left[k] = static_cast<uint8_t>(row[i + k] + predictor);
          upLeft[k] = static_cast<uint8_t>(b);
        }
      }
      return true;
    default:
      return false;
  }
}

// Rows are whole pixels, so `length` is a multiple of `bpp` (1 for bit depths below 8).
bool unfilter(int filter, uint8_t* row, const uint8_t* previous, std::size_t length,
              std::size_t bpp) {
  switch (bpp) {
    case 1:
      return unfilter<1>(filter, row, previous, length);
    case 2:
      return unfilter<2>(filter, row, previous, length);
    case 3:
      return unfilter<3>(filter, row, previous, length);
    case 4:
      return unfilter<4>(filter, row, previous, length);
    case 6:
      return unfilter<6>(filter, row, previous, length);
    default:
      return unfilter<8>(filter, row, previous, length);
  }
}

// Turns unfiltered rows into packed black/white bits.
class RowRule {
 public:
  explicit RowRule(const Png& png) : png_(png) {
    const bool grey = png.colorType == kGray && png.depth <= 8;
    if (png.colorType == kPalette) {
      ThresholdPalette(png.palette.data(), 256, black_.data());
      GreyPalette(png.palette.data(), 256, grey_.data());
      table_ = true;
    } else if (grey) {
      // Grey samples widen to 8 bits as v * 255 / max; the transparent value is compared before
      // widening, within the sample's bits.
      const uint32_t max = (1u << png.depth) - 1;
      for (uint32_t v = 0; v <= max; ++v) {
        const bool clear = png.haveTransparent && v == (png.transparent[0] & max);
        const uint8_t pixel[2] = {static_cast<uint8_t>(v * 255 / max),
                                  static_cast<uint8_t>(clear ? 0 : 255)};
        black_[v] = IsBlack(ColorOf(PixelLayout::GrayAlpha8, pixel));
        GreyRow(PixelLayout::GrayAlpha8, pixel, 1, &grey_[v]);
      }
      table_ = true;
    } else {
      const bool wide = png.depth == 16;
      const bool clear = png.haveTransparent;  // a transparent colour becomes an alpha channel
      switch (png.colorType) {
        case kGray:
          layout_ = clear ? PixelLayout::GrayAlpha16 : PixelLayout::Gray16;
          break;
        case kGrayAlpha:
          layout_ = wide ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8;
          break;
        case kRGB:
          layout_ = wide ? (clear ? PixelLayout::RGBA16 : PixelLayout::RGB16)
                         : (clear ? PixelLayout::RGBA8 : PixelLayout::RGB8);
          break;
        default:
          layout_ = wide ? PixelLayout::RGBA16 : PixelLayout::RGBA8;
          break;
      }
      if (clear) expanded_.resize(static_cast<std::size_t>(png.width) * BytesPerPixel(layout_));
    }
  }

  // Packs the decisions for the first `count` pixels of `row` into `packed`.
  void Apply(const uint8_t* row, int count, uint8_t* packed) {
    if (table_) return applyTable(row, count, packed);
    if (!expanded_.empty()) row = addAlpha(row, count);
    ThresholdRow(layout_, row, count, packed);
  }

  // The grey levels on white paper of the first `count` pixels of `row` (for dithering).
  void ApplyGrey(const uint8_t* row, int count, uint8_t* grey) {
    if (table_) {
      for (int x = 0; x < count; ++x) grey[x] = grey_[sample(row, x)];
      return;
    }
    if (!expanded_.empty()) row = addAlpha(row, count);
    GreyRow(layout_, row, count, grey);
  }

 private:
  uint8_t sample(const uint8_t* row, int x) const {
    const int depth = png_.depth;
    if (depth == 8) return row[x];
    const int bit = x * depth;
    return static_cast<uint8_t>((row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1));
  }

  void applyTable(const uint8_t* row, int count, uint8_t* packed) const {
    const int depth = png_.depth;
    auto sample = [&](int x) -> uint8_t {
      if (depth == 8) return row[x];
      const int bit = x * depth;
      return static_cast<uint8_t>((row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1));
    };
    int x = 0;
    for (; x + 8 <= count; x += 8) {
      uint32_t byte = 0;
      for (int k = 0; k < 8; ++k) byte = (byte << 1) | (black_[sample(x + k)] ? 1u : 0u);
      *packed++ = static_cast<uint8_t>(byte);
    }
    if (x < count) {
      uint32_t byte = 0;
      int k = 0;
      for (; x < count; ++x, ++k) byte = (byte << 1) | (black_[sample(x)] ? 1u : 0u);
      *packed = static_cast<uint8_t>(byte << (8 - k));
    }
  }

  // Grey or RGB pixels with a transparent colour, as the same pixels with an alpha channel:
  // transparent where every sample equals the colour (8-bit samples against its low byte).
  const uint8_t* addAlpha(const uint8_t* row, int count) {
    const int channels = png_.colorType == kRGB ? 3 : 1;
    uint8_t* out = expanded_.data();
    if (png_.depth == 8) {
      for (int x = 0; x < count; ++x, row += channels) {
        bool clear = true;
        for (int c = 0; c < channels; ++c) {
          clear = clear && row[c] == (png_.transparent[c] & 0xFF);
          *out++ = row[c];
        }
        *out++ = clear ? 0 : 0xFF;
      }
    } else {
      for (int x = 0; x < count; ++x, row += 2 * channels) {
        bool clear = true;
        for (int c = 0; c < channels; ++c) {
          clear = clear && be16(row + 2 * c) == png_.transparent[c];
          *out++ = row[2 * c];
          *out++ = row[2 * c + 1];
        }
        *out++ = clear ? 0 : 0xFF;
        *out++ = clear ? 0 : 0xFF;
      }
    }
    return expanded_.data();
  }

  const Png& png_;
  bool table_ = false;
  std::array<bool, 256> black_{};
  std::array<uint8_t, 256> grey_{};
  PixelLayout layout_ = PixelLayout::Gray8;
  std::vector<uint8_t> expanded_;
};

struct Pass {
  uint32_t x0, y0, dx, dy;
};
constexpr Pass kWhole{0, 0, 1, 1};
constexpr std::array<Pass, 7> kAdam7{{{0, 0, 8, 8},
                                      {4, 0, 8, 8},
                                      {0, 4, 4, 8},
                                      {2, 0, 4, 4},
                                      {0, 2, 2, 4},
                                      {1, 0, 2, 2},
                                      {0, 1, 1, 2}}};

// One batch of whole rows of one pass, in the order they come in the inflated stream.
struct Batch {
  int pass;
  uint32_t firstRow, rows;
  std::size_t bytes;  // rows * (row bytes + 1)
};

// The batches of every pass, each of about `batchBytes` (at least one row).
std::vector<Batch> planBatches(const Png& png, std::size_t bitsPerPixel, std::size_t batchBytes) {
  std::vector<Batch> plan;
  const Pass* passes = png.interlaced ? kAdam7.data() : &kWhole;
  const int passCount = png.interlaced ? 7 : 1;
  for (int p = 0; p < passCount; ++p) {
    const Pass& pass = passes[p];
    if (png.width <= pass.x0 || png.height <= pass.y0) continue;
    const uint32_t columns = (png.width - pass.x0 + pass.dx - 1) / pass.dx;
    const uint32_t rows = (png.height - pass.y0 + pass.dy - 1) / pass.dy;
    const std::size_t stride = (columns * bitsPerPixel + 7) / 8 + 1;  // the filter byte first
    const std::size_t perBatch = std::max<std::size_t>(1, batchBytes / stride);
    for (uint32_t r = 0; r < rows;) {
      const auto n = static_cast<uint32_t>(std::min<std::size_t>(perBatch, rows - r));
      plan.push_back({p, r, n, n * stride});
      r += n;
    }
  }
  return plan;
}

// Hands over the inflated batches of a plan, in order. The bytes of a batch stay the caller's
// (to unfilter in place) until it asks for the next one.
class Feed {
 public:
  virtual ~Feed() = default;
  // Batch `index` of the plan; nullptr with `error` set when the data is corrupt or short.
  virtual uint8_t* Next(std::size_t index, const char*& error) = 0;
};

std::size_t largestBatch(const std::vector<Batch>& plan) {
  std::size_t largest = 0;
  for (const Batch& batch : plan) largest = std::max(largest, batch.bytes);
  return largest;
}

// Inflates each batch when it is asked for, on the caller's thread.
class InlineFeed final : public Feed {
 public:
  InlineFeed(const Png& png, const std::vector<Batch>& plan)
      : plan_(plan), inflater_(png.idat), buffer_(largestBatch(plan)) {}

  uint8_t* Next(std::size_t index, const char*& error) override {
    if (!inflater_.Read(buffer_.data(), plan_[index].bytes, error)) return nullptr;
    return buffer_.data();
  }

 private:
  const std::vector<Batch>& plan_;
  Inflater inflater_;
  std::vector<uint8_t> buffer_;
};

// Inflates on a thread of its own, up to kSlots batches ahead of the caller, so that inflating
// (the larger half of the work on photos) overlaps unfiltering and the black/white rule. The
// slots change hands under one mutex; a slot is the inflating thread's while it is empty and the
// caller's while it is full.
class ThreadedFeed final : public Feed {
 public:
  // Starts the thread; throws std::system_error when no thread can be started.
  ThreadedFeed(const Png& png, const std::vector<Batch>& plan) : plan_(plan), inflater_(png.idat) {
    const std::size_t largest = largestBatch(plan);
    for (Slot& slot : slots_) slot.bytes.resize(largest);
    thread_ = std::thread([this] { produce(); });
  }

  // Stops the thread after the batch it is inflating (the caller may give up early).
  ~ThreadedFeed() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    emptied_.notify_one();
    thread_.join();
  }

  ThreadedFeed(const ThreadedFeed&) = delete;
  ThreadedFeed& operator=(const ThreadedFeed&) = delete;

  uint8_t* Next(std::size_t index, const char*& error) override {
    Slot& slot = slots_[index % kSlots];
    {
      std::unique_lock lock(mutex_);
      if (index > 0) slots_[(index - 1) % kSlots].full = false;  // the caller is done with it
      emptied_.notify_one();
      filled_.wait(lock, [&] { return slot.full; });
    }
    if (slot.error != nullptr) {
      error = slot.error;
      return nullptr;
    }
    return slot.bytes.data();
  }

 private:
  static constexpr std::size_t kSlots = 4;
  struct Slot {
    std::vector<uint8_t> bytes;
    bool full = false;
    const char* error = nullptr;  // set with `full` when inflating this batch failed
  };

  void produce() {
    for (std::size_t index = 0; index < plan_.size(); ++index) {
      Slot& slot = slots_[index % kSlots];
      {
        std::unique_lock lock(mutex_);
        emptied_.wait(lock, [&] { return stop_ || !slot.full; });
        if (stop_) return;
      }
      const char* error = nullptr;
      const bool ok = inflater_.Read(slot.bytes.data(), plan_[index].bytes, error);
      {
        std::lock_guard lock(mutex_);
        slot.error = ok ? nullptr : error;
        slot.full = true;
      }
      filled_.notify_one();
      if (!ok) return;  // the caller stops at this batch
    }
  }

  const std::vector<Batch>& plan_;
  Inflater inflater_;  // used by the thread only
  std::array<Slot, kSlots> slots_;
  std::mutex mutex_;
  std::condition_variable filled_, emptied_;
  bool stop_ = false;
  std::thread thread_;
};

// Decodes the pixel data into `bitmap`, or, with `grey` set, into its grey levels instead.
std::string decodePixels(const Png& png, Bitmap& bitmap, GreyImage* grey, PngThreads threads) {
  const std::size_t bitsPerPixel = static_cast<std::size_t>(channelsOf(png.colorType)) * png.depth;
  const std::size_t bpp = std::max<std::size_t>(1, bitsPerPixel / 8);
  const std::size_t fullRowBytes = (png.width * bitsPerPixel + 7) / 8;
  const std::size_t inflatedBytes = png.height * (fullRowBytes + 1);
  if (threads == PngThreads::Auto) {
    // A thread costs tens of microseconds to start and hand batches to: worth it only on
    // pictures that take milliseconds, and only with a second core to run it.
    threads = inflatedBytes >= kThreadedBytes && std::thread::hardware_concurrency() > 1
                  ? PngThreads::Two
                  : PngThreads::One;
  }
  // Small batches keep rows in the cache between inflating and unfiltering; handing batches to
  // another thread costs a wake-up each, so fewer, larger ones there.
  const std::vector<Batch> plan = planBatches(
      png, bitsPerPixel, threads == PngThreads::Two ? kThreadedBatchBytes : kBatchBytes);
  std::unique_ptr<Feed> feed;
  if (threads == PngThreads::Two) {
    try {
      feed = std::make_unique<ThreadedFeed>(png, plan);
    } catch (const std::system_error&) {
      // No thread to be had (a process at its limit): decode on this one.
    }
  }
  if (!feed) feed = std::make_unique<InlineFeed>(png, plan);

  RowRule rule(png);
  std::vector<uint8_t> previous(fullRowBytes);
  std::vector<uint8_t> packed(png.interlaced ? (png.width + 7) / 8 : 0);
  std::vector<uint8_t> passGrey(png.interlaced && grey != nullptr ? png.width : 0);
  const Pass* passes = png.interlaced ? kAdam7.data() : &kWhole;
  const uint8_t* above = previous.data();
  for (std::size_t b = 0; b < plan.size(); ++b) {
    const Batch& batch = plan[b];
    const Pass& pass = passes[batch.pass];
    const uint32_t columns = (png.width - pass.x0 + pass.dx - 1) / pass.dx;
    const std::size_t rowBytes = (columns * bitsPerPixel + 7) / 8;
    const std::size_t stride = rowBytes + 1;
    if (batch.firstRow == 0) {
      std::fill(previous.begin(), previous.begin() + rowBytes, 0);  // a pass starts afresh
      above = previous.data();
    }
    const char* error = nullptr;
    uint8_t* rows = feed->Next(b, error);
    if (rows == nullptr) return error;
    for (uint32_t i = 0; i < batch.rows; ++i) {
      uint8_t* row = rows + i * stride;
      if (!unfilter(row[0], row + 1, above, rowBytes, bpp)) return "bad filter type";
      above = row + 1;
      const int y = static_cast<int>(pass.y0 + (batch.firstRow + i) * pass.dy);
      if (grey != nullptr) {
        if (!png.interlaced) {
          rule.ApplyGrey(row + 1, static_cast<int>(columns), grey->Row(y));
          continue;
        }
        rule.ApplyGrey(row + 1, static_cast<int>(columns), passGrey.data());
        uint8_t* out = grey->Row(y);
        for (uint32_t c = 0; c < columns; ++c) out[pass.x0 + c * pass.dx] = passGrey[c];
        continue;
      }
      if (!png.interlaced) {
        rule.Apply(row + 1, static_cast<int>(columns), bitmap.Row(y));
        continue;
      }
      rule.Apply(row + 1, static_cast<int>(columns), packed.data());
      for (uint32_t c = 0; c < columns; ++c) {
        if ((packed[c >> 3] >> (7 - (c & 7))) & 1) {
          bitmap.SetBlack(static_cast<int>(pass.x0 + c * pass.dx), y, true);
        }
      }
    }
    // The next batch overwrites this one (or hands it back): keep its last row for the filters.
    std::memcpy(previous.data(), above, rowBytes);
    above = previous.data();
  }
  return {};
}

}  // namespace

[[nodiscard]] std::expected<Bitmap, std::string> decodePNG(std::string_view data, GreyImage* grey,
                                                           PngThreads threads) {
  if (!data.starts_with("\x89PNG\r\n\x1A\n")) return std::unexpected(std::string("PNG: not a PNG"));
  if (const std::string& missing = Isal().error; !missing.empty()) {
    return std::unexpected("PNG: " + missing);
  }
  Png png;
  if (std::string why = readChunks(data, png); !why.empty()) return std::unexpected("PNG: " + why);
  if (std::string why = checkPictureSize(png.width, png.height); !why.empty()) {
    return std::unexpected("PNG: " + why);
  }
  Bitmap bitmap;
  if (grey != nullptr) {
    *grey = GreyImage(static_cast<int>(png.width), static_cast<int>(png.height));
  } else {
    bitmap = Bitmap(static_cast<int>(png.width), static_cast<int>(png.height));
  }
  if (std::string why = decodePixels(png, bitmap, grey, threads); !why.empty()) {
    return std::unexpected("PNG: " + why);
  }
  return bitmap;
}

}  // namespace pictures::internal
