// The host name with gethostname.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/host_name.h"

namespace sys {

std::expected<std::string, std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte short of the buffer: a name cut to fit still ends in a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return std::unexpected(std::string("gethostname: ") + std::strerror(errno));
  }
  return std::string(buf);
}

}  // namespace sys
