// Entry point of the web interface: the plain and HTTPS listeners serving the route table.
#pragma once

#include <string>

#include "configuration/config.h"

namespace webserver {

// Serves the web interface for the rest of the process: resets the label counter, logs the
// listener settings, registers the routes, starts the HTTPS listener task when
// config.UseSSL is set and serves plain HTTP on the calling thread. `config` must outlive the
// process's serving; `version` is the program's version text shown to users.
// Returns only by throwing std::runtime_error on a fatal failure (no port could be bound, or
// accepting connections failed).
void Listen(configuration::Config& config, const std::string& version);

}  // namespace webserver
