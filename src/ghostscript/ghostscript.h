// Document printing: PDF and PostScript files rendered to a printer by the Ghostscript program.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ghostscript/run_slots.h"

namespace ghostscript {

// The Windows command that prints `file` on the Windows printer `printer` through Ghostscript's
// printer device: the executable's path first, then its ten arguments. Pure; usable everywhere.
std::vector<std::string> buildPrintArgs(std::string_view printer, std::string_view file);

// Hands raw printer data to the named printer's spooler. Used where Ghostscript cannot reach
// the printer itself (every system but Windows): the rendered pages come back as ZPL labels.
using RawSender = std::function<void(std::string_view data)>;

// How far one document may go. Documents come from anyone who can post a form, so a page
// larger than any label, a flood of pages or an endless program is refused, and a refused
// document prints nothing.
struct DocumentLimits {
  // The largest page side in dots: 16 inches at 203 dpi (a label is at most 8.5 inches wide).
  int max_page_dots = 16 * 203;
  // Pages of one document.
  int max_pages = 100;
  // The ZPL of one document's labels.
  std::size_t max_labels_bytes = 16 << 20;
  // How long one document may take, counted from when it asked to run: waiting for a free
  // run (RunSlots) and Ghostscript's own run together. Zero: no limit.
  std::chrono::milliseconds time_limit{60000};
  // The same for a preview (Render), shorter: any site may post one, and a person looking at a
  // label waits no minute for it. Zero: no limit.
  std::chrono::milliseconds preview_time_limit{15000};
  // The address space one Ghostscript run may take. Ghostscript 10 needs about 56 MiB to
  // render a 4 x 6 inch label or a letter page at 203 dpi (text, pictures, transparency: it
  // renders in bands); the rest is room for large embedded fonts and pictures. A hostile
  // document that allocates without end fails at the limit instead of taking the machine.
  std::size_t max_memory = std::size_t{512} << 20;
};

// A label that every page of a document is scaled to fit, keeping its proportions, in inches;
// 0 x 0 (the default): each page prints at its own size from the label's top-left corner.
// Where pages become labels (every system but Windows) a page is rendered straight at the
// label's size, so text stays as sharp as the printer's dots allow; Ghostscript turns a page a
// quarter when that fits it larger, and centres it. On Windows, where Ghostscript prints through
// the printer's driver, the command stays as it is and the driver's settings decide the page.
struct PageFit {
  double width_inches = 0;
  double height_inches = 0;
  bool Active() const { return width_inches != 0 || height_inches != 0; }
};

// One run of a program as document printing needs it.
struct RunRequest {
  // The program first, then its arguments, each passed unchanged (no shell).
  std::vector<std::string> argv;
  // When set: opened before the program starts and given to it as its descriptor 3; the file's
  // name is removed once it is open, so nothing of the document stays on disk whatever happens
  // to the server while the program runs.
  std::string input_file;
  // true: standard output is data for the sink, standard error the captured messages.
  // false: both are captured together.
  bool data_on_stdout = false;
  std::chrono::milliseconds time_limit{0};  // zero: none
  std::size_t max_memory = 0;               // bytes of address space; zero: none
};

// What a finished program left behind.
struct RunResult {
  int exit_status = 0;
  std::string output;      // captured messages
  bool timed_out = false;  // stopped at the time limit
  bool stopped = false;    // stopped because the data sink refused more
};

// Receives a program's data output as it arrives; false stops the program.
using DataSink = std::function<bool(std::string_view data)>;

// Runs a program and waits for it to end; the error is the reason it could not be started.
using Runner =
    std::function<std::expected<RunResult, std::string>(const RunRequest&, const DataSink&)>;

// The real runner: a child process that holds none of the server's descriptors and ends with
// the server, in a new, empty, owner-only temporary folder of its own (TMPDIR, TEMP and TMP
// name it) that is removed when the run ends, however it ends. A program name without a
// folder is looked up in the PATH.
[[nodiscard]] std::expected<RunResult, std::string> RunProcess(const RunRequest& request,
                                                               const DataSink& on_data = {});
// RunProcess with both output streams captured and no limit.
[[nodiscard]] std::expected<RunResult, std::string> RunProcess(
    const std::vector<std::string>& argv);

// Prints the document in `file` on `printer` and waits until Ghostscript has finished, using
// `runner` (empty: RunProcess). A run needs one of `slots` (nullptr: SystemRunSlots()); when
// all are taken the document waits, within its time limit. On Windows Ghostscript prints by
// itself; elsewhere every page is rendered to one ZPL graphic label as it arrives and all
// labels of the document are given to `send_raw` at once, as one job. Every failure is logged
// with Ghostscript's own messages; the error repeats the logged reason (the exit status, the
// time limit, why the document was refused) but never those messages, which a document can
// fill with whatever it read, for callers that report it further. `fit`: see PageFit; a label
// of no size or larger than a page may be is refused.
[[nodiscard]] std::expected<void, std::string> Print(
    std::string_view printer, std::string_view file, const RawSender& send_raw,
    const Runner& runner = {}, const DocumentLimits& limits = {}, RunSlots* slots = nullptr,
    const PageFit& fit = {});

// Renders the document in `file` as Print does where pages become labels, and gives the ZPL
// labels (one per page) instead of printing them: for previews. A preview runs within
// limits.preview_time_limit and takes a run slot only while another stays free for prints
// (RunSlots::Use::kPreview); with a single slot it is refused at once. Fails on Windows, where
// Ghostscript prints through the printer's driver.
[[nodiscard]] std::expected<std::string, std::string> Render(std::string_view file,
                                                             const Runner& runner = {},
                                                             const DocumentLimits& limits = {},
                                                             RunSlots* slots = nullptr,
                                                             const PageFit& fit = {});

}  // namespace ghostscript
