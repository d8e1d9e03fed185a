// The route table of the web interface, registered in its documented order.
#include "webserver/routes.h"

#include <cstdint>

#include "webserver/gate.h"
#include "webserver/handlers.h"
#include "webserver/pages.h"
#include "webserver/service.h"

namespace webserver {

namespace {

// Whom a route answers, decided before its handler runs (gate.h).
enum class Reach : uint8_t {
  // Any host name: the label endpoints (their CORS headers are the point of them) and public
  // discovery (/info, /static/, /cert.pem).
  kAnyName,
  // Only requests addressed by one of the server's own names: routes that answer printers or
  // pages (every page's menu lists the printers, /test and /certificate too), which a page of
  // another site must not read through a name it points at 127.0.0.1.
  kOwnNames,
  // kOwnNames, and while no login is set only clients on this machine: the routes that change
  // the server or read what it printed.
  kThisMachine,
};

// Binds a handler of shape (Server&, request, reply) to the server it serves, behind the
// gates of its reach.
template <typename Fn>
http::Handler bind(Server& server, Reach reach, Fn fn) {
  return [&server, reach, fn](Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
    if (reach != Reach::kAnyName && !RequireOwnName(server, request, reply)) return;
    if (reach == Reach::kThisMachine && !RequireThisMachine(server, request, reply)) return;
    fn(server, request, reply);
  };
}

}  // namespace

void RegisterRoutes(Server& server) {
  http::Router& r = server.router;
  constexpr Reach kAny = Reach::kAnyName;
  constexpr Reach kOwn = Reach::kOwnNames;
  constexpr Reach kLocal = Reach::kThisMachine;
  // The documented routes in their order, each added one after the one it belongs with; "/"
  // last (it checks the host itself: POST / is the label endpoint, the rest a page). Protected
  // routes call RequireLogin first. Each route names the most body it takes, so a larger one is
  // refused before it is read.
  r.Handle("/login", bind(server, kOwn, login), kMaxLoginBody);
  r.Handle("/logout", bind(server, kOwn, logout), kIgnoredBodyLimit);
  r.Handle("/log", bind(server, kLocal, logGet), kIgnoredBodyLimit);
  r.Handle("/packlist", bind(server, kAny, printPacklist), kMaxPackListBody);
  r.Handle("/printer/", bind(server, kLocal, setPrinter), kIgnoredBodyLimit);
  r.Handle("/printers", bind(server, kOwn, getPrinters));
  r.Handle("/printers/status", bind(server, kLocal, getPrinterStatus));
  r.Handle("/heartbeat", bind(server, kLocal, heartBeatPost), kHeartbeatBodyLimit);
  r.Handle("/shutdown", bind(server, kLocal, shutdown), kIgnoredBodyLimit);
  r.Handle("/info", bind(server, kAny, infoGet));
  r.Handle("/config", bind(server, kLocal, editConfigGet));
  r.Handle("/test", bind(server, kOwn, testLabelGet));
  r.Handle("/cert.pem", bind(server, kAny, certPemGet));
  r.Handle("/certificate", bind(server, kOwn, certificateGet));
  r.Handle("/preview", bind(server, kAny, previewPost));
  r.Handle("/jobs", bind(server, kLocal, jobsGet), kIgnoredBodyLimit);
  r.Handle("/jobs/", bind(server, kLocal, jobsGet), kIgnoredBodyLimit);
  r.Handle("/static/", bind(server, kAny, StaticHandler));
  r.Handle("/", bind(server, kAny, home));
}

}  // namespace webserver
