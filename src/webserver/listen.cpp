// The plain and HTTPS listeners of the web interface.
#include "webserver/listen.h"

#include <stdexcept>

namespace webserver {

void Listen(configuration::Config&, const std::string&) {
  // Interim body so dependants can link while the listeners are being written.
  throw std::runtime_error("web server not built yet");
}

}  // namespace webserver
