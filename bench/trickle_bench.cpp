// A fresh client's reply time (GET /info on a new connection) through the whole server while
// hundreds of clients trickle request heads and bodies a byte at a time, next to the same
// requests with no one trickling. Rounds alternate A (quiet) and B (trickling), A B A B, and
// the medians and 99th percentiles of each side are reported. Loopback only.
//
// With "https" the same runs against the server's HTTPS port: each fresh request makes its own
// TLS handshake, half the trickling heads trickle their handshake (the client's first flight)
// instead, and the other tricklers send each byte as a TLS record of its own.
//
//   trickle_bench [rounds per side] [trickling heads] [trickling bodies] [requests per round]
//                 [http|https]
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
#include "support/tls_connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::TlsConnection;

// A new connection to the port under test, speaking TLS when `tls`.
std::unique_ptr<RawConnection> dial(int port, bool tls) {
  if (tls) return std::make_unique<TlsConnection>(port);
  return std::make_unique<RawConnection>(port);
}

// Clients that each send one byte a second: heads that never end, and bodies announced as
// 1 MiB (over TLS also handshakes that never end). A client that is cut connects again and
// starts over, as an attacker would.
class Tricklers {
 public:
  Tricklers(int port, int heads, int bodies, bool tls)
      : port_(port), tls_(tls), hello_(tls ? TlsConnection::ClientHello() : "") {
    for (int i = 0; i < heads + bodies; ++i) {
      const Kind kind = i >= heads ? Kind::kBody : tls && i % 2 == 0 ? Kind::kHello : Kind::kHead;
      clients_.push_back(Client{kind, nullptr, 0});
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
  enum class Kind { kHead, kBody, kHello };
  struct Client {
    Kind kind;
    std::unique_ptr<RawConnection> conn;
    size_t sent;
  };

  void connect(Client& c) {
    c.conn = c.kind == Kind::kHello ? std::make_unique<RawConnection>(port_) : dial(port_, tls_);
    c.sent = 0;
    if (c.kind == Kind::kBody) {
      c.conn->Send(
          "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: 1048576\r\n\r\n");
    } else if (c.kind == Kind::kHead) {
      c.conn->Send("GET /info HTTP/1.1\r\n");
    }
  }

  // The next byte a client sends: its hello's, or filler of a head or a body.
  std::string next(Client& c) const {
    if (c.kind == Kind::kHead) return "X";
    if (c.kind == Kind::kBody) return "l";
    // A hello that is all sent gets no answer it waits for; the server cuts it in the end.
    return c.sent < hello_.size() ? hello_.substr(c.sent++, 1) : std::string(1, '\0');
  }

  void run() {
    while (!stop_) {
      auto next = Clock::now() + 1s;
      for (Client& c : clients_) {
        const std::string byte = this->next(c);
        if (!c.conn->Connected() || !c.conn->Send(byte) || c.conn->Closed()) {
          ++reconnects_;
          connect(c);
        }
      }
      while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(20ms);
    }
  }

  const int port_;
  const bool tls_;
  const std::string hello_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

// Milliseconds for one GET /info on a new connection (its handshake included); a negative
// value when it failed.
double fresh(int port, bool tls) {
  auto start = Clock::now();
  std::unique_ptr<RawConnection> c = dial(port, tls);
  if (!c->Connected() || !c->Send(testsupport::RawRequest("GET", "/info"))) return -1;
  auto r = c->Read(120s);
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
  const bool tls = argc > 5 && std::string(argv[5]) == "https";

  ::setenv("PRINTSERVER_BUILD_DIR", PRINTSERVER_BUILD_DIR, 0);
  testsupport::ServerProcess server;
  const int plainPort = testsupport::ServerProcess::FreePort();
  const int securePort = testsupport::ServerProcess::FreePort();
  server.WriteConfig(testsupport::ServerProcess::ConfigJSON(
      plainPort, tls ? R"("use_ssl": true, "secure_port": ")" + std::to_string(securePort) + "\""
                     : std::string()));
  server.Start();
  const int port = tls ? securePort : plainPort;
  if (!server.WaitForPort(port)) {
    fmt::print("server did not start\n{}\n", server.Log());
    return 1;
  }
  for (int i = 0; i < 20; ++i) fresh(port, tls);  // warm up

  std::vector<double> quiet, trickled;
  int failures = 0, reconnects = 0;
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool b = round % 2 == 1;
    std::unique_ptr<Tricklers> tricklers;
    if (b) {
      tricklers = std::make_unique<Tricklers>(port, heads, bodies, tls);
      std::this_thread::sleep_for(2s);  // every trickler has sent a few bytes
    }
    for (int i = 0; i < perRound; ++i) {
      double ms = fresh(port, tls);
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
  fmt::print("fresh GET /info on a new {} connection, {} rounds per side, {} requests each\n",
             tls ? "HTTPS" : "HTTP", rounds, perRound);
  fmt::print("  A quiet:                          median {:8.2f} ms  p99 {:8.2f} ms\n",
             percentile(quiet, 0.5), percentile(quiet, 0.99));
  fmt::print("  B {} heads + {} bodies trickling: median {:8.2f} ms  p99 {:8.2f} ms\n", heads,
             bodies, percentile(trickled, 0.5), percentile(trickled, 0.99));
  fmt::print("  failed requests: {}; tricklers cut and reconnected: {}\n", failures, reconnects);
  return failures == 0 ? 0 : 1;
}
