// Packing-slip figures: slips rendered per second for a 20-item order on one core (reading the
// JSON as well, and rendering alone), and slips per second end to end through the server into
// the private printer stack next to a plain libcups client printing the same bytes, measured in
// alternating rounds (A B A B) and reported as medians.
//
// "refused": the server's resident memory while 24 clients at once post a body of 1 MiB of
// empty items (refused with 413), the highest of samples every millisecond over each burst (B),
// next to the same server idle over as long (A), rounds alternating A B A B; medians and B - A.
//
//   packlist_bench [slips per end-to-end round] [rounds]
//   packlist_bench refused [rounds] [clients]
#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/printer_stack.h"
#include "support/raw_http.h"
#include "support/server_process.h"
#include "zpl/packlist.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A plausible order: two addresses, 20 items (every third with a two-line description), three
// custom fields.
std::string orderJSON() {
  std::string items;
  for (int i = 0; i < 20; ++i) {
    if (i) items += ",";
    items += fmt::format(R"({{"Sku":"SKU-{:05}","Desc":"{}","Price":{}.{:02},"Qty":{}}})", i,
                         i % 3 == 0 ? "Replacement gasket, heavy duty rubber" : "Blue widget",
                         3 + i, (i * 37) % 100, 1 + i % 4);
  }
  return R"({"order_number":"100-2345-77","date":"2018-04-20 10:15:00 -0700","user":"warehouse",)"
         R"("ship_date":"2018-04-21 09:00:00 -0700","shipping_cost":7.5,"tax":12.34,"discounts":5,)"
         R"("shipper_address":{"Name":"Wide World Importers","Addr1":"1 Harbour Road",)"
         R"("Addr2":"Unit 7","City":"Chicago","State":"IL","Postcode":"60601"},)"
         R"("to_address":{"Name":"Ann Example","Addr1":"22 Long Street","City":"Springfield",)"
         R"("State":"Illinois","Postcode":"62701"},"items":[)" +
         items +
         R"(],"custom_fields":[{"key":"PO","value":"7781"},{"key":"Dept","value":"East"},)"
         R"({"key":"Ref","value":"X-1"}]})";
}

// Slips per second of `work` on this thread: the median of `rounds` rounds of about 0.3 s.
template <typename Work>
double perSecond(Work work, int rounds) {
  // Size a round from a short trial.
  int n = 1000;
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) work();
  n = std::max(1000, static_cast<int>(n * 0.3 / std::max(secondsSince(t), 1e-6)));
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    t = Clock::now();
    for (int i = 0; i < n; ++i) work();
    rates.push_back(n / secondsSince(t));
  }
  return median(rates);
}

// The baseline: a plain libcups client sending `data` raw to `printer` as one job.
void printWithCups(const std::string& printer, const std::string& data) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  if (dest == nullptr) throw std::runtime_error("no printer " + printer);
  cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  int job = 0;
  if (cupsCreateDestJob(CUPS_HTTP_DEFAULT, dest, info, &job, "Wexlow", 0, nullptr) !=
          IPP_STATUS_OK ||
      cupsStartDestDocument(CUPS_HTTP_DEFAULT, dest, info, job, "Wexlow", CUPS_FORMAT_RAW, 0,
                            nullptr, 1) != HTTP_STATUS_CONTINUE ||
      cupsWriteRequestData(CUPS_HTTP_DEFAULT, data.data(), data.size()) != HTTP_STATUS_CONTINUE ||
      cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest, info) != IPP_STATUS_OK) {
    throw std::runtime_error(std::string("cups: ") + cupsLastErrorString());
  }
  cupsFreeDestInfo(info);
  cupsFreeDests(1, dest);
}

// The resident memory of process `pid` in bytes (VmRSS), 0 when it cannot be read.
size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// The highest resident memory of `pid` while `work` runs, sampled every millisecond.
template <typename Work>
size_t peakDuring(pid_t pid, Work work) {
  std::atomic<bool> done{false};
  size_t peak = residentBytes(pid);
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, residentBytes(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak, residentBytes(pid));
}

