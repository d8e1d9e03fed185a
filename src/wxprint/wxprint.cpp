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
  // One whole job; the spooler runs every step to the end and reports the first that failed.
  auto submitted = backend_->Spooler().SubmitJob(name_, kDocumentName, kDatatype, data);
  if (submitted) return;
  const printer::Error& error = submitted.error();
  if (error.step == "Open") {
    logging::Printf("Open printer, {} failed: {}", util::Quote(name_), error.message);
  } else if (error.step.empty()) {
    logging::Printf("Printing on {} failed: {}", util::Quote(name_), error.message);
  } else {
    logging::Printf("{} failed: {}", error.step, error.message);
  }
}

void Printer::PrintRawPieces(const Pieces& next) const {
  auto piece = next();
  if (!piece) {
    logging::Printf("Unable to read the document: {}", piece.error());
    return;
  }
  if (piece->empty()) {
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
  // Each piece is written once; a short count is not retried (a second write could double a
  // label) and ends the document, which the spooler then refuses as incomplete. A failed or
  // short write means the label did not print (a spooler that went away mid-job, say): that
  // must show in the log, though the job still runs to Close.
  while (!piece->empty()) {
    auto written = handle.Write(reinterpret_cast<const uint8_t*>(piece->data()), piece->size());
    if (!written) {
      logging::Printf("Write failed: {}", written.error().message);
      break;
    }
    if (*written != piece->size()) {
      logging::Printf("Write failed: the spooler took {} of {} bytes", *written, piece->size());
      break;
    }
    piece = next();
    if (!piece) {
      // The rest is missing: a document never ended is withdrawn on Close.
      logging::Printf("Unable to read the document, not printed: {}", piece.error());
      (void)handle.Close();
      return;
    }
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
