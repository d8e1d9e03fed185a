// Print dispatch: raw jobs through the spooler seam, documents through Ghostscript.
#include "printroad/dispatch.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "ghostscript/ghostscript.h"
#include "logging/logger.h"
#include "printroad/document_file.h"
#include "util/quote.h"

namespace printroad {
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
  // One whole job; the spooler runs every step to the end and reports the first that failed.
  auto submitted = backend_->Spooler().SubmitJob(name_, kDocumentName, kDatatype, data);
  if (submitted) {
    outcome.ok = true;
    outcome.job_id = *submitted;
    return outcome;
  }
  const printer::Error& error = submitted.error();
  if (error.step == "Open") {
    logging::Printf("Open printer, {} failed: {}", util::Quote(name_), error.message);
    outcome.error = error.message;
  } else if (error.step.empty()) {
    logging::Printf("Printing on {} failed: {}", util::Quote(name_), error.message);
    outcome.error = error.message;
  } else {
    logging::Printf("{} failed: {}", error.step, error.message);
    outcome.error = fmt::format("{} failed: {}", error.step, error.message);
  }
  // Every step that failed has its own line; the caller hears the first.
  for (const printer::StepFailure& also : error.later) {
    logging::Printf("{} failed: {}", also.step, also.message);
  }
  // Close comes after the spooler has the whole document: the label is on its way, and
  // telling the caller otherwise would invite a retry that prints it twice.
  outcome.ok = error.step == "Close";
  if (outcome.ok) outcome.error.clear();
  return outcome;
}

JobOutcome Printer::PrintRawPieces(const Pieces& next) const {
  JobOutcome outcome;
  auto piece = next();
  if (!piece) {
    logging::Printf("Unable to read the document: {}", piece.error());
    outcome.error = "Unable to read the document: " + piece.error();
    return outcome;
  }
  if (piece->empty()) {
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
  // The first failure is what the caller hears; the log keeps every one.
  auto note = [&outcome](std::string_view step, std::string_view message) {
    logging::Printf("{} failed: {}", step, message);
    if (outcome.error.empty()) outcome.error = fmt::format("{} failed: {}", step, message);
  };
  // Past Open every step runs, whatever failed before it, so the handle is always closed.
  if (auto started = handle.StartDocument(kDocumentName, kDatatype); !started) {
    note("StartDocument", started.error().message);
  }
  if (auto page = handle.StartPage(); !page) note("StartPage", page.error().message);
  // Each piece is written whole: after a short count the rest of it follows, never a byte
  // twice (a resent byte could double a label). A failed write, or one the spooler takes
  // nothing of, means the label did not print (a spooler that went away mid-job, say): that
  // must show in the log, and the job still runs to Close.
  while (!piece->empty()) {
    if (auto all = printer::WriteAll(handle, *piece); !all) {
      note("Write", all.error().message);
      break;
    }
    piece = next();
    if (!piece) {
      // The rest is missing: a document never ended is withdrawn on Close.
      logging::Printf("Unable to read the document, not printed: {}", piece.error());
      outcome.error = "Unable to read the document, not printed: " + piece.error();
      (void)handle.Close();
      return outcome;
    }
  }
  if (auto page = handle.EndPage(); !page) note("EndPage", page.error().message);
  if (auto ended = handle.EndDocument(); !ended) note("EndDocument", ended.error().message);
  outcome.job_id = handle.JobId();
  (void)handle.Close();
  outcome.ok = outcome.error.empty();
  return outcome;
}

JobOutcome Printer::Print(std::string_view data, const ghostscript::PageFit& fit) const {
  JobOutcome outcome;
  auto path = writeDocumentFile(data);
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
      backend_->runner, backend_->documentLimits, backend_->runSlots, fit);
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

}  // namespace printroad
