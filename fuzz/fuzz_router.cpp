// Fuzzes the router's request-target parsing and path cleaning with the server's route table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/router.h"

namespace {

const http::Router& table() {
  static const http::Router router = [] {
    http::Router r;
    for (const char* p : {"/login", "/packlist", "/printer/", "/printers", "/heartbeat",
                          "/shutdown", "/info", "/config", "/test", "/static/", "/"}) {
      r.Handle(p, [](Poco::Net::HTTPServerRequest&, http::Reply&) {});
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
  std::string clean = http::CleanPath(input);
  check(!clean.empty() && clean[0] == '/');
  check(clean.find("//") == std::string::npos);
  check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  check(!clean.ends_with("/.") && !clean.ends_with("/.."));
  check(http::CleanPath(clean) == clean);

  // A redirect to a path never leads to another redirect: the router sends clients to the
  // final place in one step.
  http::Route route = table().Match(input);
  if (route.kind == http::Route::Kind::Redirect) {
    check(!route.location.empty());
    if (route.location[0] == '/') {
      http::Route next = table().Match(route.location);
      check(next.kind == http::Route::Kind::Handle);
    }
  }
  if (route.kind == http::Route::Kind::Handle) check(route.handler != nullptr);
  return 0;
}
