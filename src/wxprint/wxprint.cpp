// Print dispatch: raw jobs through the spooler seam, documents through Ghostscript.
#include "wxprint/wxprint.h"

#include <filesystem>
#include <system_error>

#include "ghostscript/ghostscript.h"
#include "logging/logger.h"
#include "util/quote.h"
#include "wxprint/temp_file.h"

namespace wxprint {
namespace {

// The raw document name and datatype every job carries.
constexpr std::string_view kDocumentName = "Wexlow";
constexpr std::string_view kDatatype = "RAW";

}  // namespace

const Backend& SystemBackend() {
  static const Backend backend;
  return backend;
}

void Printer::PrintRaw(std::string_view data) const {
  if (data.empty()) {
    logging::Println("Cannot send empty document to printer");
    return;
  }
  auto opened = backend_->Spooler().Open(name_);
  if (!opened) {
    logging::Printf("Open printer, {} failed: {}", util::Quote(name_), opened.error().message);
    return;
  }
  printer::Printer& handle = **opened;
  // Past Open every step runs, whatever failed before it, so the handle is always closed.
  if (auto started = handle.StartDocument(kDocumentName, kDatatype); !started) {
    logging::Printf("StartDocument failed: {}", started.error().message);
  }
  if (auto page = handle.StartPage(); !page) {
    logging::Printf("StartPage failed: {}", page.error().message);
  }
  // One write of everything; a short count is not retried (a second write could double a label).
  // A failed or short write and a failed end mean the label did not print (a spooler that went
  // away mid-job, say): that must show in the log, though the job still runs to Close.
  if (auto written = handle.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      !written) {
    logging::Printf("Write failed: {}", written.error().message);
  } else if (*written < data.size()) {
    logging::Printf("Write failed: the spooler took {} of {} bytes", *written, data.size());
  }
  if (auto page = handle.EndPage(); !page) {
    logging::Printf("EndPage failed: {}", page.error().message);
  }
  if (auto ended = handle.EndDocument(); !ended) {
    logging::Printf("EndDocument failed: {}", ended.error().message);
  }
  (void)handle.Close();
}

void Printer::Print(std::string_view data) const {
  auto path = writeTempDocument(data);
  if (!path) {
    logging::Println(path.error());
    return;
  }
  ghostscript::Print(
      name_, path->string(), [this](std::string_view raw) { PrintRaw(raw); }, backend_->runner,
      backend_->documentLimits);
  // The document may hold customers' addresses: it does not outlive its job.
  std::error_code error;
  if (!std::filesystem::remove(*path, error) && error) {
    logging::Printf("remove {}: {}", path->string(), error.message());
  }
}

std::vector<std::string> GetAvailablePrinterNames(const Backend& backend) {
  auto names = backend.Spooler().ReadNames();
  if (!names) {
    logging::Printf("ReadNames failed: {}", names.error().message);
    return {};
  }
  return std::move(*names);
}

std::vector<Printer> GetAvailablePrinters(const Backend& backend) {
  std::vector<Printer> printers;
  for (auto& name : GetAvailablePrinterNames(backend))
    printers.emplace_back(std::move(name), &backend);
  return printers;
}

}  // namespace wxprint
