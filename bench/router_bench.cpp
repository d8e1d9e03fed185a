// Cost of routing one request target with the server's route table.
#include <benchmark/benchmark.h>

#include <string>

#include "http/router.h"

namespace {

http::Router table() {
  http::Router r;
  for (const char* p : {"/login", "/packlist", "/printer/", "/printers", "/heartbeat", "/shutdown",
                        "/info", "/config", "/test", "/static/", "/"}) {
    // The handlers do nothing because the benchmark only matches and does not call them.
    r.Handle(p, [](Poco::Net::HTTPServerRequest&, http::Reply&) {});
  }
  return r;
}

// The table is built before the loop, so registration is not timed.
void BM_Match(benchmark::State& state, std::string target) {
  http::Router r = table();
  for (auto _ : state) {
    http::Route route = r.Match(target);
    benchmark::DoNotOptimize(route);
  }
}

BENCHMARK_CAPTURE(BM_Match, exact, std::string("/printers"));
// No entry equals this target; /static/ is its longest registered prefix.
BENCHMARK_CAPTURE(BM_Match, subtree,
                  std::string("/static/fonts/glyphicons-halflings-regular.woff"));
BENCHMARK_CAPTURE(BM_Match, fallback_with_query, std::string("/nothing/here?a=1&b=2"));
// With the dot-dot step resolved, this path is /login, itself a registered entry.
BENCHMARK_CAPTURE(BM_Match, unclean_redirect, std::string("/static/../login?next=%2F"));

}  // namespace

BENCHMARK_MAIN();
