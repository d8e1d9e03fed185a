// Print dispatch: raw jobs through the spooler seam, documents through Ghostscript.
#include "wxprint/wxprint.h"

#include <fmt/format.h>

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

JobOutcome Printer::PrintRaw(std::string_view data) const {
  JobOutcome outcome;
  if (data.empty()) {
    logging::Println("Cannot send empty document to printer");
    outcome.error = "Cannot send empty document to printer";
    return outcome;
  }
  auto opened = backend_->Spooler().Open(name_);
  if (!opened) {
    logging::Printf("Open printer, {} failed: {}", util::Quote(name_), opened.error().message);
    outcome.error = opened.error().message;
    return outcome;
  }
  printer::Printer& handle = **opened;
  // The first failure is what the caller hears; the log keeps every one as before.
  auto note = [&outcome](std::string_view step, const printer::Error& error) {
    if (outcome.error.empty()) outcome.error = fmt::format("{} failed: {}", step, error.message);
  };
  // Past Open every step runs, whatever failed before it, so the handle is always closed.
  if (auto started = handle.StartDocument(kDocumentName, kDatatype); !started) {
    logging::Printf("StartDocument failed: {}", started.error().message);
    note("StartDocument", started.error());
  }
  if (auto page = handle.StartPage(); !page) {
    logging::Printf("StartPage failed: {}", page.error().message);
    note("StartPage", page.error());
  }
  // One write of everything; a short count is not retried (a second write could double a label).
  if (auto written = handle.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      !written) {
    note("Write", written.error());
  }
  if (auto page = handle.EndPage(); !page) {
    logging::Printf("EndPage failed: {}", page.error().message);
    note("EndPage", page.error());
  }
  if (auto ended = handle.EndDocument(); !ended) note("EndDocument", ended.error());
  outcome.job_id = handle.JobId();
  (void)handle.Close();
  outcome.ok = outcome.error.empty();
  return outcome;
}

JobOutcome Printer::Print(std::string_view data) const {
  JobOutcome outcome;
  auto path = writeTempDocument(data);
  if (!path) {
    logging::Println(path.error());
    outcome.error = path.error();
    return outcome;
  }
  // Where Ghostscript prints by itself there is no raw job: its success is the outcome.
  bool sent_raw = false;
  auto printed = ghostscript::Print(
      name_, path->string(),
      [this, &outcome, &sent_raw](std::string_view raw) {
        sent_raw = true;
        outcome = PrintRaw(raw);
      },
      backend_->runner, backend_->documentLimits);
  if (!printed) {
    outcome = JobOutcome{.error = printed.error()};
  } else if (!sent_raw) {
    outcome.ok = true;
  }
  // The document may hold customers' addresses: it does not outlive its job.
  std::error_code error;
  if (!std::filesystem::remove(*path, error) && error) {
    logging::Printf("remove {}: {}", path->string(), error.message());
  }
  return outcome;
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
