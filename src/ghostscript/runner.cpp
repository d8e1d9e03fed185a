// Running a program with an argument vector and one pipe for its output, never through a shell.
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <Poco/StringTokenizer.h>
#include <fmt/format.h>

#include <optional>

#include "ghostscript/ghostscript.h"

namespace ghostscript {
namespace {

// Finds a bare program name in the PATH. Relative PATH entries are skipped, so a program
// lying in whatever folder the server runs from is never picked up by accident.
std::expected<std::string, std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos || program.find('\\') != std::string::npos) {
    // Checked here because a failed start is otherwise only seen as the child's exit status.
    try {
      if (Poco::File(program).exists()) return program;
    } catch (const Poco::Exception&) {
    }
    return std::unexpected(fmt::format("exec: \"{}\": no such file or directory", program));
  }
  std::string path_list = Poco::Environment::get("PATH", "");
  Poco::StringTokenizer dirs(path_list, std::string(1, Poco::Path::pathSeparator()),
                             Poco::StringTokenizer::TOK_IGNORE_EMPTY);
  for (const auto& dir : dirs) {
    Poco::Path candidate(dir);
    if (!candidate.isAbsolute()) continue;
    candidate.makeDirectory();
    candidate.setFileName(program);
    try {
      Poco::File file(candidate);
      if (file.exists() && file.isFile() && file.canExecute()) return candidate.toString();
    } catch (const Poco::Exception&) {
      // An unreadable PATH entry is no match; keep looking.
    }
  }
  return std::unexpected(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

}  // namespace

std::expected<RunResult, std::string> RunProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("exec: no command"));
  auto program = lookPath(argv[0]);
  if (!program) return std::unexpected(program.error());

  Poco::Process::Args args(argv.begin() + 1, argv.end());
  Poco::Pipe input;
  Poco::Pipe output;  // standard output and standard error both write here
  std::optional<Poco::ProcessHandle> handle;
  try {
    handle.emplace(Poco::Process::launch(*program, args, &input, &output, &output));
  } catch (const Poco::Exception& e) {
    return std::unexpected(fmt::format("fork/exec {}: {}", *program, e.displayText()));
  }
  // The program gets an empty standard input: nothing may wait for a keyboard.
  input.close();

  RunResult result;
  std::string read_error;
  try {
    char buffer[8192];
    int n;
    while ((n = output.readBytes(buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  } catch (const Poco::Exception& e) {
    read_error = e.displayText();
  }
  output.close();
  try {
    result.exit_status = handle->wait();
  } catch (const Poco::Exception& e) {
    return std::unexpected(fmt::format("wait {}: {}", *program, e.displayText()));
  }
  if (!read_error.empty() && result.exit_status == 0) {
    return std::unexpected(fmt::format("reading output of {}: {}", *program, read_error));
  }
  return result;
}

}  // namespace ghostscript
