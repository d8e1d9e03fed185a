// Runs the private test printer stack (scripts/printer-stack) for a test and reads the jobs that
// reached its sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A private CUPS scheduler with one raw queue per printer name, all feeding one sink that stores
// each job's bytes as $sink/job-000001.bin, job-000002.bin, ... (numbered in the order the jobs
// finish; a file appears only once its job is complete).
//
// Construction starts the stack (a second or so) and sets CUPS_SERVER in this process's
// environment, so the CUPS spooler talks to it. Create it before the first CUPS call of the
// process: CUPS reads CUPS_SERVER once per thread. Throws std::runtime_error, with the script's
// output, when the stack cannot start. The destructor stops it and removes its folder; the stack
// also stops by itself when the process ends without running destructors.
//
// The script is found through $PRINTSERVER_SOURCE_DIR and the sink program through
// $PRINTSERVER_BUILD_DIR (both set by CTest), else through the folders this was built from.
class PrinterStack {
 public:
  explicit PrinterStack(const std::vector<std::string>& printers);
  ~PrinterStack();
  PrinterStack(const PrinterStack&) = delete;
  PrinterStack& operator=(const PrinterStack&) = delete;

  // One stack for the whole test binary, started by the first call and stopped at exit. Every
  // call must name the same printers (std::logic_error otherwise).
  static PrinterStack& Shared(const std::vector<std::string>& printers);

  // "127.0.0.1:PORT", the value of CUPS_SERVER.
  const std::string& Server() const { return server_; }
  const std::filesystem::path& SinkDir() const { return sinkDir_; }
  const std::vector<std::string>& Printers() const { return printers_; }

  // The number of complete jobs in the sink so far.
  std::size_t JobCount() const;
  // The bytes of job `number` (1-based); throws std::out_of_range when there is no such job.
  std::string Job(std::size_t number) const;

  // Waits until the sink holds `count` jobs more than `since` (a JobCount() taken before
  // printing), or the time is up. Returns the jobs numbered since+1 onwards that are there then,
  // in order: fewer than `count` on a timeout, more when more arrived.
  std::vector<std::string> WaitForJobs(
      std::size_t since, std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits until the scheduler holds no unfinished job (every job was sent or given up); false
  // when that does not happen in time. Use it to be sure no further job is on its way.
  bool WaitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Sets the flags the sink answers a host status query (~HS) with, as words: any of
  // "paper_out", "paused", "head_open", "ribbon_out", "buffer_full", "formats=N",
  // "remaining=N"; "" is a ready printer. Takes effect at the next query.
  void SetPrinterFlags(const std::string& flags) const;

  // Stops the queue `printer` in the scheduler (its jobs wait) with `reason` as the state
  // message / resumes it.
  void DisablePrinter(const std::string& printer, const std::string& reason) const;
  void EnablePrinter(const std::string& printer) const;

  // Stops / starts only the scheduler (same port, same queues); the sink keeps running.
  void StopScheduler();
  void StartScheduler();
  // Kills the scheduler outright (SIGKILL, as a crash or the OOM killer would) and waits until
  // it is gone; its spool stays as it was. StartScheduler brings it back.
  void KillScheduler();
  // The scheduler's spool folder (control and document files of the jobs it holds).
  std::filesystem::path SpoolDir() const { return dir_ / "spool"; }

 private:
  std::string run(const std::vector<std::string>& args) const;

  std::vector<std::string> printers_;
  std::filesystem::path dir_;
  std::filesystem::path sinkDir_;
  std::string server_;
  std::string oldServer_;
  bool hadServer_ = false;
};

}  // namespace testsupport
