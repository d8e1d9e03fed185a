// The real runner of document printing: a child process through the shared process helper.
#include "ghostscript/ghostscript.h"
#include "sys/process.h"

namespace ghostscript {

std::expected<RunResult, std::string> RunProcess(const RunRequest& request,
                                                 const DataSink& on_data) {
  sys::ProgramRun run;
  run.argv = request.argv;
  run.input_file = request.input_file;
  run.remove_input_file = !request.input_file.empty();
  run.merge_output = !request.data_on_stdout;
  run.time_limit = request.time_limit;
  // Ghostscript's messages for a broken document are a few lines; a hostile one could print
  // without end, and only the start is worth a log line.
  run.max_captured = 64 << 10;
  auto ran = sys::RunProgram(run, on_data);
  if (!ran) return std::unexpected(ran.error());
  return RunResult{ran->exit_status, std::move(ran->output), ran->timed_out, ran->stopped};
}

std::expected<RunResult, std::string> RunProcess(const std::vector<std::string>& argv) {
  RunRequest request;
  request.argv = argv;
  return RunProcess(request);
}

}  // namespace ghostscript
