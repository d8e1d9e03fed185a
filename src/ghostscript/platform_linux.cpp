// Document printing where Ghostscript has no Windows printer device: every page is rendered to
// a 1-bit raster read from a pipe as it arrives and becomes one ZPL graphic label.
#include <fmt/format.h>

#include "ghostscript/pbm.h"
#include "ghostscript/platform.h"
#include "zpl/graphic_field.h"

namespace ghostscript {
namespace {

// Label printers in the field print at 203 dots per inch.
constexpr int kResolution = 203;

class RasterJob : public DocumentJob {
 public:
  RasterJob(std::string_view file, const DocumentLimits& limits)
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
        // The raster comes back through a pipe: no page ever lies on disk or whole in memory.
        "-sOutputFile=-",
        // The document, opened for Ghostscript before it starts and already without a name.
        "/dev/fd/3",
    };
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
    std::string rows = cleanPadding(page);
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
    std::string_view, std::string_view file, const DocumentLimits& limits) {
  return std::make_unique<RasterJob>(file, limits);
}

}  // namespace ghostscript
