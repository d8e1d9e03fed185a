// Fuzzes the router's request-target parsing and path cleaning with the server's route table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webserver/router.h"

namespace {

const webserver::Router& table() {
  static const webserver::Router router = [] {
    webserver::Router r;
    for (const char* p : {"/login", "/packlist", "/printer/", "/printers", "/heartbeat",
                          "/shutdown", "/info", "/config", "/test", "/static/", "/"}) {
      r.Handle(p, [](Poco::Net::HTTPServerRequest&, webserver::Reply&) {});
    }
    return r;
  }();
  return router;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // A cleaned path is rooted, has no empty, "." or ".." elements, and cleaning it again
  // changes nothing.
  std::string clean = webserver::CleanPath(input);
  check(!clean.empty() && clean[0] == '/');
  check(clean.find("//") == std::string::npos);
  check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  check(!clean.ends_with("/.") && !clean.ends_with("/.."));
  check(webserver::CleanPath(clean) == clean);

  // A redirect to a path never leads to another redirect: the router sends clients to the
  // final place in one step.
  webserver::Route route = table().Match(input);
  if (route.kind == webserver::Route::Kind::Redirect) {
    check(!route.location.empty());
    if (route.location[0] == '/') {
      webserver::Route next = table().Match(route.location);
      check(next.kind == webserver::Route::Kind::Handle);
    }
  }
  if (route.kind == webserver::Route::Kind::Handle) check(route.handler != nullptr);
  return 0;
}
