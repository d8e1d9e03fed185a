// The route table of the web interface.
#pragma once

#include "webserver/server.h"

namespace webserver {

// Registers every route on server.router, each handler bound to `server`.
void RegisterRoutes(Server& server);

}  // namespace webserver
