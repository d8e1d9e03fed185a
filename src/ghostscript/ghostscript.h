// Document printing: PDF and PostScript files rendered to a printer by the Ghostscript program.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ghostscript {

// The Windows command that prints `file` on the Windows printer `printer` through Ghostscript's
// printer device: the executable's path first, then its ten arguments. Pure; usable everywhere.
std::vector<std::string> buildPrintArgs(std::string_view printer, std::string_view file);

// Hands raw printer data to the named printer's spooler. Used where Ghostscript cannot reach
// the printer itself (every system but Windows): the rendered pages come back as ZPL labels.
using RawSender = std::function<void(std::string_view data)>;

// Prints the document in `file` on `printer` and waits until Ghostscript has finished.
// On Windows Ghostscript prints by itself; elsewhere every page is rendered to one ZPL graphic
// label and all labels of the document are given to `send_raw` at once, as one job. Every
// failure is logged; nothing is reported to the caller.
void Print(std::string_view printer, std::string_view file, const RawSender& send_raw);

// What a finished program left behind.
struct RunResult {
  int exit_status = 0;
  std::string output;  // standard output and standard error, captured together
};

// Runs argv[0] with argv[1..] as its arguments (each passed unchanged, no shell), captures
// its output and waits for it to end. The error is the reason it could not be started.
using Runner =
    std::function<std::expected<RunResult, std::string>(const std::vector<std::string>& argv)>;

// The real runner: a child process with one pipe for both output streams. A program name
// without a directory is looked up in the PATH.
std::expected<RunResult, std::string> RunProcess(const std::vector<std::string>& argv);

// Test seam: replaces the runner used by Print for the whole process; an empty function
// restores RunProcess.
void SetRunner(Runner runner);

// Installs a runner for the lifetime of the object, restoring the real one afterwards.
class ScopedRunner {
 public:
  explicit ScopedRunner(Runner runner) { SetRunner(std::move(runner)); }
  ~ScopedRunner() { SetRunner(nullptr); }
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;
};

}  // namespace ghostscript
