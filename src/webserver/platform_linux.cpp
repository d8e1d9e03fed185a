// The machine's names with uname; no system content-type table.
#include <sys/utsname.h>

#include "webserver/platform.h"

namespace webserver {

// The system's MIME tables (mime.types) map extensions for desktop programs and differ from
// machine to machine; the built-in table alone decides here.
std::optional<std::string> registeredContentType(std::string_view) { return std::nullopt; }

MachineNames machineNames() {
  struct utsname names {};
  if (::uname(&names) != 0) return {"linux", ""};
  return {names.sysname, names.machine};
}

}  // namespace webserver
