// Speed of the ^GFA encoder (pixels per second) on a realistic shipping label and on blank and
// solid pages, from packed bits and from 8-bit RGBA (the black/white rule, then the encoder), and
// of a whole photo upload to ZPL text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "pictures/decode.h"
#include "pictures/picture_writers.h"
#include "pictures/threshold.h"
#include "zpl/graphic_field.h"
#include "zpl/image_label.h"

namespace {

constexpr int kWidth = 812;  // 4 x 6 inches at 203 dpi
constexpr int kHeight = 1218;

// 8-bit grey picture of a shipping label: frame and rules, rows of text-like glyphs, two
// barcodes and a photo area with continuous tones (the encoder sees it after the black/white
// rule; packed callers see it dithered).
std::vector<uint8_t> labelGrey() {
  std::vector<uint8_t> g(static_cast<std::size_t>(kWidth) * kHeight, 255);
  auto fill = [&](int x0, int y0, int x1, int y1, uint8_t v) {
    for (int y = std::max(y0, 0); y < std::min(y1, kHeight); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, kWidth); ++x) g[y * kWidth + x] = v;
    }
  };
  std::mt19937 random(2024);
  // Frame and horizontal rules.
  fill(10, 10, kWidth - 10, 14, 0);
  fill(10, kHeight - 14, kWidth - 10, kHeight - 10, 0);
  fill(10, 10, 14, kHeight - 10, 0);
  fill(kWidth - 14, 10, kWidth - 10, kHeight - 10, 0);
  for (int y : {200, 420, 700, 1000}) fill(10, y, kWidth - 10, y + 3, 0);
  // Text: lines of glyphs 14 x 22 dots made of 2-3 dot strokes.
  auto text = [&](int x0, int y0, int x1, int y1, int glyphW, int glyphH) {
    for (int y = y0; y + glyphH <= y1; y += glyphH + 8) {
      for (int x = x0; x + glyphW <= x1; x += glyphW + 4) {
        if (random() % 9 == 0) continue;  // word gap
        const int strokes = 2 + static_cast<int>(random() % 3);
        for (int s = 0; s < strokes; ++s) {
          if (random() % 2) {
            const int sx = x + static_cast<int>(random() % (glyphW - 2));
            fill(sx, y, sx + 3, y + glyphH, 0);
          } else {
            const int sy = y + static_cast<int>(random() % (glyphH - 2));
            fill(x, sy, x + glyphW, sy + 3, 0);
          }
        }
      }
    }
  };
  text(30, 30, 780, 190, 14, 22);
  text(30, 220, 500, 410, 20, 32);
  text(30, 1020, 780, 1200, 10, 16);
  // Barcodes: a 1-D code across the width and a tall one.
  for (int x = 60; x < 750;) {
    const int bar = 2 + static_cast<int>(random() % 8), gap = 2 + static_cast<int>(random() % 8);
    fill(x, 440, x + bar, 680, 0);
    x += bar + gap;
  }
  for (int x = 520; x < 780;) {
    const int bar = 3 + static_cast<int>(random() % 6), gap = 3 + static_cast<int>(random() % 6);
    fill(x, 220, x + bar, 410, 0);
    x += bar + gap;
  }
  // Photo area 760 x 270 with smooth tones and texture.
  for (int y = 720; y < 990; ++y) {
    for (int x = 30; x < 790; ++x) {
      const double v = 128 + 80 * std::sin(x * 0.031) * std::cos(y * 0.047) +
                       40 * std::sin((x + y) * 0.013) + static_cast<int>(random() % 41) - 20;
      g[y * kWidth + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return g;
}

// Packed rows of the label, the photo area dithered (ordered 4 x 4 Bayer) as a renderer would.
std::vector<uint8_t> labelPacked() {
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  const auto grey = labelGrey();
  const std::size_t bpr = (kWidth + 7) / 8;
  std::vector<uint8_t> rows(bpr * kHeight, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int threshold = 8 + 16 * bayer[y % 4][x % 4];
      if (grey[y * kWidth + x] < threshold) rows[y * bpr + x / 8] |= 0x80 >> (x % 8);
    }
  }
  return rows;
}

std::vector<uint8_t> rgbaOf(const std::vector<uint8_t>& grey) {
  std::vector<uint8_t> rgba;
  rgba.reserve(grey.size() * 4);
  for (uint8_t v : grey) rgba.insert(rgba.end(), {v, v, v, 255});
  return rgba;
}

void encodePacked(benchmark::State& state, const std::vector<uint8_t>& rows) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string data = zpl::EncodePacked(rows.data(), kWidth, kHeight);
    bytes = data.size();
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);  // items = pixels
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}

void encodeRGBA(benchmark::State& state, const std::vector<uint8_t>& rgba) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    pictures::Bitmap bitmap(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      pictures::ThresholdRow(pictures::PixelLayout::RGBA8,
                             rgba.data() + static_cast<std::size_t>(y) * kWidth * 4, kWidth,
                             bitmap.Row(y));
    }
    std::string data = zpl::EncodeImage(bitmap);
    bytes = data.size();
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}

