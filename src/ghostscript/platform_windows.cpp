// Document printing on Windows: Ghostscript's printer device prints by itself.
#include "ghostscript/platform.h"

namespace ghostscript {
namespace {

class PrinterDeviceJob : public DocumentJob {
 public:
  PrinterDeviceJob(std::string_view printer, std::string_view file, const DocumentLimits& limits) {
    request_.argv = buildPrintArgs(printer, file);
    request_.time_limit = limits.time_limit;
  }

  const RunRequest& Request() const override { return request_; }
  bool OnData(std::string_view) override { return true; }
  const std::string& StopReason() const override { return reason_; }

  // The pages went to the printer inside Ghostscript; nothing is left to send.
  std::expected<void, std::string> Finish(const RawSender&) override { return {}; }

 private:
  RunRequest request_;
  std::string reason_;
};

}  // namespace

// `fit` is not used: Ghostscript prints through the printer's driver, whose settings decide
// the page, and the command stays the one this platform has always run.
std::expected<std::unique_ptr<DocumentJob>, std::string> newDocumentJob(
    std::string_view printer, std::string_view file, const DocumentLimits& limits, const PageFit&) {
  return std::make_unique<PrinterDeviceJob>(printer, file, limits);
}

std::expected<std::unique_ptr<DocumentJob>, std::string> newRenderJob(std::string_view,
                                                                      const DocumentLimits&,
                                                                      const PageFit&) {
  return std::unexpected(
      std::string("documents cannot be previewed on Windows: Ghostscript prints them through the "
                  "printer's driver"));
}

}  // namespace ghostscript
