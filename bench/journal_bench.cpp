// What the job journal costs, measured from outside against the private printer stack:
//  1. recording: one raw label's hand-off through the server with the journal (B) next to the
//     same server with it switched off (A), rounds alternating A B A B;
//  2. listing: GET /jobs?limit=50 with 100,000 records (B) next to GET /info, the server's
//     plainest route (A), on the same server, alternating;
//  3. following: the server's processor time while the spooler holds 1,000 of its jobs (B)
//     next to a server with none pending (A), over alternating windows, as a share of one core.
//  4. the file's size: 400 labels of 2 MiB from another site to a printer that does not exist
//     (each failed, its bytes kept for a reprint) with journal_content_mb 16; journal.db and its
//     WAL together, largest after any post and at the end, next to the bytes posted and the
//     bound of 1.25 x the limit + 8 MiB.
// Medians per side and the ratios.
//
//   journal_bench [labels per round] [rounds per side] [pending jobs] [parts, e.g. 13]
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "support/form_label.h"
#include "support/printer_stack.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::PrinterStack;
using testsupport::ServerProcess;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One request; its status (0 when it failed).
int request(int port, const std::string& method, const std::string& target,
            const std::string& body = "", const std::string& origin = "") {
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!origin.empty()) req.set("Origin", origin);
    if (method == "POST") {
      req.setContentType("application/x-www-form-urlencoded");
      req.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse res;
    std::string out;
    Poco::StreamCopier::copyToString(session.receiveResponse(res), out);
    return res.getStatus();
  } catch (const Poco::Exception&) {
    return 0;
  }
}

std::string labelForm(const std::string& tag) {
  return testsupport::LabelField("^XA^FO50,50^A0N,40,40^FD" + tag + "^FS^XZ");
}

std::unique_ptr<ServerProcess> start(const std::string& extra, int& port) {
  auto server = std::make_unique<ServerProcess>();
  port = ServerProcess::FreePort();
  server->WriteConfig(ServerProcess::ConfigJSON(port, extra));
  server->Start();
  if (!server->WaitForPort(port)) {
    fmt::print("server did not start\n{}\n", server->Log());
    std::exit(1);
  }
  return server;
}

// How many of the server's records are sent and not ended, as GET /jobs tells.
std::string probePending(int port) {
  int count = 0;
  std::string before;
  for (;;) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    Poco::Net::HTTPRequest req("GET", "/jobs?state=sent&limit=500" + before,
                               Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(req);
    Poco::Net::HTTPResponse res;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(res), body);
    int page = 0;
    for (size_t at = body.find("\"source\":"); at != std::string::npos;
         at = body.find("\"source\":", at + 1))
      ++page;
    count += page;
    const size_t next = body.find("\"next\":");
    if (page < 500 || next == std::string::npos) break;
    before = "&before=" + body.substr(next + 7, body.find('}', next) - next - 7);
  }
  return std::to_string(count) + " recorded as sent";
}

