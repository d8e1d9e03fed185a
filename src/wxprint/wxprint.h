// Print dispatch: every job leaves the server here, raw through the spooler or via Ghostscript.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "printer/spooler.h"

namespace wxprint {

// A printer addressed by the name the spooler knows it by. Holds no connection: each job opens
// the printer, prints and closes it again, so the object is small and copied freely. Nothing
// here reports failure: every failure is logged and the call returns.
class Printer {
 public:
  Printer() = default;
  explicit Printer(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  // Renames this object; must not run while a job through this same object runs.
  void SetName(std::string name) { name_ = std::move(name); }

  // Sends `data` unchanged as one raw document ("Wexlow", datatype "RAW") of one page.
  // Empty data is refused before the spooler is contacted.
  void PrintRaw(std::string_view data) const;

  // Prints a PDF or PostScript document through Ghostscript. The document is kept in a
  // temporary file of its own (owner-only) that is deleted once Ghostscript is done with it.
  void Print(std::string_view data) const;

  bool operator==(const Printer&) const = default;

 private:
  std::string name_;
};

// The installed printers' names in the spooler's order; empty (and logged) when the spooler
// cannot list them.
std::vector<std::string> GetAvailablePrinterNames();

// One Printer per name of GetAvailablePrinterNames, in the same order.
std::vector<Printer> GetAvailablePrinters();

// Test seam: every later job and listing of the process goes through `spooler` (not owned; it
// must outlive its use). nullptr restores the system's spooler.
void SetSpooler(printer::Spooler* spooler);

// Installs a spooler for the lifetime of the object, restoring the system's afterwards.
// (The Ghostscript runner has its own seam: ghostscript::ScopedRunner.)
class ScopedSpooler {
 public:
  explicit ScopedSpooler(printer::Spooler& spooler) { SetSpooler(&spooler); }
  ~ScopedSpooler() { SetSpooler(nullptr); }
  ScopedSpooler(const ScopedSpooler&) = delete;
  ScopedSpooler& operator=(const ScopedSpooler&) = delete;
};

}  // namespace wxprint
