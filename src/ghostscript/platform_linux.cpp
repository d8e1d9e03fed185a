// Document printing where Ghostscript has no Windows printer device: every page is rendered to
// a 1-bit raster read from a pipe as it arrives and becomes one ZPL graphic label.
#include <fmt/format.h>

#include <cmath>

#include "ghostscript/pbm.h"
#include "ghostscript/platform.h"
#include "zpl/graphic_field.h"

namespace ghostscript {
namespace {

// Label printers in the field print at 203 dots per inch.
constexpr int kResolution = 203;

// A label's side in dots at the rendering resolution, truncated as picture labels are; 0 for a
// side outside 1 .. `max_dots` (NaN and absurd values included).
int labelDots(double inches, int max_dots) {
  const double dots = std::trunc(inches * kResolution);
  if (!(dots >= 1 && dots <= max_dots)) return 0;
  return static_cast<int>(dots);
}

// Ghostscript's options that render every page scaled to a label of `width` x `height` dots:
// the page is that size whatever the document asks for (-g with FIXEDMEDIA), and FitPage
// scales each page of a PDF or PostScript document to it, keeping its proportions. Rendering
// at the label's size, rather than shrinking a full-size raster, keeps text and barcode bars
// as sharp as the printer's dots allow: a 1-bit raster shrunk loses thin strokes.
std::vector<std::string> fitOptions(int width, int height) {
  return {fmt::format("-g{}x{}", width, height), "-dFIXEDMEDIA", "-dFitPage"};
}

class RasterJob : public DocumentJob {
 public:
  RasterJob(std::string_view file, const DocumentLimits& limits,
            const std::vector<std::string>& page_options)
      : limits_(limits),
        pages_([this](int w, int h) { return checkPage(w, h); },
               [this](const Bitmap& page) { return addPage(page); }) {
    request_.argv = {
        "gs",
        "-dSAFER",
        "-dBATCH",
        "-dNOPAUSE",
        "-q",
        // The document's own output (print, ==) and Ghostscript's error messages would go to
        // standard output, into the raster: they go to standard error, the captured messages.
        "-sstdout=%stderr",
        "-sDEVICE=pbmraw",
        fmt::format("-r{}", kResolution),
    };
    request_.argv.insert(request_.argv.end(), page_options.begin(), page_options.end());
    // The raster comes back through a pipe: no page ever lies on disk or whole in memory.
    request_.argv.push_back("-sOutputFile=-");
    // The document, opened for Ghostscript before it starts and already without a name.
    request_.argv.push_back("/dev/fd/3");
    request_.input_file = std::string(file);
    request_.data_on_stdout = true;
    request_.time_limit = limits.time_limit;
  }

  const RunRequest& Request() const override { return request_; }

  bool OnData(std::string_view data) override {
    if (!reason_.empty()) return false;
    if (auto fed = pages_.Feed(data); !fed) {
      reason_ = fed.error();
      return false;
    }
    return true;
  }

  const std::string& StopReason() const override { return reason_; }

  std::expected<void, std::string> Finish(const RawSender& send_raw) override {
    if (!send_raw) return std::unexpected(std::string("no printer to send the rendered pages to"));
    if (auto ended = pages_.End(); !ended) return std::unexpected(ended.error());
    if (pages_.Pages() == 0) return std::unexpected(std::string("Ghostscript rendered no pages"));
    send_raw(labels_);
    return {};
  }

 private:
  std::expected<void, std::string> checkPage(int width, int height) {
    int page = pages_.Pages() + 1;
    if (page > limits_.max_pages) {
      return std::unexpected(fmt::format(
          "the document has more than {} pages, the most one job may print", limits_.max_pages));
    }
    if (width > limits_.max_page_dots || height > limits_.max_page_dots) {
      return std::unexpected(fmt::format(
          "page {} is {} x {} dots, larger than any label ({} x {} dots at {} dpi)", page, width,
          height, limits_.max_page_dots, limits_.max_page_dots, kResolution));
    }
    return {};
  }

  // One ZPL label per page, a single graphic field at the label's home position.
  std::expected<void, std::string> addPage(const Bitmap& page) {
    std::string rows = CleanPadding(page);
    int bytes_per_row = (page.width + 7) / 8;
    long long total = static_cast<long long>(bytes_per_row) * page.height;
    labels_ += fmt::format("^XA^FO0,0^GFA,{},{},{},", total, total, bytes_per_row);
    labels_ +=
        zpl::EncodePacked(reinterpret_cast<const uint8_t*>(rows.data()), page.width, page.height);
    labels_ += "^FS^XZ\n";
    if (labels_.size() > limits_.max_labels_bytes) {
      return std::unexpected(
          fmt::format("the labels of the document exceed {} MiB", limits_.max_labels_bytes >> 20));
    }
    return {};
  }

  DocumentLimits limits_;
  RunRequest request_;
  PBMStream pages_;
  std::string labels_;
  std::string reason_;
};

}  // namespace

std::expected<std::unique_ptr<DocumentJob>, std::string> newDocumentJob(
    std::string_view, std::string_view file, const DocumentLimits& limits, const PageFit& fit) {
  std::vector<std::string> page_options;
  if (fit.Active()) {
    const int width = labelDots(fit.width_inches, limits.max_page_dots);
    const int height = labelDots(fit.height_inches, limits.max_page_dots);
    if (width == 0 || height == 0) {
      return std::unexpected(fmt::format(
          "cannot fit pages to a label of {} x {} inches: a side must be 1 to {} dots at {} dpi",
          fit.width_inches, fit.height_inches, limits.max_page_dots, kResolution));
    }
    page_options = fitOptions(width, height);
  }
  return std::make_unique<RasterJob>(file, limits, page_options);
}

std::expected<std::unique_ptr<DocumentJob>, std::string> newRenderJob(std::string_view file,
                                                                      const DocumentLimits& limits,
                                                                      const PageFit& fit) {
  // Pages become labels here anyway: rendering is printing without the printer.
  return newDocumentJob({}, file, limits, fit);
}

}  // namespace ghostscript
