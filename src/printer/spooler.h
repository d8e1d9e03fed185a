// The spooler seam: the eight operations through which every raw job reaches a printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace printer {

// One failed step of a whole job.
struct StepFailure {
  std::string step;
  std::string message;
  bool operator==(const StepFailure&) const = default;
};

// A spooler failure, carrying the platform's own message text.
struct Error {
  std::string message;
  // For a whole job (Spooler::SubmitJob): the operation that failed, "Open", "StartDocument",
  // "StartPage", "Write", "EndPage", "EndDocument" or "Close". "Open" means the printer could
  // not be reached at all (an unknown name, no scheduler); nothing was spooled then.
  std::string step{};
  // For a whole job: the steps after `step` that failed as well, in order (a job runs every step
  // to Close whatever failed before).
  std::vector<StepFailure> later{};
};

// An opened printer. Exists only as the result of a successful Open; the holder calls Close
// exactly once and does not use the object afterwards.
class Printer {
 public:
  virtual ~Printer() = default;
  [[nodiscard]] virtual std::expected<void, Error> StartDocument(std::string_view doc_name,
                                                                 std::string_view datatype) = 0;
  [[nodiscard]] virtual std::expected<void, Error> StartPage() = 0;
  // Writes at least one byte; returns the count written (possibly short) or the error.
  [[nodiscard]] virtual std::expected<uint32_t, Error> Write(const uint8_t* data, size_t size) = 0;
  [[nodiscard]] virtual std::expected<void, Error> EndPage() = 0;
  [[nodiscard]] virtual std::expected<void, Error> EndDocument() = 0;
  [[nodiscard]] virtual std::expected<void, Error> Close() = 0;
  // The spooler's id of the last document started on this handle; 0 when the spooler gives
  // none or no document was started.
  virtual uint32_t JobId() const { return 0; }
};

// Writes all of `data` (at least one byte) on an opened printer whose document and page are
// started: after a short count the rest follows, from the first byte not taken. Stops at the
// first failed call with its error, and at a call that takes no byte (or claims more than it
// was given) with "the spooler took N of M bytes"; no byte is ever handed over twice.
[[nodiscard]] std::expected<void, Error> WriteAll(Printer& printer, std::string_view data);

// What the spooler knows about one installed printer's state.
struct PrinterStatus {
  enum class State { Idle, Printing, Stopped, Unknown };

  std::string name;
  State state = State::Unknown;
  bool accepting = true;             // new jobs are taken (not held back or rejected)
  int jobs = -1;                     // jobs waiting or printing; -1 when the spooler does not say
  std::vector<std::string> reasons;  // the spooler's state reasons ("media-empty", "paused"...)
  std::string message;               // the spooler's own text about the state, if any
  // Where the spooler sends the printer's data, as a URI ("socket://10.0.0.5:9100",
  // "usb://..."); empty when the spooler does not say.
  std::string device;

  bool operator==(const PrinterStatus&) const = default;
};

// "idle", "printing", "stopped" or "unknown".
std::string_view StateName(PrinterStatus::State state);

// One job the spooler was given: the printer's name and the job's id there.
struct JobRef {
  std::string printer;
  uint32_t id = 0;
  bool operator==(const JobRef&) const = default;
};

// What the spooler knows about one job.
struct JobStatus {
  enum class State {
    Waiting,    // pending or held: not yet printing
    Printing,   // being processed
    Stopped,    // the printer or the job is stopped; it may go on later
    Completed,  // printed (or, where the spooler forgets printed jobs, gone from the queue)
    Canceled,   // canceled by someone
    Aborted,    // the spooler gave up on it
  };

  JobRef job;
  State state = State::Waiting;
  std::vector<std::string> reasons;  // the spooler's reasons ("job-printing", "printer-stopped")
  std::string message;               // the printer's own message, if any

  bool operator==(const JobStatus&) const = default;
};

// The spooler: opens printers by name, lists the installed ones and reports their state.
class Spooler {
 public:
  virtual ~Spooler() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Printer>, Error> Open(
      std::string_view name) = 0;
  [[nodiscard]] virtual std::expected<std::vector<std::string>, Error> ReadNames() = 0;
  // The state of every installed printer, in the order of ReadNames.
  [[nodiscard]] virtual std::expected<std::vector<PrinterStatus>, Error> ReadStatus() = 0;

  // Sends `data` as one raw job named `doc_name` to printer `name`; returns the spooler's job
  // id (0 when the spooler gives none). An unknown printer fails with the spooler's message.
  // The default runs Open, StartDocument, StartPage, Write until every byte is taken, EndPage,
  // EndDocument and Close, every step even after a failed one (so the handle is always
  // closed), and reports the first failure with its step and the later ones in `later`; it
  // never sends a byte twice.
  [[nodiscard]] virtual std::expected<uint32_t, Error> SubmitJob(std::string_view name,
                                                                 std::string_view doc_name,
                                                                 std::string_view datatype,
                                                                 std::string_view data);

  // The state of each of `jobs`, in their order; a spooler that cannot tell fails. One call
  // for many jobs costs the spooler about as much as one for a single job.
  [[nodiscard]] virtual std::expected<std::vector<JobStatus>, Error> ReadJobs(
      const std::vector<JobRef>& jobs);
  // Cancels a job the spooler still holds; a job it no longer holds is not an error.
  [[nodiscard]] virtual std::expected<void, Error> CancelJob(const JobRef& job);
};

// The platform's spooler (CUPS on Linux, winspool on Windows); lives for the process.
Spooler& SystemSpooler();

}  // namespace printer
