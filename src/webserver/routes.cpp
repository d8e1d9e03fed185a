// The route table of the web interface, registered in its documented order.
#include "webserver/routes.h"

#include "webserver/handlers.h"
#include "webserver/pages.h"
#include "webserver/service.h"

namespace webserver {

namespace {

// Binds a handler of shape (Server&, request, reply) to the server it serves.
template <typename Fn>
http::Handler bind(Server& server, Fn fn) {
  return [&server, fn](Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
    fn(server, request, reply);
  };
}

}  // namespace

void RegisterRoutes(Server& server) {
  http::Router& r = server.router;
  // The documented routes in their order, each added one after the one it belongs with; "/"
  // last. Protected routes call RequireLogin first. Each route names the most body it takes,
  // so a larger one is refused before it is read.
  r.Handle("/login", bind(server, login), kMaxLoginBody);
  r.Handle("/logout", bind(server, logout), kIgnoredBodyLimit);
  r.Handle("/log", bind(server, logGet), kIgnoredBodyLimit);
  r.Handle("/packlist", bind(server, printPacklist), kMaxPackListBody);
  r.Handle("/printer/", bind(server, setPrinter), kIgnoredBodyLimit);
  r.Handle("/printers", bind(server, getPrinters));
  r.Handle("/printers/status", bind(server, getPrinterStatus));
  r.Handle("/heartbeat", bind(server, heartBeatPost), kHeartbeatBodyLimit);
  r.Handle("/shutdown", bind(server, shutdown), kIgnoredBodyLimit);
  r.Handle("/info", bind(server, infoGet));
  r.Handle("/config", bind(server, editConfigGet));
  r.Handle("/test", bind(server, testLabelGet));
  r.Handle("/cert.pem", bind(server, certPemGet));
  r.Handle("/certificate", bind(server, certificateGet));
  r.Handle("/preview", bind(server, previewPost));
  r.Handle("/jobs", bind(server, jobsGet), kIgnoredBodyLimit);
  r.Handle("/jobs/", bind(server, jobsGet), kIgnoredBodyLimit);
  r.Handle("/static/", bind(server, StaticHandler));
  r.Handle("/", bind(server, home));
}

}  // namespace webserver
