// Document printing: the Windows command, the run of Ghostscript and the logging of its failures.
#include "ghostscript/ghostscript.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "ghostscript/platform.h"
#include "logging/logger.h"
#include "util/quote.h"

namespace ghostscript {
namespace {

// The folder of the Windows console program; no setting changes it.
constexpr std::string_view gsDir = "C:\\Program Files\\gs\\gs9.20\\bin";
constexpr std::string_view gsExecutable = "gswin32c.exe";

// The command as one log line: "[a b c]". The printer's name comes from the request, so line
// breaks and control characters in any argument are escaped: no request forges a log line.
std::string bracketed(const std::vector<std::string>& argv) {
  std::vector<std::string> shown;
  shown.reserve(argv.size());
  for (const auto& arg : argv) shown.push_back(util::Escape(arg));
  return fmt::format("[{}]", fmt::join(shown, " "));
}

// Logs a failure with Ghostscript's messages and gives the caller the reason alone. The
// messages stay in the log: a document decides what Ghostscript prints (a file it managed to
// read, say), and the caller's reply may go to any web page.
std::unexpected<std::string> logFailure(std::string_view error, std::string_view output) {
  logging::Printf("Error printing regular (non-raw) document: {}", error);
  // The logger ends every entry with a line feed of its own.
  if (output.ends_with('\n')) output.remove_suffix(1);
  // Nothing printed (Ghostscript not started, a run refused before it): no empty entry.
  if (!output.empty()) logging::Println(output);
  return std::unexpected(std::string(error));
}

double seconds(std::chrono::nanoseconds span) {
  return std::chrono::duration<double>(span).count();
}

// How one document runs: for a print or a preview, and within how long.
struct RunKind {
  RunSlots::Use use;
  std::chrono::milliseconds time_limit;
};

// Why a run that reached its time limit was stopped.
std::string timeLimitReason(const RunKind& kind, bool waited) {
  const double limit = seconds(kind.time_limit);
  if (!waited) return fmt::format("Ghostscript ran longer than {} s and was stopped", limit);
  return fmt::format(
      "Ghostscript was stopped at the {} s time limit, part of which it waited for a free run",
      limit);
}

// The job's run with the limits of this document: what is left of its time after the wait
// for a slot (at least a moment: zero would mean no limit), and its memory.
RunRequest boundedRequest(const DocumentJob& job, const DocumentLimits& limits,
                          std::optional<RunSlots::Clock::time_point> deadline) {
  RunRequest request = job.Request();
  request.time_limit = std::chrono::milliseconds(0);
  if (deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - RunSlots::Clock::now());
    request.time_limit = std::max(left, std::chrono::milliseconds(1));
  }
  request.max_memory = limits.max_memory;
  return request;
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

namespace {

// Why a document found no run slot.
std::string noSlotReason(const RunSlots& slots, const RunKind& kind) {
  if (kind.use == RunSlots::Use::kPrint) {
    return fmt::format("{} documents are being printed already; waited {} s", slots.Capacity(),
                       seconds(kind.time_limit));
  }
  if (slots.Capacity() < 2) {
    return "no preview of documents here: the one Ghostscript run at a time is kept for prints";
  }
  return fmt::format(
      "{} of {} Ghostscript runs are busy and the last is kept for prints; waited {} s",
      slots.Capacity() - 1, slots.Capacity(), seconds(kind.time_limit));
}

// Runs the job `make` prepares within the limits and a run slot, then hands its result to
// `send_raw`.
template <typename Make>
std::expected<void, std::string> runDocument(Make make, const RawSender& send_raw,
                                             const Runner& runner, const DocumentLimits& limits,
                                             RunSlots* slots, const RunKind& kind) {
  // The time limit counts from here, so a document waiting for a free run uses it up too.
  std::optional<RunSlots::Clock::time_point> deadline;
  if (kind.time_limit.count() > 0) deadline = RunSlots::Clock::now() + kind.time_limit;
  RunSlots& shared = slots != nullptr ? *slots : SystemRunSlots();
  // Held until this function returns, whichever way: the next document may run then.
  std::optional<RunSlots::Slot> slot =
      shared.Acquire(deadline.value_or(RunSlots::Clock::time_point::max()), kind.use);
  if (!slot) return logFailure(noSlotReason(shared, kind), "");
  auto job = make();
  if (!job) return logFailure(job.error(), "");
  const RunRequest request = boundedRequest(**job, limits, deadline);
  logging::Println(bracketed(request.argv));
  DataSink on_data = [&job](std::string_view data) { return (*job)->OnData(data); };
  auto result = runner ? runner(request, on_data) : RunProcess(request, on_data);
  if (!result) return logFailure(result.error(), "");
  if (result->timed_out) return logFailure(timeLimitReason(kind, slot->Waited()), result->output);
  if (result->stopped || !(*job)->StopReason().empty()) {
    return logFailure(fmt::format("document refused: {}", (*job)->StopReason()), result->output);
  }
  if (result->exit_status != 0) {
    return logFailure(fmt::format("exit status {}", result->exit_status), result->output);
  }
  if (auto done = (*job)->Finish(send_raw); !done) return logFailure(done.error(), result->output);
  return {};
}

}  // namespace

std::expected<void, std::string> Print(std::string_view printer, std::string_view file,
                                       const RawSender& send_raw, const Runner& runner,
                                       const DocumentLimits& limits, RunSlots* slots,
                                       const PageFit& fit) {
  return runDocument([&] { return newDocumentJob(printer, file, limits, fit); }, send_raw, runner,
                     limits, slots, RunKind{RunSlots::Use::kPrint, limits.time_limit});
}

std::expected<std::string, std::string> Render(std::string_view file, const Runner& runner,
                                               const DocumentLimits& limits, RunSlots* slots,
                                               const PageFit& fit) {
  std::string labels;
  auto rendered = runDocument([&] { return newRenderJob(file, limits, fit); },
                              [&labels](std::string_view zpl) { labels = zpl; }, runner, limits,
                              slots, RunKind{RunSlots::Use::kPreview, limits.preview_time_limit});
  if (!rendered) return std::unexpected(rendered.error());
  return labels;
}

}  // namespace ghostscript
