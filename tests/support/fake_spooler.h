// A recording in-memory spooler for tests: remembers every call in order and fails on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "printer/spooler.h"

namespace fake {

// One call through the spooler seam, with the arguments it carried.
struct SpoolerCall {
  // "Open", "StartDocument", "StartPage", "Write", "EndPage", "EndDocument", "Close",
  // "ReadNames" or "ReadStatus"
  std::string op{};
  // The printer the call concerns (the name given to Open); empty for ReadNames and ReadStatus.
  std::string printer{};
  std::string doc_name{};  // StartDocument only
  std::string datatype{};  // StartDocument only
  std::string data{};      // Write only: the bytes handed over (offered, whether taken or not)

  bool operator==(const SpoolerCall&) const = default;
};

// One document as the fake received it: everything written between Open and Close of one handle.
struct SpooledJob {
  std::string printer{};
  std::string doc_name{};
  std::string datatype{};
  std::string data{};   // all bytes the writes of the handle took, concatenated
  bool closed = false;  // Close was called on the handle
  uint32_t job_id = 0;  // the id StartDocument gave (0: none)
};

// A spooler that knows a fixed set of printer names and records every call. Thread-safe: any
// number of tasks may print through it at once. Printers it hands out stay valid after the
// spooler itself is destroyed.
class FakeSpooler : public printer::Spooler {
 public:
  // The message Open gives for a name the fake does not know (the Windows spooler's text).
  static constexpr std::string_view kUnknownPrinterMessage = "The printer name is invalid.";

  explicit FakeSpooler(std::vector<std::string> names = {}) : state_(std::make_shared<State>()) {
    state_->names = std::move(names);
  }

  // Makes a printer name known (ReadNames lists names in the order they were added).
  void AddPrinter(std::string name) {
    std::lock_guard lock(state_->mutex);
    state_->names.push_back(std::move(name));
  }

  // What ReadStatus reports for printer `status.name` (a known name); a printer without one
  // is idle with no jobs.
  void SetStatus(printer::PrinterStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->statuses[status.name] = std::move(status);
  }

  // From now on every call of `op` (an op name as in SpoolerCall) fails with `message`.
  // A failing call is still recorded.
  void Fail(std::string op, std::string message) {
    std::lock_guard lock(state_->mutex);
    state_->failures[std::move(op)] = std::move(message);
  }

  // Started documents get the ids first, first + 1, ...; 0 makes the fake give none, like a
  // spooler without job ids. The default starts at 1.
  void NumberJobsFrom(uint32_t first) {
    std::lock_guard lock(state_->mutex);
    state_->next_id = first;
  }

  // From now on each Write takes at most `bytes` of what it is given (0: takes none) and
  // reports that count, as a spooler that accepts a document in parts does.
  void TakeAtMost(size_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->take_at_most = bytes;
  }

  // Lets `op` succeed again.
  void Succeed(const std::string& op) {
    std::lock_guard lock(state_->mutex);
    state_->failures.erase(op);
  }

  // Every call so far, in the order made.
  std::vector<SpoolerCall> Calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

  // Only the op names of Calls(), in order: handy for checking the order of a job.
  std::vector<std::string> Ops() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ops;
    for (const auto& call : state_->calls) ops.push_back(call.op);
    return ops;
  }

  // The documents opened so far (one per successful Open), in the order opened.
  std::vector<SpooledJob> Jobs() const {
    std::lock_guard lock(state_->mutex);
    return state_->jobs;
  }

  // What ReadJobs says of job `id` from now on (a job not set is waiting).
  void SetJobState(uint32_t id, printer::JobStatus::State state, std::string message = {}) {
    std::lock_guard lock(state_->mutex);
    state_->jobStates[id] = {state, std::move(message)};
  }
  // The jobs CancelJob was asked to cancel, in order.
  std::vector<printer::JobRef> Canceled() const {
    std::lock_guard lock(state_->mutex);
    return state_->canceled;
  }

