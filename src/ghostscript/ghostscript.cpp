// Document printing: the Windows command, the run of Ghostscript and the logging of its failures.
#include "ghostscript/ghostscript.h"

#include <fmt/format.h>

#include <utility>

#include "ghostscript/platform.h"
#include "logging/logger.h"

namespace ghostscript {
namespace {

// The folder of the Windows console program; no setting changes it.
constexpr std::string_view gsDir = "C:\\Program Files\\gs\\gs9.20\\bin";
constexpr std::string_view gsExecutable = "gswin32c.exe";

// The command as one log line: "[a b c]".
std::string bracketed(const std::vector<std::string>& argv) {
  return fmt::format("[{}]", fmt::join(argv, " "));
}

void logFailure(std::string_view error, std::string_view output) {
  logging::Printf("Error printing regular (non-raw) document: {}", error);
  // The logger ends every entry with a line feed of its own.
  if (output.ends_with('\n')) output.remove_suffix(1);
  logging::Println(output);
}

}  // namespace

std::vector<std::string> buildPrintArgs(std::string_view printer, std::string_view file) {
  // The command is for Windows wherever it is built, so the folder is joined by Windows rules.
  return {
      fmt::format("{}\\{}", gsDir, gsExecutable),
      "-dPrinted",
      "-dNoCancel=true",
      "-sDEVICE=mswinpr2",
      "-dBATCH",
      "-dNOPAUSE",
      "-dSAFER",
      "-q",
      "-dNumCopies=1",
      fmt::format("-sOutputFile=%printer%{}", printer),
      std::string(file),
  };
}

void Print(std::string_view printer, std::string_view file, const RawSender& send_raw,
           const Runner& runner, const DocumentLimits& limits) {
  auto job = newDocumentJob(printer, file, limits);
  if (!job) {
    logFailure(job.error(), "");
    return;
  }
  const RunRequest& request = (*job)->Request();
  logging::Println(bracketed(request.argv));
  DataSink on_data = [&job](std::string_view data) { return (*job)->OnData(data); };
  auto result = runner ? runner(request, on_data) : RunProcess(request, on_data);
  if (!result) {
    logFailure(result.error(), "");
    return;
  }
  if (result->timed_out) {
    logFailure(fmt::format("Ghostscript ran longer than {} s and was stopped",
                           limits.time_limit.count() / 1000.0),
               result->output);
    return;
  }
  if (result->stopped || !(*job)->StopReason().empty()) {
    logFailure(fmt::format("document refused: {}", (*job)->StopReason()), result->output);
    return;
  }
  if (result->exit_status != 0) {
    logFailure(fmt::format("exit status {}", result->exit_status), result->output);
    return;
  }
  if (auto done = (*job)->Finish(send_raw); !done) logFailure(done.error(), result->output);
}

}  // namespace ghostscript
