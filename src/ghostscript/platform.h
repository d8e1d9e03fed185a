// The platform half of document printing: which command runs and what happens to its result.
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
  // The command to run: the program first, then its arguments.
  virtual const std::vector<std::string>& Command() const = 0;
  // Called once the program has ended with status 0; the error text says why its result
  // could not be printed.
  virtual std::expected<void, std::string> Finish(const RawSender& send_raw) = 0;
};

// Prepares the run that prints `file` on `printer`; the error says why it cannot be prepared.
std::expected<std::unique_ptr<DocumentJob>, std::string> newDocumentJob(std::string_view printer,
                                                                        std::string_view file);

}  // namespace ghostscript
