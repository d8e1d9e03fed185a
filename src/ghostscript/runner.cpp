// The real runner of document printing: a child process through the shared process helper, in
// a temporary folder of its own.
#include <filesystem>
#include <system_error>

#include "ghostscript/ghostscript.h"
#include "logging/logger.h"
#include "sys/process.h"
#include "sys/temp_file.h"

namespace ghostscript {
namespace {

// Removes a run's folder with whatever the run left in it, however the run ended.
class RunFolder {
 public:
  explicit RunFolder(std::filesystem::path path) : path_(std::move(path)) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error) logging::Printf("remove {}: {}", path_.string(), error.message());
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::expected<RunResult, std::string> RunProcess(const RunRequest& request,
                                                 const DataSink& on_data) {
  // Ghostscript's safe mode still lets a document read, write, list and delete the files of
  // its temporary folder (and of every folder below it). So each run gets a new, empty folder
  // of its own, beside the server's private folder rather than above it: no run sees another
  // run's files, a spilled upload or a document waiting to print.
  auto folder = sys::CreatePrivateFolder("gs-run-");
  if (!folder) return std::unexpected(folder.error());
  RunFolder run_folder(std::move(*folder));

  sys::ProgramRun run;
  run.argv = request.argv;
  run.input_file = request.input_file;
  run.remove_input_file = !request.input_file.empty();
  run.merge_output = !request.data_on_stdout;
  run.time_limit = request.time_limit;
  run.temp_folder = run_folder.Path();
  run.max_memory = request.max_memory;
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
