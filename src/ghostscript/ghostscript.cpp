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

// Logs a failure as it always was and gives the caller the same reason, with the first line of
// Ghostscript's messages (the whole text stays in the log).
std::unexpected<std::string> logFailure(std::string_view error, std::string_view output) {
  logging::Printf("Error printing regular (non-raw) document: {}", error);
  // The logger ends every entry with a line feed of its own.
  if (output.ends_with('\n')) output.remove_suffix(1);
  logging::Println(output);
  std::string_view first = output.substr(0, output.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = first.substr(0, 300);
  if (first.empty()) return std::unexpected(std::string(error));
  return std::unexpected(fmt::format("{}: {}", error, first));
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

std::expected<void, std::string> Print(std::string_view printer, std::string_view file,
                                       const RawSender& send_raw, const Runner& runner,
                                       const DocumentLimits& limits) {
  auto job = newDocumentJob(printer, file, limits);
  if (!job) return logFailure(job.error(), "");
  const RunRequest& request = (*job)->Request();
  logging::Println(bracketed(request.argv));
  DataSink on_data = [&job](std::string_view data) { return (*job)->OnData(data); };
  auto result = runner ? runner(request, on_data) : RunProcess(request, on_data);
  if (!result) return logFailure(result.error(), "");
  if (result->timed_out) {
    return logFailure(fmt::format("Ghostscript ran longer than {} s and was stopped",
                                  limits.time_limit.count() / 1000.0),
                      result->output);
  }
  if (result->stopped || !(*job)->StopReason().empty()) {
    return logFailure(fmt::format("document refused: {}", (*job)->StopReason()), result->output);
  }
  if (result->exit_status != 0) {
    return logFailure(fmt::format("exit status {}", result->exit_status), result->output);
  }
  if (auto done = (*job)->Finish(send_raw); !done) return logFailure(done.error(), result->output);
  return {};
}

}  // namespace ghostscript
