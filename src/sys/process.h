// Running another program: an argument vector (never a shell), bounded in time, its output
// captured or streamed, holding none of the server's descriptors, ending with the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

struct ProgramRun {
  // The program first, then its arguments, each passed unchanged. A program without a folder
  // in its name is looked up in the absolute entries of PATH (never the working folder).
  std::vector<std::string> argv;
  // When not empty, this file is opened for reading and given to the program as its
  // descriptor 3, so the program can read it after the caller has removed its name.
  std::string input_file;
  // With input_file: its name is removed as soon as it is open, so nothing of it stays on disk
  // whatever happens to the server while the program runs.
  bool remove_input_file = false;
  // true: standard output and standard error are captured together in ProgramResult::output.
  // false: standard output goes to the data sink as it arrives, standard error is captured.
  bool merge_output = true;
  // true: no output is read; both streams go to the null device.
  bool discard_output = false;
  // After this long the program is killed (zero: no limit).
  std::chrono::milliseconds time_limit{0};
  // When not empty: the program's temporary folder. TMPDIR, TEMP and TMP in its environment
  // name this folder (the rest of the environment is the server's). The caller makes and
  // removes it.
  std::filesystem::path temp_folder;
  // The most memory the program may take, in bytes (zero: no limit): on Linux its address
  // space (RLIMIT_AS), on Windows its committed memory (a job object's process memory limit).
  // An allocation beyond it fails inside the program, which then ends.
  std::size_t max_memory = 0;
  // Captured text beyond this many bytes is dropped (the program still runs).
  std::size_t max_captured = 1 << 20;
  // The program is killed when the server process ends (on Linux, also when the thread that
  // started it ends, so the caller waits for it on the same thread). A browser must outlive
  // the server: false.
  bool end_with_server = true;
};

struct ProgramResult {
  int exit_status = 0;     // the exit status, or 128 + the signal that killed it
  bool timed_out = false;  // killed because the time limit passed
  bool stopped = false;    // killed because the data sink asked to stop
  std::string output;      // what was captured (see ProgramRun::merge_output)
};

// Receives the program's standard output in pieces; returning false kills the program.
using DataSink = std::function<bool(std::string_view data)>;

// Runs the program and waits until it has ended. Its standard input is empty. The error text
// says why it could not be started ("exec: \"gs\": executable file not found in $PATH").
[[nodiscard]] std::expected<ProgramResult, std::string> RunProgram(const ProgramRun& run,
                                                                   const DataSink& on_data = {});

}  // namespace sys
