// Figures of the print outcome and the idempotency keys:
//  1. the JSON outcome reply against the plain reply of the same label through the real server
//     into the private printer stack (reply time per post, posts alternating A B A B, medians),
//     and the reply's building alone in process;
//  2. a look-up in the idempotency store holding 100,000 keys against a plain
//     std::unordered_map look-up of the same keys (rounds A B A B, medians).
// Run: build/bench/bench/outcome_bench [posts of each kind]
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/printer_stack.h"
#include "support/server_process.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "webserver/idempotency.h"
#include "webserver/outcome.h"

namespace {

using Clock = std::chrono::steady_clock;

// The vector is taken by value, so sorting leaves the caller's samples in order. It must hold at
// least one value: 9 rounds give v[4], 300 posts give the mean of v[149] and v[150].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  // Read as unsigned char because std::isalnum is undefined for negative values. Base64's '+', '/'
  // and '=' become %2B, %2F and %3D; a bare '+' in a form body would decode to a space.
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int post(Poco::Net::HTTPClientSession& session, const std::string& body, bool json) {
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/",
                             Poco::Net::HTTPMessage::HTTP_1_1);
  req.setKeepAlive(true);
  req.setContentType("application/x-www-form-urlencoded");
  req.setContentLength(static_cast<std::streamsize>(body.size()));
  if (json) req.set("Accept", "application/vnd.printserver.outcome+json");
  session.sendRequest(req) << body;
  Poco::Net::HTTPResponse res;
  std::string reply;
  // The reply is read to its end so the kept-alive connection can carry the next post, and so the
  // caller's clock covers the body as well as the headers.
  Poco::StreamCopier::copyToString(session.receiveResponse(res), reply);
  return res.getStatus();
}