void BM_EncodePacked_Label(benchmark::State& state) {
  static const auto rows = labelPacked();
  encodePacked(state, rows);
}
void BM_EncodePacked_White(benchmark::State& state) {
  static const std::vector<uint8_t> rows((kWidth + 7) / 8 * kHeight, 0x00);
  encodePacked(state, rows);
}
void BM_EncodePacked_Black(benchmark::State& state) {
  // 812 is a multiple of 4, not of 8: the last byte of each row is F0.
  static const std::vector<uint8_t> rows = [] {
    std::vector<uint8_t> r((kWidth + 7) / 8 * kHeight, 0xFF);
    for (int y = 0; y < kHeight; ++y) r[(y + 1) * ((kWidth + 7) / 8) - 1] = 0xF0;
    return r;
  }();
  encodePacked(state, rows);
}
// Every row differs from the one above (no ":"), the worst case for row compression.
void BM_EncodePacked_DistinctRows(benchmark::State& state) {
  static const std::vector<uint8_t> rows = [] {
    auto r = labelPacked();
    const std::size_t bpr = (kWidth + 7) / 8;
    for (int y = 0; y < kHeight; ++y) r[y * bpr + (y % 90)] ^= 0x10;
    return r;
  }();
  encodePacked(state, rows);
}
void BM_EncodeRGBA8_Label(benchmark::State& state) {
  static const auto rgba = rgbaOf(labelGrey());
  encodeRGBA(state, rgba);
}
void BM_EncodeRGBA8_White(benchmark::State& state) {
  static const auto rgba = rgbaOf(std::vector<uint8_t>(kWidth * kHeight, 255));
  encodeRGBA(state, rgba);
}
void BM_EncodeRGBA8_Black(benchmark::State& state) {
  static const auto rgba = rgbaOf(std::vector<uint8_t>(kWidth * kHeight, 0));
  encodeRGBA(state, rgba);
}
// Colours with alpha: the premultiplied path of the rule on every pixel.
void BM_EncodeRGBA8_TranslucentColour(benchmark::State& state) {
  static const auto rgba = [] {
    std::mt19937 random(5);
    auto r = rgbaOf(labelGrey());
    for (std::size_t i = 0; i < r.size(); i += 4) {
      r[i] = static_cast<uint8_t>(r[i] ^ (random() & 0x3F));
      r[i + 3] = static_cast<uint8_t>(128 + random() % 128);
    }
    return r;
  }();
  encodeRGBA(state, rgba);
}

BENCHMARK(BM_EncodePacked_Label);
BENCHMARK(BM_EncodePacked_White);
BENCHMARK(BM_EncodePacked_Black);
BENCHMARK(BM_EncodePacked_DistinctRows);
BENCHMARK(BM_EncodeRGBA8_Label);
BENCHMARK(BM_EncodeRGBA8_White);
BENCHMARK(BM_EncodeRGBA8_Black);
BENCHMARK(BM_EncodeRGBA8_TranslucentColour);

// A 4 x 6 inch photo at 300 dpi (1200 x 1800, RGB): smooth shapes, gradients and sensor noise.
std::vector<uint8_t> photoRGB(int w, int h) {
  std::mt19937 random(7);
  std::vector<uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double base = 120 + 90 * std::sin(x * 0.004 + y * 0.002) * std::cos(y * 0.005);
      for (int c = 0; c < 3; ++c) {
        const double v = base + 25 * std::sin((x * (c + 1)) * 0.01) + (random() % 17) - 8;
        rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return rgb;
}

void upload(benchmark::State& state, const std::string& picture) {
  std::size_t textBytes = 0;
  for (auto _ : state) {
    zpl::ImageLabel label = zpl::NewImageLabel(picture, 4, 6, 203);
    label.FitImage();
    label.CenterImage();
    std::string text = label.ZPL();
    textBytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["upload_bytes"] = static_cast<double>(picture.size());
  state.counters["zpl_bytes"] = static_cast<double>(textBytes);
}

const std::string& photoPNG() {
  static const std::string png = [] {
    picture_writers::PngOptions o;
    o.width = 1200;
    o.height = 1800;
    o.colorType = PNG_COLOR_TYPE_RGB;
    o.bitDepth = 8;
    o.rows = photoRGB(o.width, o.height);
    return picture_writers::WritePNG(o);
  }();
  return png;
}

void BM_PhotoUpload_PNG_4x6(benchmark::State& state) { upload(state, photoPNG()); }

// The decoding share of the PNG upload (inflate, unfilter, black/white rule).
void BM_PhotoDecode_PNG_4x6(benchmark::State& state) {
  for (auto _ : state) {
    auto bitmap = pictures::DecodePicture(photoPNG());
    benchmark::DoNotOptimize(bitmap);
  }
  state.SetItemsProcessed(state.iterations() * 1200 * 1800);
}
void BM_PhotoUpload_JPEG_4x6(benchmark::State& state) {
  static const std::string jpeg = [] {
    picture_writers::JpegOptions o;
    o.width = 1200;
    o.height = 1800;
    o.quality = 90;
    o.pixels = photoRGB(o.width, o.height);
    return picture_writers::WriteJPEG(o);
  }();
  upload(state, jpeg);
}
// Landscape 1800 x 1200: turned, then stretched.
void BM_PhotoUpload_PNG_6x4_Landscape(benchmark::State& state) {
  static const std::string png = [] {
    picture_writers::PngOptions o;
    o.width = 1800;
    o.height = 1200;
    o.colorType = PNG_COLOR_TYPE_RGB;
    o.bitDepth = 8;
    o.rows = photoRGB(o.width, o.height);
    return picture_writers::WritePNG(o);
  }();
  upload(state, png);
}

BENCHMARK(BM_PhotoUpload_PNG_4x6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotoDecode_PNG_4x6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotoUpload_JPEG_4x6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotoUpload_PNG_6x4_Landscape)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
