// What hostile crowds cost a fresh client and the server's memory, next to the same server
// with no crowd (A B A B, medians). Loopback only.
//
//   flood_bench static [rounds per side] [clients] [gzip|plain]
//     B: `clients` connections ask for /static/zpl-renderer.js (9 MB, 3 MB gzip-compressed)
//     and read nothing. Reports a fresh GET /info's reply time and the server's resident
//     memory: idle (A), while the crowd waits (B) and after it has closed.
//   flood_bench descriptors [rounds per side] [clients]
//     The server starts with its descriptors limited to 256; B: `clients` connections trickle
//     request heads and connect again whenever the server closes theirs. Reports a fresh
//     GET /info's reply time.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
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
using testsupport::RawRequest;

// Milliseconds for one GET /info on a new connection; negative when it failed.
double fresh(int port) {
  auto start = Clock::now();
  RawConnection c(port);
  if (!c.Connected() || !c.Send(RawRequest("GET", "/info"))) return -1;
  auto r = c.Read(120s);
  if (!r || r->status != 200) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident memory of `pid` in MiB (VmRSS), 0 when it cannot be read.
double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Connections that each send one byte of a never-ending head a second and connect again when
// the server has closed theirs.
class SlowHeads {
 public:
  SlowHeads(int port, int clients) : port_(port), conns_(static_cast<size_t>(clients)) {
    for (auto& c : conns_) connect(c);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowHeads() {
    stop_ = true;
    thread_.join();
  }
  int Reconnects() const { return reconnects_; }

 private:
  void connect(std::unique_ptr<RawConnection>& c) {
    c = std::make_unique<RawConnection>(port_);
    c->Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  void run() {
    while (!stop_) {
      auto next = Clock::now() + 1s;
      for (auto& c : conns_) {
        if (!c->Connected() || !c->Send("x") || c->Closed()) {
          ++reconnects_;
          connect(c);
        }
      }
      while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(20ms);
    }
  }
  const int port_;
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

// Connections that each ask for a large stored file and read nothing of the reply.
std::vector<std::unique_ptr<RawConnection>> stalledReaders(int port, int clients, bool gzip) {
  std::vector<std::unique_ptr<RawConnection>> all;
  const std::string request = RawRequest("GET", "/static/zpl-renderer.js",
                                         gzip ? "Accept-Encoding: gzip, deflate\r\n" : "");
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_unique<RawConnection>(port));
    all.back()->Send(request);
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "static";
  const bool descriptors = mode == "descriptors";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int clients = argc > 3 ? std::atoi(argv[3]) : descriptors ? 400 : 300;
  const bool gzip = argc > 4 && std::string(argv[4]) == "gzip";
  constexpr int kPerRound = 40;

  ::setenv("PRINTSERVER_BUILD_DIR", PRINTSERVER_BUILD_DIR, 0);
  testsupport::ServerProcess server;
  if (descriptors) server.SetDescriptorLimit(256);
  const int port = testsupport::ServerProcess::FreePort();
  server.WriteConfig(testsupport::ServerProcess::ConfigJSON(port));
  server.Start();
  if (!server.WaitForPort(port)) {
    fmt::print("server did not start\n{}\n", server.Log());
    return 1;
  }
  for (int i = 0; i < 20; ++i) fresh(port);  // warm up
  std::this_thread::sleep_for(1s);

  std::vector<double> quiet, crowded, idleMem, busyMem, afterMem;
  int failures = 0, reconnects = 0;
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool b = round % 2 == 1;
    std::unique_ptr<SlowHeads> heads;
    std::vector<std::unique_ptr<RawConnection>> readers;
    if (!b) {
      idleMem.push_back(residentMiB(server.Pid()));
    } else if (descriptors) {
      heads = std::make_unique<SlowHeads>(port, clients);
      std::this_thread::sleep_for(2s);
    } else {
      readers = stalledReaders(port, clients, gzip);
      std::this_thread::sleep_for(3s);  // every reply is made and waits for its reader
      busyMem.push_back(residentMiB(server.Pid()));
    }
    for (int i = 0; i < kPerRound; ++i) {
      const double ms = fresh(port);
      if (ms < 0) {
        ++failures;
      } else {
        (b ? crowded : quiet).push_back(ms);
      }
      std::this_thread::sleep_for(25ms);
    }
    if (heads) {
      reconnects += heads->Reconnects();
      heads.reset();
    }
    if (!readers.empty()) {
      busyMem.push_back(residentMiB(server.Pid()));
      readers.clear();
      std::this_thread::sleep_for(2s);
      afterMem.push_back(residentMiB(server.Pid()));
    }
    std::this_thread::sleep_for(1s);
    fmt::print("round {} ({}): done\n", round + 1, b ? "B, crowd" : "A, quiet");
  }
  if (descriptors) {
    fmt::print("descriptor limit 256, {} slow heads reconnecting ({} reconnects)\n", clients,
               reconnects);
  } else {
    fmt::print("{} clients reading nothing of /static/zpl-renderer.js ({})\n", clients,
               gzip ? "Accept-Encoding: gzip" : "no compression");
  }
  const double a = median(quiet), bm = median(crowded);
  fmt::print(
      "  fresh GET /info  A quiet: median {:8.2f} ms   B crowd: median {:8.2f} ms   "
      "ratio {:.2f}\n",
      a, bm, a > 0 ? bm / a : 0.0);
  if (!descriptors) {
    const double idle = median(idleMem);
    fmt::print(
        "  resident memory  idle {:.1f} MiB, crowd waiting {:.1f} MiB (+{:.1f}), after it "
        "closed {:.1f} MiB (+{:.1f})\n",
        idle, median(busyMem), median(busyMem) - idle, median(afterMem), median(afterMem) - idle);
  }
  fmt::print("  failed requests: {}\n", failures);
  return failures == 0 ? 0 : 1;
}
