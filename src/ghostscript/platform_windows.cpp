// Document printing on Windows: Ghostscript's printer device prints by itself.
#include "ghostscript/platform.h"

namespace ghostscript {
namespace {

class PrinterDeviceJob : public DocumentJob {
 public:
  PrinterDeviceJob(std::string_view printer, std::string_view file)
      : command_(buildPrintArgs(printer, file)) {}

  const std::vector<std::string>& Command() const override { return command_; }

  // The pages went to the printer inside Ghostscript; nothing is left to send.
  std::expected<void, std::string> Finish(const RawSender&) override { return {}; }

 private:
  std::vector<std::string> command_;
};

}  // namespace

std::expected<std::unique_ptr<DocumentJob>, std::string> newDocumentJob(std::string_view printer,
                                                                        std::string_view file) {
  return std::make_unique<PrinterDeviceJob>(printer, file);
}

}  // namespace ghostscript
