// What the spooler seam shares between its backends: the whole-job operation built from the
// single steps, the names of printer states.
#include "printer/spooler.h"

#include <optional>
#include <string>
#include <utility>

namespace printer {

std::expected<void, Error> WriteAll(Printer& printer, std::string_view data) {
  // A short count means the rest is still to go. A failed call ends the loop, so no byte is
  // handed over twice; so does a call that took nothing (or claims more than it was given),
  // which would otherwise repeat for ever.
  auto bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    auto written = printer.Write(bytes, left);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written == 0 || *written > left) {
      return std::unexpected(Error{"the spooler took " + std::to_string(*written) + " of " +
                                   std::to_string(left) + " bytes"});
    }
    bytes += *written;
    left -= *written;
  }
  return {};
}

std::expected<uint32_t, Error> Spooler::SubmitJob(std::string_view name, std::string_view doc_name,
                                                  std::string_view datatype,
                                                  std::string_view data) {
  auto opened = Open(name);
  if (!opened) return std::unexpected(Error{std::move(opened.error().message), "Open"});
  Printer& printer = **opened;
  std::optional<Error> first;
  auto fail = [&](const char* step, std::string message) {
    if (!first) {
      first = Error{std::move(message), step};
    } else {
      first->later.push_back({step, std::move(message)});
    }
  };
  auto note = [&](const char* step, auto result) {
    if (!result) fail(step, std::move(result.error().message));
  };
  note("StartDocument", printer.StartDocument(doc_name, datatype));
  note("StartPage", printer.StartPage());
  if (auto all = WriteAll(printer, data); !all) note("Write", std::move(all));
  note("EndPage", printer.EndPage());
  note("EndDocument", printer.EndDocument());
  note("Close", printer.Close());
  if (first) return std::unexpected(std::move(*first));
  return printer.JobId();
}

std::string_view StateName(PrinterStatus::State state) {
  switch (state) {
    case PrinterStatus::State::Idle:
      return "idle";
    case PrinterStatus::State::Printing:
      return "printing";
    case PrinterStatus::State::Stopped:
      return "stopped";
    case PrinterStatus::State::Unknown:
      break;
  }
  return "unknown";
}

std::expected<std::vector<JobStatus>, Error> Spooler::ReadJobs(const std::vector<JobRef>&) {
  return std::unexpected(Error{"this spooler does not report jobs"});
}

std::expected<void, Error> Spooler::CancelJob(const JobRef&) {
  return std::unexpected(Error{"this spooler does not cancel jobs"});
}

}  // namespace printer
