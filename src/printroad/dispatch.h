// Print dispatch: every job leaves the server here, raw through the spooler or via Ghostscript.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ghostscript/ghostscript.h"
#include "journal/journal.h"
#include "printer/spooler.h"

namespace printroad {

class Follower;

// What printers print through. The defaults are the system's: its spooler and the real
// Ghostscript. Tests hand a Backend of fakes to the objects that print.
struct Backend {
  Backend() = default;
  explicit Backend(printer::Spooler* s) : spooler(s) {}

  printer::Spooler* spooler = nullptr;  // nullptr: printer::SystemSpooler()
  ghostscript::Runner runner;           // empty: the real Ghostscript
  ghostscript::DocumentLimits documentLimits;
  ghostscript::RunSlots* runSlots = nullptr;  // nullptr: ghostscript::SystemRunSlots()
  // Where every label printed through the road is recorded; nullptr: nowhere.
  journal::Journal* journal = nullptr;
  // What follows the recorded jobs at the spooler (told when one was sent); nullptr: nothing.
  Follower* follower = nullptr;

  printer::Spooler& Spooler() const {
    return spooler != nullptr ? *spooler : printer::SystemSpooler();
  }
};

// The system's backend, shared by every Printer made without one.
const Backend& SystemBackend();

// What became of one job, for callers that tell their own callers (the print endpoints when
// asked for a JSON reply). Every failure is also logged. A caller that has no one to tell says
// so by discarding it explicitly.
struct [[nodiscard]] JobOutcome {
  // True when the job reached the spooler: it was opened, written and ended without an error.
  bool ok = false;
  // The spooler's id of the job; 0 when it gives none.
  uint32_t job_id = 0;
  // Why the job did not reach the printer: the spooler's message, or why Ghostscript failed
  // (its exit status, the time limit, a refused document; never Ghostscript's own messages).
  std::string error;
};

// A printer addressed by the name the spooler knows it by. Holds no connection: each job opens
// the printer, prints and closes it again, so the object is small and copied freely. Every
// failure is logged; the returned outcome says the same to callers that want to know.
class Printer {
 public:
  Printer() = default;
  // `backend` (not owned) must outlive the Printer and its copies; nullptr: the system's.
  explicit Printer(std::string name, const Backend* backend = nullptr)
      : name_(std::move(name)), backend_(backend != nullptr ? backend : &SystemBackend()) {}

  const std::string& Name() const { return name_; }
  // What it prints through.
  const Backend& PrintsThrough() const { return *backend_; }
  // Renames this object; must not run while a job through this same object runs.
  void SetName(std::string name) { name_ = std::move(name); }

  // Sends `data` unchanged as one raw document ("Wexlow", datatype "RAW") of one page, one
  // spooler job (Spooler::SubmitJob). Empty data is refused before the spooler is contacted.
  // A failure gives one log line: "Open printer, <quoted name> failed: <message>" when the
  // printer cannot be reached, else "<step> failed: <message>"; the outcome carries the same.
  JobOutcome PrintRaw(std::string_view data) const;

  // The next piece of a raw document: empty at its end, or why it could not be read.
  using Pieces = std::function<std::expected<std::string_view, std::string>()>;
  // As PrintRaw for a document read piece by piece (a large upload kept in a file), written to
  // the spooler as it is read. A document that cannot be read to its end is withdrawn (logged),
  // never printed in part.
  JobOutcome PrintRawPieces(const Pieces& next) const;

  // Prints a PDF or PostScript document through Ghostscript. The document is kept in a
  // temporary file of its own (owner-only) that is deleted once Ghostscript is done with it.
  // Where the rendered pages come back as labels, the outcome is that of their raw job.
  // `fit`: a label every page is scaled to fit (ghostscript::PageFit); none by default.
  JobOutcome Print(std::string_view data, const ghostscript::PageFit& fit = {}) const;

  bool operator==(const Printer&) const = default;

 private:
  std::string name_;
  const Backend* backend_ = &SystemBackend();
};

// The installed printers' names in the spooler's order; empty (and logged) when the spooler
// cannot list them.
std::vector<std::string> GetAvailablePrinterNames(const Backend& backend = SystemBackend());

// One Printer per name of GetAvailablePrinterNames, in the same order.
std::vector<Printer> GetAvailablePrinters(const Backend& backend = SystemBackend());

}  // namespace printroad