  std::expected<std::vector<printer::JobStatus>, printer::Error> ReadJobs(
      const std::vector<printer::JobRef>& jobs) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({.op = "ReadJobs"});
    if (auto failure = state_->FailureOf("ReadJobs")) return std::unexpected(*failure);
    std::vector<printer::JobStatus> out;
    for (const auto& job : jobs) {
      printer::JobStatus status;
      status.job = job;
      if (auto it = state_->jobStates.find(job.id); it != state_->jobStates.end()) {
        status.state = it->second.first;
        status.message = it->second.second;
      }
      out.push_back(std::move(status));
    }
    return out;
  }

  std::expected<void, printer::Error> CancelJob(const printer::JobRef& job) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({.op = "CancelJob", .printer = job.printer});
    if (auto failure = state_->FailureOf("CancelJob")) return std::unexpected(*failure);
    state_->canceled.push_back(job);
    state_->jobStates[job.id] = {printer::JobStatus::State::Canceled, ""};
    return {};
  }

  // Forgets the recorded calls and jobs (names and failures stay).
  void ClearCalls() {
    std::lock_guard lock(state_->mutex);
    state_->calls.clear();
    state_->jobs.clear();
  }

  std::expected<std::unique_ptr<printer::Printer>, printer::Error> Open(
      std::string_view name) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({.op = "Open", .printer = std::string(name)});
    if (auto failure = state_->FailureOf("Open")) return std::unexpected(*failure);
    bool known = false;
    for (const auto& n : state_->names) known = known || n == name;
    if (!known) return std::unexpected(printer::Error{std::string(kUnknownPrinterMessage)});
    state_->jobs.push_back({.printer = std::string(name)});
    return std::make_unique<FakePrinter>(state_, std::string(name), state_->jobs.size() - 1);
  }

  std::expected<std::vector<std::string>, printer::Error> ReadNames() override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({.op = "ReadNames"});
    if (auto failure = state_->FailureOf("ReadNames")) return std::unexpected(*failure);
    return state_->names;
  }

  std::expected<std::vector<printer::PrinterStatus>, printer::Error> ReadStatus() override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({.op = "ReadStatus"});
    if (auto failure = state_->FailureOf("ReadStatus")) return std::unexpected(*failure);
    std::vector<printer::PrinterStatus> list;
    for (const auto& name : state_->names) {
      auto it = state_->statuses.find(name);
      if (it != state_->statuses.end()) {
        list.push_back(it->second);
      } else {
        printer::PrinterStatus idle;
        idle.name = name;
        idle.state = printer::PrinterStatus::State::Idle;
        idle.jobs = 0;
        list.push_back(std::move(idle));
      }
    }
    return list;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> names;
    std::map<std::string, std::string> failures;
    std::map<std::string, printer::PrinterStatus> statuses;
    std::map<uint32_t, std::pair<printer::JobStatus::State, std::string>> jobStates;
    std::vector<printer::JobRef> canceled;
    std::vector<SpoolerCall> calls;
    std::vector<SpooledJob> jobs;
    uint32_t next_id = 1;
    std::optional<size_t> take_at_most;  // a Write takes no more than this

    std::optional<printer::Error> FailureOf(const std::string& op) const {
      auto it = failures.find(op);
      if (it == failures.end()) return std::nullopt;
      return printer::Error{it->second};
    }
  };

  class FakePrinter : public printer::Printer {
   public:
    FakePrinter(std::shared_ptr<State> state, std::string name, size_t job)
        : state_(std::move(state)), name_(std::move(name)), job_(job) {}

    std::expected<void, printer::Error> StartDocument(std::string_view doc_name,
                                                      std::string_view datatype) override {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back({.op = "StartDocument",
                               .printer = name_,
                               .doc_name = std::string(doc_name),
                               .datatype = std::string(datatype)});
      if (auto failure = state_->FailureOf("StartDocument")) return std::unexpected(*failure);
      state_->jobs[job_].doc_name = doc_name;
      state_->jobs[job_].datatype = datatype;
      if (state_->next_id != 0) state_->jobs[job_].job_id = state_->next_id++;
      return {};
    }

    uint32_t JobId() const override {
      std::lock_guard lock(state_->mutex);
      return state_->jobs[job_].job_id;
    }

    std::expected<void, printer::Error> StartPage() override { return Simple("StartPage"); }

    std::expected<uint32_t, printer::Error> Write(const uint8_t* data, size_t size) override {
      std::lock_guard lock(state_->mutex);
      std::string bytes(reinterpret_cast<const char*>(data), size);
      state_->calls.push_back({.op = "Write", .printer = name_, .data = bytes});
      if (auto failure = state_->FailureOf("Write")) return std::unexpected(*failure);
      if (state_->take_at_most && *state_->take_at_most < bytes.size()) {
        bytes.resize(*state_->take_at_most);
      }
      state_->jobs[job_].data += bytes;
      return static_cast<uint32_t>(bytes.size());
    }

    std::expected<void, printer::Error> EndPage() override { return Simple("EndPage"); }
    std::expected<void, printer::Error> EndDocument() override { return Simple("EndDocument"); }

    std::expected<void, printer::Error> Close() override {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back({.op = "Close", .printer = name_});
      state_->jobs[job_].closed = true;
      if (auto failure = state_->FailureOf("Close")) return std::unexpected(*failure);
      return {};
    }

   private:
    std::expected<void, printer::Error> Simple(const char* op) {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back({.op = op, .printer = name_});
      if (auto failure = state_->FailureOf(op)) return std::unexpected(*failure);
      return {};
    }

    std::shared_ptr<State> state_;
    std::string name_;
    size_t job_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace fake
