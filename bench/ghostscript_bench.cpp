// Time of turning a one-page 4 x 6 inch PDF into ZPL: the whole road through Ghostscript, and
// the in-process share (PBM reading plus ^GFA encoding of the 812 x 1218 dot page).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ghostscript/ghostscript.h"
#include "ghostscript/pbm.h"
#include "support/test_pdf.h"
#include "zpl/graphic_field.h"

namespace {

namespace fs = std::filesystem;

// A shipping-label-like page: a frame, a few bars of "text" and a block for a barcode.
std::string labelPDF() {
  std::vector<test_pdf::Box> boxes = {
      {10, 10, 268, 2}, {10, 420, 268, 2}, {10, 10, 2, 412}, {276, 10, 2, 412}, {30, 150, 228, 90}};
  for (int i = 0; i < 12; ++i) boxes.push_back({30, 390.0 - i * 12, 120.0 + (i % 4) * 25, 6});
  for (int i = 0; i < 40; ++i) boxes.push_back({30.0 + i * 5.5, 60, (i % 3) + 1.0, 70});
  return test_pdf::MakePDF(288, 432, {boxes});
}

fs::path writeTemp(const std::string& name, const std::string& data) {
  fs::path path =
      fs::temp_directory_path() / fmt::format("ghostscript-bench-{}-{}", getpid(), name);
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

void BM_PdfToZplWithGhostscript(benchmark::State& state) {
  fs::path pdf = writeTemp("label.pdf", labelPDF());
  size_t bytes = 0;
  for (auto _ : state) {
    (void)ghostscript::Print("bench", pdf.string(),
                             [&](std::string_view zpl) { bytes = zpl.size(); });
  }
  fs::remove(pdf);
  if (bytes == 0) state.SkipWithError("no ZPL produced (is gs installed?)");
  state.counters["zpl_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PdfToZplWithGhostscript)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PbmPageToZpl(benchmark::State& state) {
  // The raster Ghostscript produces for the page, made once.
  fs::path pdf = writeTemp("label.pdf", labelPDF());
  fs::path pbm = writeTemp("label.pbm", "");
  auto run =
      ghostscript::RunProcess({"gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-q", "-sDEVICE=pbmraw",
                               "-r203", "-sOutputFile=" + pbm.string(), pdf.string()});
  std::ifstream in(pbm, std::ios::binary);
  std::string raster((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(pdf);
  fs::remove(pbm);
  if (!run || run->exit_status != 0 || raster.empty()) {
    state.SkipWithError("gs could not render the page");
    return;
  }
  // Read as the server reads Ghostscript's pipe: the stream reader, in pieces of a pipe's size.
  constexpr size_t kPiece = 64 << 10;
  for (auto _ : state) {
    std::string label;
    ghostscript::PBMStream stream(
        [](int, int) -> std::expected<void, std::string> { return {}; },
        [&](const ghostscript::Bitmap& page) -> std::expected<void, std::string> {
          std::string rows = ghostscript::CleanPadding(page);
          label = zpl::EncodePacked(reinterpret_cast<const uint8_t*>(rows.data()), page.width,
                                    page.height);
          return {};
        });
    for (size_t at = 0; at < raster.size(); at += kPiece) {
      (void)stream.Feed(std::string_view(raster).substr(at, kPiece));
    }
    (void)stream.End();
    benchmark::DoNotOptimize(label);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raster.size()));
}
BENCHMARK(BM_PbmPageToZpl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