// Bursts of `clients` refused 1 MiB slips at once against the same server idle.
int refusedMemory(int rounds, int clients) {
  ::setenv("PRINTSERVER_BUILD_DIR", PRINTER_STACK_BUILD_DIR, 0);
  testsupport::PrinterStack stack({"zebra"});
  testsupport::ServerProcess server;
  const int port = testsupport::ServerProcess::FreePort();
  server.WriteConfig(testsupport::ServerProcess::ConfigJSON(port));
  server.Start();
  if (!server.WaitForPort(port)) {
    fmt::print(stderr, "server did not start: {}\n", server.Stderr());
    return 1;
  }
  std::string body = R"({"items":[{})";
  while (body.size() + 5 < (size_t{1} << 20)) body += ",{}";
  body += "]}";
  const std::string request = testsupport::RawRequest("POST", "/packlist", "", body);
  std::atomic<int> wrong{0};
  auto burst = [&] {
    std::latch ready(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        testsupport::RawConnection client(port);
        ready.arrive_and_wait();
        auto r = client.Send(request) ? client.Read(std::chrono::seconds(60)) : std::nullopt;
        if (!r || r->status != 413) ++wrong;
      });
    }
    for (auto& t : threads) t.join();
  };
  const double mb = 1e6;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> a, b;
  double lastBurst = 1;  // seconds
  for (int r = 0; r < rounds; ++r) {
    const auto wait = std::chrono::duration<double>(lastBurst);
    a.push_back(peakDuring(server.Pid(), [&] { std::this_thread::sleep_for(wait); }) / mb);
    const auto t = Clock::now();
    b.push_back(peakDuring(server.Pid(), burst) / mb);
    lastBurst = secondsSince(t);
    fmt::print("  round {}: idle {:6.1f} MB, {} slips at once {:6.1f} MB ({:.2f} s)\n", r + 1,
               a.back(), clients, b.back(), lastBurst);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const double ma = median(a), mbst = median(b);
  fmt::print("{} bodies of {} bytes at once, refused with 413 ({} replies not 413), {} rounds:\n",
             clients, body.size(), wrong.load(), rounds);
  fmt::print("  A idle server:          median peak RSS {:7.1f} MB\n", ma);
  fmt::print("  B {} refused at once:   median peak RSS {:7.1f} MB\n", clients, mbst);
  fmt::print("  B - A = {:.1f} MB (goal: under 100 MB), B / A = {:.2f}\n", mbst - ma, mbst / ma);
  server.Stop();
  return wrong.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "refused") {
    return refusedMemory(argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? std::atoi(argv[3]) : 24);
  }
  const int perRound = argc > 1 ? std::atoi(argv[1]) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string json = orderJSON();

  zpl::PackList order;
  if (auto ok = zpl::ReadPackList(json, order); !ok) {
    fmt::print(stderr, "order JSON: {}\n", ok.error());
    return 1;
  }
  const std::string slip = order.Generate();
  size_t sink = 0;  // keeps the work from being optimised away
  double renderOnly = perSecond([&] { sink += order.Generate().size(); }, 7);
  double readAndRender = perSecond(
      [&] {
        zpl::PackList p;
        (void)zpl::ReadPackList(json, p);
        sink += p.Generate().size();
      },
      7);
  fmt::print("20-item slip ({} bytes of JSON, {} bytes of ZPL), one core, median of 7 rounds:\n",
             json.size(), slip.size());
  fmt::print("  Generate alone:          {:10.0f} slips/s  ({:.2f} x the 100,000/s target)\n",
             renderOnly, renderOnly / 100000);
  fmt::print("  read JSON + Generate:    {:10.0f} slips/s  ({:.2f} x the 100,000/s target)\n",
             readAndRender, readAndRender / 100000);

  // End to end.
  ::setenv("PRINTSERVER_BUILD_DIR", PRINTER_STACK_BUILD_DIR, 0);
  testsupport::PrinterStack stack({"zebra"});
  testsupport::ServerProcess server;
  int port = testsupport::ServerProcess::FreePort();
  server.WriteConfig(testsupport::ServerProcess::ConfigJSON(port));
  server.Start();
  if (!server.WaitForPort(port)) {
    fmt::print(stderr, "server did not start: {}\n", server.Stderr());
    return 1;
  }
  testsupport::RawConnection client(port);
  const std::string request =
      testsupport::RawRequest("POST", "/packlist", "Content-Type: application/json\r\n", json);
  auto viaServer = [&] {
    for (int i = 0; i < perRound; ++i) {
      if (!client.Send(request)) throw std::runtime_error("send failed");
      auto r = client.Read();
      if (!r || r->status != 200) throw std::runtime_error("post failed");
    }
  };
  auto direct = [&] {
    for (int i = 0; i < perRound; ++i) printWithCups("zebra", slip);
  };
  // One round: the work, then until every job has reached the sink.
  auto timed = [&](const auto& work) {
    size_t before = stack.JobCount();
    auto t = Clock::now();
    work();
    auto jobs = stack.WaitForJobs(before, perRound, std::chrono::seconds(120));
    double s = secondsSince(t);
    if (jobs.size() < static_cast<size_t>(perRound)) throw std::runtime_error("jobs missing");
    if (jobs.back() != slip) throw std::runtime_error("the printer received other bytes");
    return perRound / s;
  };
  try {
    timed(direct);  // warm-up of both roads
    timed(viaServer);
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      a.push_back(timed(direct));
      b.push_back(timed(viaServer));
    }
    double ma = median(a), mb = median(b);
    fmt::print(
        "End to end, {} slips per round, {} rounds each, alternating, delivered to the sink:\n",
        perRound, rounds);
    fmt::print("  A plain libcups client (same bytes): {:8.1f} slips/s  {:6.2f} ms/slip\n", ma,
               1000 / ma);
    fmt::print("  B POST /packlist through the server: {:8.1f} slips/s  {:6.2f} ms/slip\n", mb,
               1000 / mb);
    fmt::print("  B / A = {:.2f}\n", mb / ma);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  server.Stop();
  return sink == 0;
}
