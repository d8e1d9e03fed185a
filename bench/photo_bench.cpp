// A 4 x 6 inch photo upload to ZPL (decode, fit, place, ^GFA text) next to a plain client of the
// same picture library decoding the same file to RGBA, as anyone printing it would start: libpng
// (simplified API) for PNG, libjpeg for JPEG, giflib for GIF. The two alternate A B A B; the
// medians of wall time (what the client waits) and of CPU time are printed with the ratio, and
// the PNG wall time next to its 15 ms target. CPU time is the whole process's, so it counts the
// PNG decoder's inflating thread too (nothing else runs in this process meanwhile); under a
// shared machine's load it is the steadier of the two.
// Usage: photo_bench [rounds]   (default 21)
#include <gif_lib.h>
#include <png.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pictures/picture_writers.h"
#include "zpl/image_label.h"

namespace {

// A 4 x 6 inch photo at 300 dpi: smooth shapes, gradients and sensor noise (as zpl_bench).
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

std::size_t sink = 0;  // results land here so no call is optimised away

void upload(const std::string& picture) {
  zpl::ImageLabel label = zpl::NewImageLabel(picture, 4, 6, 203);
  label.FitImage();
  label.CenterImage();
  sink += label.ZPL().size();
}

void plainPNG(const std::string& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) std::abort();
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) std::abort();
  sink += rgba[rgba.size() / 2];
}

void plainJPEG(const std::string& file) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  std::vector<uint8_t> rgba(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row =
        rgba.data() + static_cast<std::size_t>(cinfo.output_scanline) * cinfo.output_width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  sink += rgba[rgba.size() / 2];
}

struct GifInput {
  const std::string* file;
  std::size_t at;
};
int gifRead(GifFileType* gif, GifByteType* out, int length) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(length, in->file->size() - in->at);
  std::copy_n(in->file->data() + in->at, n, out);
  in->at += n;
  return static_cast<int>(n);
}

void plainGIF(const std::string& file) {
  GifInput input{&file, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, gifRead, &error);
  if (gif == nullptr || DGifSlurp(gif) != GIF_OK) std::abort();
  const SavedImage& frame = gif->SavedImages[0];
  const ColorMapObject* map = gif->SColorMap;
  std::vector<uint8_t> rgba(static_cast<std::size_t>(gif->SWidth) * gif->SHeight * 4);
  const std::size_t count =
      static_cast<std::size_t>(frame.ImageDesc.Width) * frame.ImageDesc.Height;
  for (std::size_t i = 0; i < count; ++i) {
    const GifColorType& c = map->Colors[frame.RasterBits[i] % map->ColorCount];
    rgba[4 * i] = c.Red;
    rgba[4 * i + 1] = c.Green;
    rgba[4 * i + 2] = c.Blue;
    rgba[4 * i + 3] = 255;
  }
  DGifCloseFile(gif, &error);
  sink += rgba[rgba.size() / 2];
}

double cpuMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Times {
  std::vector<double> cpu, wall;
};

void timeOnce(const std::function<void()>& run, Times& times) {
  const double cpu = cpuMilliseconds();
  const auto wall = std::chrono::steady_clock::now();
  run();
  times.wall.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count());
  times.cpu.push_back(cpuMilliseconds() - cpu);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs ours and the plain client alternately, prints both medians and ours / plain, and returns
// our median wall time.
double compare(const char* what, const std::string& file, void (*plain)(const std::string&),
               const char* plainName, int rounds) {
  Times ours, theirs;
  upload(file);  // warm up both
  plain(file);
  for (int i = 0; i < rounds; ++i) {
    timeOnce([&] { upload(file); }, ours);
    timeOnce([&] { plain(file); }, theirs);
  }
  const double a = median(ours.wall), b = median(theirs.wall);
  const double ca = median(ours.cpu), cb = median(theirs.cpu);
  std::printf(
      "%-20s %7.2f ms wall %7.2f ms CPU   %s: %7.2f ms wall %7.2f ms CPU   ratio %.2f wall, "
      "%.2f CPU\n",
      what, a, ca, plainName, b, cb, a / b, ca / cb);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const std::vector<uint8_t> rgb = photoRGB(1200, 1800);

  picture_writers::PngOptions png;
  png.width = 1200;
  png.height = 1800;
  png.colorType = PNG_COLOR_TYPE_RGB;
  png.rows = rgb;
  const std::string pngFile = picture_writers::WritePNG(png);

  picture_writers::JpegOptions jpeg;
  jpeg.width = 1200;
  jpeg.height = 1800;
  jpeg.quality = 90;
  jpeg.pixels = rgb;
  const std::string jpegFile = picture_writers::WriteJPEG(jpeg);

  // GIF: the photo in 256 levels of grey.
  picture_writers::GifOptions gif;
  gif.screenWidth = gif.width = 1200;
  gif.screenHeight = gif.height = 1800;
  for (int i = 0; i < 256; ++i) {
    gif.colors.push_back(
        {static_cast<GifByteType>(i), static_cast<GifByteType>(i), static_cast<GifByteType>(i)});
  }
  gif.indices.resize(1200 * 1800);
  for (std::size_t i = 0; i < gif.indices.size(); ++i) {
    gif.indices[i] = static_cast<uint8_t>((rgb[3 * i] + rgb[3 * i + 1] + rgb[3 * i + 2]) / 3);
  }
  const std::string gifFile = picture_writers::WriteGIF(gif);

  // A small label's logo (600 x 300, under the size from which the PNG decoder takes a second
  // thread): the photo's top-left corner.
  picture_writers::PngOptions logo;
  logo.width = 600;
  logo.height = 300;
  logo.colorType = PNG_COLOR_TYPE_RGB;
  for (int y = 0; y < logo.height; ++y) {
    const auto* row = rgb.data() + static_cast<std::size_t>(y) * 1200 * 3;
    logo.rows.insert(logo.rows.end(), row, row + logo.width * 3);
  }
  const std::string logoFile = picture_writers::WritePNG(logo);

  std::printf("4 x 6 inch photo (1200 x 1800) to ZPL, A B A B over %d rounds, medians\n", rounds);
  const double pngMs =
      compare("PNG upload to ZPL", pngFile, plainPNG, "plain libpng to RGBA", rounds);
  compare("JPEG upload to ZPL", jpegFile, plainJPEG, "plain libjpeg to RGBA", rounds);
  compare("GIF upload to ZPL", gifFile, plainGIF, "plain giflib to RGBA", rounds);
  compare("small PNG (600 x 300)", logoFile, plainPNG, "plain libpng to RGBA", rounds);
  std::printf("PNG target: under 15 ms; measured %.2f ms wall (%.2f x the target): %s\n", pngMs,
              pngMs / 15.0, pngMs < 15.0 ? "reached" : "missed");
  return sink == 0 ? 1 : 0;
}
