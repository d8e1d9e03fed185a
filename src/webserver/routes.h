// The route table of the web interface.
#pragma once

#include "webserver/server.h"

namespace webserver {

// Registers every route on server.router, each handler bound to `server` behind the gates of
// its reach (gate.h): the label endpoints (/packlist, /preview, POST /) and public discovery
// (/info, /static/, /cert.pem) answer any host name; every other route, the pages included,
// only the server's own names (RequireOwnName; "/" decides by method); the routes that change
// the server or read what it printed (/log, /printer/, /printers/status, /heartbeat,
// /shutdown, /config, /jobs) also, while no login is set, only clients on this machine
// (RequireThisMachine).
void RegisterRoutes(Server& server);

}  // namespace webserver
