// A fresh client's reply time (GET /info on a new connection) through the whole server while
// hundreds of clients trickle request heads and bodies a byte at a time, next to the same
// requests with no one trickling. Rounds alternate A (quiet) and B (trickling), A B A B, and
// the medians and 99th percentiles of each side are reported. Loopback only.
//
//   trickle_bench [rounds per side] [trickling heads] [trickling bodies] [requests per round]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::RawConnection;

// Clients that each send one byte a second: heads that never end, and bodies announced as
// 1 MiB. A client that is cut connects again and starts over, as an attacker would.
class Tricklers {
 public:
  Tricklers(int port, int heads, int bodies) : port_(port) {
    for (int i = 0; i < heads + bodies; ++i) {
      clients_.push_back(Client{i < heads, nullptr, 0});
      connect(clients_.back());
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }
  int Reconnects() const { return reconnects_; }

 private:
  struct Client {
    bool head;
    std::unique_ptr<RawConnection> conn;
    size_t sent;
  };

  void connect(Client& c) {
    c.conn = std::make_unique<RawConnection>(port_);
    c.sent = 0;
    if (!c.head) {
      c.conn->Send(
          "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: 1048576\r\n\r\n");
    } else {
      c.conn->Send("GET /info HTTP/1.1\r\n");
    }
  }

  void run() {
    while (!stop_) {
      auto next = Clock::now() + 1s;
      for (Client& c : clients_) {
        const std::string byte = c.head ? "X" : "l";
        if (!c.conn->Connected() || !c.conn->Send(byte) || c.conn->Closed()) {
          ++reconnects_;
          connect(c);
        }
      }
      while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(20ms);
    }
  }

  const int port_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

// Milliseconds for one GET /info on a new connection; a negative value when it failed.
double fresh(int port) {
  auto start = Clock::now();
  RawConnection c(port);
  if (!c.Send(testsupport::RawRequest("GET", "/info"))) return -1;
  auto r = c.Read(120s);
  if (!r || r->status != 200) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int heads = argc > 2 ? std::atoi(argv[2]) : 400;
  const int bodies = argc > 3 ? std::atoi(argv[3]) : 150;
  const int perRound = argc > 4 ? std::atoi(argv[4]) : 40;

  ::setenv("PRINTSERVER_BUILD_DIR", PRINTSERVER_BUILD_DIR, 0);
  testsupport::ServerProcess server;
  const int port = testsupport::ServerProcess::FreePort();
  server.WriteConfig(testsupport::ServerProcess::ConfigJSON(port));
  server.Start();
  if (!server.WaitForPort(port)) {
    fmt::print("server did not start\n{}\n", server.Log());
    return 1;
  }
  for (int i = 0; i < 20; ++i) fresh(port);  // warm up

  std::vector<double> quiet, trickled;
  int failures = 0, reconnects = 0;
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool b = round % 2 == 1;
    std::unique_ptr<Tricklers> tricklers;
    if (b) {
      tricklers = std::make_unique<Tricklers>(port, heads, bodies);
      std::this_thread::sleep_for(2s);  // every trickler has sent a few bytes
    }
    for (int i = 0; i < perRound; ++i) {
      double ms = fresh(port);
      if (ms < 0) {
        ++failures;
      } else {
        (b ? trickled : quiet).push_back(ms);
      }
      std::this_thread::sleep_for(25ms);
    }
    if (tricklers) {
      reconnects += tricklers->Reconnects();
      tricklers.reset();
      // The server closes its 550 ends of the connections just dropped: a quiet round starts
      // once that is over, so it measures a quiet server rather than a mass disconnect.
      std::this_thread::sleep_for(1s);
    }
    fmt::print("round {} ({}): done\n", round + 1, b ? "B, trickling" : "A, quiet");
  }
  fmt::print("fresh GET /info on a new connection, {} rounds per side, {} requests each\n", rounds,
             perRound);
  fmt::print("  A quiet:                          median {:8.2f} ms  p99 {:8.2f} ms\n",
             percentile(quiet, 0.5), percentile(quiet, 0.99));
  fmt::print("  B {} heads + {} bodies trickling: median {:8.2f} ms  p99 {:8.2f} ms\n", heads,
             bodies, percentile(trickled, 0.5), percentile(trickled, 0.99));
  fmt::print("  failed requests: {}; tricklers cut and reconnected: {}\n", failures, reconnects);
  return failures == 0 ? 0 : 1;
}
