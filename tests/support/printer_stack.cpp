// Runs the private test printer stack (scripts/printer-stack) for a test and reads the jobs that
// reached its sink.
#include "support/printer_stack.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Each action on the stack becomes one blocking call of the script through run(), with the stack's
// folder as the key that ties the calls together. What the stack does is then observed from
// outside: finished jobs as numbered files in the sink folder, unfinished ones by asking the
// scheduler over IPP, and the scheduler's life through its pid file and /proc. The constructor has
// to learn the server address from the script's output before anything else can work, and it
// changes CUPS_SERVER for the whole process until the destructor puts the old value back.
extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

// A variable that is set but empty counts as unset, so the fallback is used.
fs::path fromEnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? fs::path(value) : fs::path(fallback);
}

fs::path script() {
  return fromEnvOr("PRINTSERVER_SOURCE_DIR", PRINTER_STACK_SOURCE_DIR) / "scripts" /
         "printer-stack";
}

fs::path sinkProgram() {
  return fromEnvOr("PRINTSERVER_BUILD_DIR", PRINTER_STACK_BUILD_DIR) / "tools" / "print_sink";
}

// Job 7 becomes job-000007.bin. Numbers past six digits just get longer, and even a 20-digit
// number fits the buffer.
fs::path jobPath(const fs::path& dir, std::size_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "job-%06zu.bin", number);
  return dir / name;
}

}  // namespace

