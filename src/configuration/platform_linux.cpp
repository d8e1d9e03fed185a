// The machine's host name on POSIX systems.
#include <unistd.h>

#include <climits>
#include <string>

#include "configuration/first_run.h"

namespace configuration {

std::string machineName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace configuration
