// What the spooler seam shares between its backends.
#include "printer/spooler.h"

namespace printer {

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

}  // namespace printer