PrinterStack::PrinterStack(const std::vector<std::string>& printers) : printers_(printers) {
  std::string pattern = (fs::temp_directory_path() / "printer-stack-test.XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so afterwards the pattern holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = pattern;
  sinkDir_ = dir_ / "sink";

  // The stack stops and its folder goes when this process ends, even without destructors.
  std::vector<std::string> args = {"start",
                                   "--dir",
                                   dir_.string(),
                                   "--sink",
                                   sinkProgram().string(),
                                   "--owner",
                                   std::to_string(getpid()),
                                   "--remove-at-stop"};
  args.insert(args.end(), printers.begin(), printers.end());
  std::string output;
  try {
    output = run(args);
  } catch (...) {
    // A throwing constructor gets no destructor call, so the folder has to be removed here.
    fs::remove_all(dir_);
    throw;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view prefix = "export CUPS_SERVER=";
    if (line.starts_with(prefix)) server_ = line.substr(prefix.size());
  }
  if (server_.empty()) throw std::runtime_error("printer-stack gave no server: " + output);

  // The value is copied before setenv, which may invalidate the pointer from getenv. The flag
  // keeps a variable that was set but empty apart from one that was not set at all.
  if (const char* old = std::getenv("CUPS_SERVER")) {
    hadServer_ = true;
    oldServer_ = old;
  }
  setenv("CUPS_SERVER", server_.c_str(), 1);
}

PrinterStack::~PrinterStack() {
  try {
    run({"stop", dir_.string()});
  } catch (const std::exception&) {
    // Nothing more to do: the watchdog stops what is left when the process ends.
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor; a folder
  // that is already gone is no error.
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (hadServer_) {
    setenv("CUPS_SERVER", oldServer_.c_str(), 1);
  } else {
    unsetenv("CUPS_SERVER");
  }
}

PrinterStack& PrinterStack::Shared(const std::vector<std::string>& printers) {
  static std::mutex mu;
  // If construction throws, the pointer stays empty and the next call tries again.
  static std::unique_ptr<PrinterStack> shared;
  std::lock_guard lock(mu);
  if (!shared) shared = std::make_unique<PrinterStack>(printers);
  // Order matters too: the same names in another order are refused.
  if (shared->Printers() != printers)
    throw std::logic_error("PrinterStack::Shared called with different printers");
  return *shared;
}

void PrinterStack::SetPrinterFlags(const std::string& flags) const {
  // Replaced whole, so the sink never reads half a file.
  fs::path file = dir_ / "sink.status";
  fs::path partial = dir_ / "sink.status.tmp";
  {
    std::ofstream out(partial);
    out << flags << "\n";
    if (!out) throw std::runtime_error("cannot write " + partial.string());
  }
  // The stream was closed at the end of the inner scope, so its buffer is flushed before the
  // rename. Both names lie in one folder, which lets the rename replace the old file in one step.
  fs::rename(partial, file);
}

void PrinterStack::DisablePrinter(const std::string& printer, const std::string& reason) const {
  run({"disable", dir_.string(), printer, reason});
}

void PrinterStack::EnablePrinter(const std::string& printer) const {
  run({"enable", dir_.string(), printer});
}

// Counts up from 1 to the first missing file, so it relies on numbering without gaps: with files
// 1, 2 and 4 the result is 2.
std::size_t PrinterStack::JobCount() const {
  std::size_t count = 0;
  while (fs::exists(jobPath(sinkDir_, count + 1))) ++count;
  return count;
}

std::string PrinterStack::Job(std::size_t number) const {
  std::ifstream in(jobPath(sinkDir_, number), std::ios::binary);
  if (!in) throw std::out_of_range("no job " + std::to_string(number) + " in the sink");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> PrinterStack::WaitForJobs(std::size_t since, std::size_t count,
                                                   std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  std::size_t have = JobCount();
  while (have < since + count && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    have = JobCount();
  }
  std::vector<std::string> jobs;
  // With since = 3 and count = 2 the wait ends at five jobs; if six are there by then, jobs 4, 5
  // and 6 are returned.
  for (std::size_t n = since + 1; n <= have; ++n) jobs.push_back(Job(n));
  return jobs;
}

bool PrinterStack::WaitUntilIdle(std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    cups_job_t* jobs = nullptr;
    http_t* http = httpConnect2(server_.substr(0, server_.rfind(':')).c_str(),
                                std::stoi(server_.substr(server_.rfind(':') + 1)), nullptr, AF_INET,
                                HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    // -1 stands for "unknown". A failed connection or query must not pass for an empty queue, so
    // it is retried until the deadline.
    int active = -1;
    if (http != nullptr) {
      active = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
      // A count of 0 can also come from a failed request; only the last IPP status tells the two
      // apart.
      if (active == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) active = -1;
      cupsFreeJobs(active > 0 ? active : 0, jobs);
      httpClose(http);
    }
    if (active == 0) return true;
    // Checked after the query, so even a zero timeout asks once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

void PrinterStack::StopScheduler() { run({"stop-scheduler", dir_.string()}); }

void PrinterStack::StartScheduler() { run({"start-scheduler", dir_.string()}); }

void PrinterStack::KillScheduler() {
  fs::path pidFile = dir_ / "cupsd.pid";
  std::ifstream in(pidFile);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) throw std::runtime_error("the scheduler does not run");
  in.close();
  ::kill(pid, SIGKILL);
  // Gone, or a zombie its (foreign) parent has not reaped yet: either way it serves nothing.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ") " is searched for. In "123 (cupsd) Z 1" the state letter Z comes two characters
    // after that match.
    size_t close = text.rfind(") ");
    if (!stat || close == std::string::npos || text[close + 2] == 'Z' || text[close + 2] == 'X')
      break;
    if (Clock::now() >= deadline) throw std::runtime_error("the scheduler outlived SIGKILL");
    std::this_thread::sleep_for(kPoll);
  }
  // With the file gone, a second kill before a restart throws instead of signalling a pid that the
  // system may have reused.
  fs::remove(pidFile);
}

// Runs the script with `args` (no shell in between); returns its standard output, or throws
// with its output and error text when it fails.
std::string PrinterStack::run(const std::vector<std::string>& args) const {
  std::string program = script().string();
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `all`, which must not change until the spawn is done.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 for
  // descriptors 1 and 2 do not inherit the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the data.
  close(out[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot run " + program + ": " + std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  // Reads to the end before waiting for the child, which would otherwise block once the pipe is
  // full. The end comes only when every process holding the write end has closed it, including any
  // the script leaves running.
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too, since WIFEXITED is then false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("printer-stack " + args.front() + " failed: " + output);
  return output;
}

}  // namespace testsupport