// Milliseconds of one post.
double timedPost(Poco::Net::HTTPClientSession& session, const std::string& body, bool json) {
  // The body arrives already encoded, so building the form stays outside the measured time.
  auto t0 = Clock::now();
  if (post(session, body, json) != 200) throw std::runtime_error("post failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Microseconds to build the JSON outcome of a one-label post, as the handler does.
double buildMicros() {
  std::vector<webserver::LabelRecord> records{
      {"label", "raw", "zebra", printroad::JobOutcome{.ok = true, .job_id = 1234, .error = ""}}};
  const int n = 200000;
  // Adding up sizes and statuses, then testing the sum at the return, gives each built reply a
  // use, so the loop can't be optimised away.
  size_t sink = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    util::json::Writer w;
    w.BeginObject();
    webserver::WriteLabels(w, records);
    w.EndObject();
    sink += webserver::FreshReply(std::move(w).Text()).size() + webserver::OutcomeStatus(records);
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  return sink > 0 ? us : 0;
}

// Returns the exit status for main. The stack is declared before the server, so it is destroyed
// after it.
int outcomeFigure(int pairs) {
  testsupport::PrinterStack stack({"zebra"});
  testsupport::ServerProcess server;
  int port = testsupport::ServerProcess::FreePort();
  server.WriteConfig(testsupport::ServerProcess::ConfigJSON(port));
  server.Start();
  if (!server.WaitForPort(port)) {
    fmt::print(stderr, "server did not start: {}\n", server.Stderr());
    return 1;
  }
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setKeepAlive(true);
  // The 24-byte head is padded to 1015 bytes and the 9-byte tail brings the label to exactly 1024.
  std::string label = "^XA^FO50,50^A0N,40,40^FD";
  while (label.size() < 1024 - 9) label += 'L';
  label += "^FS^XZ\r\n\n";
  const std::string body = "label=" + percentEncode(util::EncodeBase64(label));
  for (int i = 0; i < 5; ++i) {  // warm-up
    timedPost(session, body, false);
    timedPost(session, body, true);
  }
  std::vector<double> plain, json;
  for (int i = 0; i < pairs; ++i) {
    // Both kinds send the same body over the same session in turn, so a slow drift of the machine
    // weighs on both medians alike.
    plain.push_back(timedPost(session, body, false));
    json.push_back(timedPost(session, body, true));
  }
  // Lets the queued jobs drain before the in-process timing below, which they could otherwise
  // slow. The result is ignored, since the reply times are already taken.
  stack.WaitUntilIdle(std::chrono::seconds(120));
  double a = median(plain), b = median(json);
  double build = buildMicros();
  fmt::print("1 KB raw label, reply time per label, {} posts each, alternating A B A B:\n", pairs);
  fmt::print("  A plain reply (baseline): {:7.3f} ms\n", a);
  fmt::print("  B JSON outcome reply:     {:7.3f} ms\n", b);
  fmt::print("  B / A = {:.3f} ({:+.1f} % of a label's time; target < 5 %)\n", b / a,
             100 * (b - a) / a);
  // The build time is in microseconds and A in milliseconds, hence the factor 1000: 2 us against 4
  // ms is 0.05 %.
  fmt::print("  building the one-label JSON reply in process: {:.2f} us = {:.3f} % of A\n", build,
             100 * build / (a * 1000));
  server.Stop();
  return 0;
}

void lookupFigure() {
  const size_t keys = 100000;
  const std::string body =
      R"({"labels":[{"field":"label","road":"raw","printer":"zebra","job_id":1234,"ok":true,"error":""}]})";
  std::vector<std::string> names;
  // The trailing index alone makes each key unique; the multiplied number varies the digits before
  // it, as in "/ order-00007919-1" for i = 1.
  for (size_t i = 0; i < keys; ++i) names.push_back(fmt::format("/ order-{:08}-{}", i * 7919, i));
  // The key limit equals the number of keys inserted, and the bodies take about 9.6 MB of the 1
  // GiB allowed, so neither limit should push a key out; the size check after the loop confirms
  // it.
  webserver::IdempotencyStore store("", {.max_keys = keys, .max_bytes = size_t{1} << 30});
  std::unordered_map<std::string, std::string> map;
  for (const auto& k : names) {
    store.Begin("", k).Finish(200, body);
    map.emplace(k, body);
  }
  if (store.Size() != keys) throw std::runtime_error("store lost keys");
  // Shuffled so that look-ups don't follow insertion order, which would favour the memory caches.
  // The fixed seed repeats the same order on each run.
  std::vector<std::string> probes = names;
  std::shuffle(probes.begin(), probes.end(), std::mt19937(42));

  size_t sink = 0;
  // Returns nanoseconds per look-up over one pass through the probes. Taking the look-up as a
  // generic parameter avoids an indirect call that would add to such short times.
  auto roundOf = [&](auto&& lookup) {
    auto t0 = Clock::now();
    for (const auto& k : probes) sink += lookup(k);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
           static_cast<double>(probes.size());
  };
  auto viaMap = [&](const std::string& k) {
    auto it = map.find(k);
    return it == map.end() ? size_t{0} : it->second.size();
  };
  // Returns the body's size as the map look-up does, so both sides read the value they found; a
  // miss counts as 0.
  auto viaStore = [&](const std::string& k) {
    auto found = store.Find("", k);
    return found ? found->body.size() : size_t{0};
  };
  // One untimed pass of each warms the caches; its result is dropped, though it still adds to the
  // sum.
  roundOf(viaMap);
  roundOf(viaStore);
  std::vector<double> a, b;
  for (int r = 0; r < 9; ++r) {
    a.push_back(roundOf(viaMap));
    b.push_back(roundOf(viaStore));
  }
  fmt::print("Idempotency look-up with {} keys, {} look-ups per round, 9 rounds A B A B:\n", keys,
             probes.size());
  fmt::print("  A std::unordered_map::find (baseline): {:8.1f} ns\n", median(a));
  fmt::print("  B IdempotencyStore::Find:              {:8.1f} ns  ({:.2f} us; target < 10 us)\n",
             median(b), median(b) / 1000);
  // Printing the sum keeps the look-ups alive. When each probe is found, a round adds 100,000 x 96
  // bytes, so the checksum shows 0.
  fmt::print("  B / A = {:.2f}  (checksum {})\n", median(b) / median(a), sink % 1000);
}

}  // namespace

int main(int argc, char** argv) {
  // The server process is found through the build folder this was built in, unless told.
  setenv("PRINTSERVER_BUILD_DIR", PRINTER_STACK_BUILD_DIR, 0);
  const int pairs = argc > 1 ? std::stoi(argv[1]) : 300;
  // Runs before the printer stack and server exist, so they can't disturb the nanosecond timings.
  lookupFigure();
  return outcomeFigure(pairs);
}
