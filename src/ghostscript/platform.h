// The platform half of document printing: which command runs and what happens to its output.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ghostscript/ghostscript.h"

namespace ghostscript {

// One document's run of Ghostscript, prepared for this platform.
class DocumentJob {
 public:
  virtual ~DocumentJob() = default;
  // The run: the command (program first) and how its output is taken.
  virtual const RunRequest& Request() const = 0;
  // Takes a piece of the program's data output; false stops the program (StopReason says why).
  virtual bool OnData(std::string_view data) = 0;
  virtual const std::string& StopReason() const = 0;
  // Called once the program has ended with status 0; the error text says why its result
  // could not be printed.
  [[nodiscard]] virtual std::expected<void, std::string> Finish(const RawSender& send_raw) = 0;
};

// Prepares the run that prints `file` on `printer`, its pages fitted to `fit` where this
// platform does that; the error says why it cannot be prepared.
[[nodiscard]] std::expected<std::unique_ptr<DocumentJob>, std::string> newDocumentJob(
    std::string_view printer, std::string_view file, const DocumentLimits& limits,
    const PageFit& fit);

// Prepares a run that renders `file`'s pages to ZPL graphic labels (one per page) for
// Finish's `send_raw`, printing nothing; the error says why this platform cannot (Windows,
// where Ghostscript prints through the printer's driver).
[[nodiscard]] std::expected<std::unique_ptr<DocumentJob>, std::string> newRenderJob(
    std::string_view file, const DocumentLimits& limits, const PageFit& fit);

}  // namespace ghostscript