// Processor time (user + system) the process has used, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int perRound = argc > 1 ? std::atoi(argv[1]) : 40;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int pending = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::string parts = argc > 4 ? argv[4] : "123";
  ::setenv("PRINTSERVER_BUILD_DIR", PRINTSERVER_BUILD_DIR, 0);
  PrinterStack stack({"zebra"});

  // 1. Recording.
  if (parts.find('1') != std::string::npos) {
    int offPort = 0, onPort = 0;
    auto off = start(R"("journal": false)", offPort);
    auto on = start("", onPort);
    for (int i = 0; i < 10; ++i) {  // warm up
      request(offPort, "POST", "/", labelForm("warm"));
      request(onPort, "POST", "/", labelForm("warm"));
    }
    std::vector<double> a, b;
    for (int round = 0; round < 2 * rounds; ++round) {
      const bool recorded = round % 2 == 1;
      const int port = recorded ? onPort : offPort;
      for (int i = 0; i < perRound; ++i) {
        const auto t = Clock::now();
        if (request(port, "POST", "/", labelForm("r" + std::to_string(round))) != 200) {
          fmt::print("a label post failed\n");
          return 1;
        }
        (recorded ? b : a).push_back(ms(Clock::now() - t));
      }
      stack.WaitUntilIdle(std::chrono::seconds(120));
    }
    fmt::print("recording, {} labels per round, {} rounds per side\n", perRound, rounds);
    fmt::print("  A journal off: median {:7.3f} ms\n", median(a));
    fmt::print("  B journal on:  median {:7.3f} ms   B/A {:.3f}\n", median(b),
               median(b) / median(a));
  }

  // 2. Listing from 100,000 records.
  if (parts.find('2') != std::string::npos) {
    ServerProcess probe;  // only for a folder to fill
    const std::filesystem::path folder = probe.Dir();
    {
      auto journal = journal::Journal::Open(folder / "journal.db");
      const std::string content(600, 'z');
      for (int i = 0; i < 100000; ++i) {
        journal::NewJob job;
        job.source = i % 3 == 0 ? "queue" : "post";
        job.detail = "/";
        job.printer = i % 2 == 0 ? "zebra" : "second";
        job.road = "raw";
        job.content = content;
        const int64_t id = journal->Add(job);
        journal->Update(id, journal::State::kSent, "taken", std::to_string(i + 1));
        journal->Update(id, journal::State::kCompleted, "printed");
      }
    }
    int port = 0;
    auto server = std::make_unique<ServerProcess>();
    port = ServerProcess::FreePort();
    server->WriteConfig(ServerProcess::ConfigJSON(port));
    for (const char* name : {"journal.db", "journal.db-wal"}) {
      std::error_code ec;
      std::filesystem::copy_file(folder / name, server->Path(name), ec);
    }
    server->Start();
    if (!server->WaitForPort(port)) return 1;
    for (int i = 0; i < 20; ++i) request(port, "GET", "/jobs?limit=50");
    std::vector<double> a, b, filtered;
    for (int round = 0; round < 2 * rounds; ++round) {
      for (int i = 0; i < perRound; ++i) {
        const bool jobs = round % 2 == 1;
        const auto t = Clock::now();
        const int status = request(port, "GET", jobs ? "/jobs?limit=50" : "/info");
        (jobs ? b : a).push_back(ms(Clock::now() - t));
        if (status != 200) return 1;
        if (jobs) {
          const auto f = Clock::now();
          request(port, "GET", "/jobs?limit=50&printer=second&source=queue&before=50000");
          filtered.push_back(ms(Clock::now() - f));
        }
      }
    }
    fmt::print("listing, 100,000 records\n");
    fmt::print("  A GET /info:          median {:7.3f} ms\n", median(a));
    fmt::print("  B GET /jobs?limit=50: median {:7.3f} ms   B/A {:.2f}\n", median(b),
               median(b) / median(a));
    fmt::print("    filtered page (printer, source, before): median {:7.3f} ms\n",
               median(filtered));
  }

  // 3. Following pending jobs.
  if (parts.find('3') != std::string::npos) {
    int idlePort = 0, busyPort = 0;
    auto idle = start("", idlePort);
    auto busy = start("", busyPort);
    stack.DisablePrinter("zebra", "held for the benchmark");
    for (int i = 0; i < pending; ++i) {
      if (request(busyPort, "POST", "/", labelForm("held " + std::to_string(i))) != 200) return 1;
    }
    // The follower has seen them all, and settled into its quiet pace.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    const std::string held = probePending(busyPort);
    std::vector<double> a, b;
    const auto window = std::chrono::seconds(6);
    for (int round = 0; round < 2 * rounds; ++round) {
      const bool following = round % 2 == 1;
      const pid_t pid = following ? busy->Pid() : idle->Pid();
      const double before = cpuSeconds(pid);
      std::this_thread::sleep_for(window);
      const double share =
          (cpuSeconds(pid) - before) / std::chrono::duration<double>(window).count() * 100;
      (following ? b : a).push_back(share);
    }
    fmt::print("following, {} jobs held by a stopped queue ({}), {} s windows\n", pending, held,
               window.count());
    fmt::print("  A nothing pending: median {:6.2f} % of one core\n", median(a));
    fmt::print("  B {} pending:    median {:6.2f} % of one core\n", pending, median(b));
    stack.EnablePrinter("zebra");
  }

  // 4. The file's size under large failed labels.
  if (parts.find('4') != std::string::npos) {
    constexpr int kLabels = 400;
    constexpr uint64_t kLimitMiB = 16;
    int port = 0;
    auto server = start(R"("journal_content_mb": 16)", port);
    const std::string label = "^XA^FO20,20^FD" + std::string((size_t{2} << 20) - 20, 'x') + "^XZ";
    const std::string form = testsupport::LabelField(label) + "&printer=nowhere";
    auto onDisk = [&] {
      uint64_t total = 0;
      for (const char* name : {"journal.db", "journal.db-wal"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(server->Path(name), ec);
        if (!ec) total += size;
      }
      return total;
    };
    uint64_t most = 0;
    int lost = 0;
    const auto t = Clock::now();
    for (int i = 0; i < kLabels; ++i) {
      if (request(port, "POST", "/", form, "https://shop.example") == 0) ++lost;
      most = std::max(most, onDisk());
    }
    const double seconds = ms(Clock::now() - t) / 1000;
    const double mib = 1 << 20;
    const double bound = kLimitMiB * 1.25 + 8;
    fmt::print(
        "file size, {} labels of {:.1f} MiB to a missing printer from another site, "
        "journal_content_mb {} ({:.1f} s{})\n",
        kLabels, label.size() / mib, kLimitMiB, seconds,
        lost != 0 ? fmt::format(", {} posts without a reply", lost) : "");
    fmt::print("  baseline, label bytes posted:           {:8.1f} MiB\n",
               kLabels * label.size() / mib);
    fmt::print("  journal.db + WAL, largest after a post: {:8.1f} MiB   bound {:.1f} MiB {}\n",
               most / mib, bound, most / mib < bound ? "(within)" : "(OVER)");
    fmt::print("  journal.db + WAL, at the end:           {:8.1f} MiB\n", onDisk() / mib);
  }
  return 0;
}
