// One heartbeat exchange (heartbeat::Send: the request built from the configuration, the
// libcurl client with its checks and limits, the log lines) next to what a plain libcurl user
// does to post the same body with the same headers, both against the same receiver on
// 127.0.0.1. Rounds alternate A B A B; the medians of the per-exchange times and their ratio
// are reported.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "heartbeat/heartbeat.h"
#include "support/http_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The baseline: a fresh easy handle, the URL, the body, three headers, perform, clean up.
bool plainPost(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "User-Agent: Wexlow-PrintServer/1.1");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return rc == CURLE_OK && reply == "{}";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 20;
  const int perRound = argc > 2 ? std::stoi(argv[2]) : 50;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testsupport::HttpReceiver receiver;

  configuration::Config config;
  config.HeartBeatURL = receiver.URL("/heartbeat");
  config.Host = "127.0.0.1";
  config.Version = "0.2.71";
  config.HeartBeatParams = {{"site", "warehouse 3"}, {"token", "abc<def>"}};
  config.New();
  const std::vector<std::string> printers = {"zebra", "second", "Label Printer"};
  heartbeat::Env env = heartbeat::SystemEnv();
  env.getPrinters = [&] { return printers; };  // the spooler's listing is not measured here
  const std::string body = heartbeat::RequestJSON(config, printers);

  auto heartbeatOnce = [&] { return heartbeat::Send(config, env) == "{}"; };
  auto plainOnce = [&] { return plainPost(config.HeartBeatURL, body); };
  auto timeRound = [&](auto&& once) {
    auto t0 = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      if (!once()) {
        fmt::print(stderr, "an exchange failed\n");
        std::exit(1);
      }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / perRound;
  };

  for (int i = 0; i < 20; ++i) (void)(heartbeatOnce() && plainOnce());  // warm up
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(timeRound(heartbeatOnce));
    b.push_back(timeRound(plainOnce));
  }
  double ma = median(a), mb = median(b);
  fmt::print(
      "One exchange with a receiver on 127.0.0.1, {} rounds of {} (A B A B), {} byte body:\n",
      rounds, perRound, body.size());
  fmt::print("  A heartbeat::Send:       median {:8.1f} us\n", ma);
  fmt::print("  B bare libcurl POST:     median {:8.1f} us\n", mb);
  fmt::print("  A / B = {:.3f} ({:+.1f} %; target within 10 %)\n", ma / mb, 100 * (ma - mb) / mb);
  return 0;
}
