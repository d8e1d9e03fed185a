// Whole-server figures of the label endpoint, measured from outside against the private printer
// stack, side by side with a plain libcups client in alternating rounds (A B A B):
//  - hand-off: how long the server takes to answer a POST of one 1 KB raw label, next to how
//    long the plain client takes to submit the same label (its own connection, Create-Job,
//    Send-Document, close: what a user of libcups writes);
//  - delivery: how long until every label of a round has reached the printer's socket.
// Both one client at a time and several clients at once; medians over the rounds and the ratios.
// At the end, the server's peak resident memory while it receives a 30 MiB multipart upload.
//
//   label_bench [labels per round] [rounds per side] [concurrent clients]
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/printer_stack.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPrinter = "zebra";

// A 1 KB ZPL label carrying `tag`, so every arrival can be matched to its submission.
std::string label(const std::string& tag) {
  std::string data = "^XA^FO50,50^A0N,40,40^FD" + tag + " ";
  while (data.size() < 1024 - 9) data += 'L';
  return data + "^FS^XZ\r\n\n";
}

// The plain client: one label the way a libcups user submits it, on a connection of its own.
void submitPlain(const std::string& data) {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              30000, nullptr);
  if (http == nullptr) throw std::runtime_error("cannot connect to the scheduler");
  int job = cupsCreateJob(http, kPrinter, "label", 0, nullptr);
  if (job == 0) {
    httpClose(http);
    throw std::runtime_error(std::string("Create-Job: ") + cupsLastErrorString());
  }
  bool sent =
      cupsStartDocument(http, kPrinter, job, "label", CUPS_FORMAT_RAW, 1) == HTTP_STATUS_CONTINUE &&
      cupsWriteRequestData(http, data.data(), data.size()) == HTTP_STATUS_CONTINUE;
  ipp_status_t finished = cupsFinishDocument(http, kPrinter);
  httpClose(http);
  if (!sent || finished > IPP_STATUS_OK_EVENTS_COMPLETE)
    throw std::runtime_error(std::string("Send-Document: ") + cupsLastErrorString());
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int post(Poco::Net::HTTPClientSession& session, const std::string& contentType,
         const std::string& body) {
  // Spelled out: libcups's header defines HTTP_POST and HTTP_1_1 as macros.
  Poco::Net::HTTPRequest req("POST", "/", "HTTP/1.1");
  req.setKeepAlive(true);
  req.setContentType(contentType);
  req.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(req) << body;
  Poco::Net::HTTPResponse res;
  std::string ignored;
  Poco::StreamCopier::copyToString(session.receiveResponse(res), ignored);
  return res.getStatus();
}

long statusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One round's figures, in milliseconds per label.
struct Round {
  double handOff = 0;   // until the last submission returned, divided by the labels
  double delivery = 0;  // until the last label reached the sink, divided by the labels
};

// Submits `n` labels tagged `prefix`-0 ... through `submit` from `clients` threads taking labels
// from a common counter (each thread makes its own session with `makeClient`), then waits for
// them at the sink and checks that each arrived exactly once.
template <typename Client>
Round runRound(testsupport::PrinterStack& stack, const std::string& prefix, int n, int clients,
               const std::function<Client()>& makeClient,
               const std::function<void(Client&, const std::string&)>& submit) {
  std::vector<std::string> labels;
  for (int i = 0; i < n; ++i) labels.push_back(label(prefix + "-" + std::to_string(i)));
  if (!stack.WaitUntilIdle(std::chrono::seconds(60)))
    throw std::runtime_error("the scheduler did not become idle");
  size_t before = stack.JobCount();
  std::vector<Client> sessions;
  for (int c = 0; c < clients; ++c) sessions.push_back(makeClient());
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        for (int i; (i = next++) < n;) submit(sessions[c], labels[i]);
      } catch (const std::exception& e) {
        if (!failed.exchange(true)) failure = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  double handOff = secondsSince(start);
  if (failed) throw std::runtime_error(prefix + ": " + failure);
  while (stack.JobCount() < before + n) {
    if (secondsSince(start) > 120) throw std::runtime_error(prefix + ": labels missing");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double delivery = secondsSince(start);
  if (!stack.WaitUntilIdle(std::chrono::seconds(60)))
    throw std::runtime_error("the scheduler did not become idle");
  std::multiset<std::string> arrived;
  for (size_t j = before + 1; j <= stack.JobCount(); ++j) arrived.insert(stack.Job(j));
  if (arrived != std::multiset<std::string>(labels.begin(), labels.end()))
    throw std::runtime_error(prefix + ": the sink did not receive each label exactly once");
  return {1000 * handOff / n, 1000 * delivery / n};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 60;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const int concurrent = argc > 3 ? std::stoi(argv[3]) : 8;
  // The server and the sink of this build unless told otherwise.
  setenv("PRINTSERVER_BUILD_DIR", PRINTER_STACK_BUILD_DIR, 0);
  testsupport::PrinterStack stack({kPrinter});

  testsupport::ServerProcess server;
  int port = testsupport::ServerProcess::FreePort();
  server.WriteConfig(testsupport::ServerProcess::ConfigJSON(port));
  server.Start();
  if (!server.WaitForPort(port)) {
    fmt::print(stderr, "server did not start: {}\n", server.Stderr());
    return 1;
  }

  using Session = std::unique_ptr<Poco::Net::HTTPClientSession>;
  std::function<Session()> makeSession = [port] {
    auto session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1",
                                                                  static_cast<Poco::UInt16>(port));
    session->setKeepAlive(true);
    return session;
  };
  std::function<void(Session&, const std::string&)> viaServer = [](Session& session,
                                                                   const std::string& data) {
    const std::string body = "label=" + percentEncode(util::EncodeBase64(data));
    if (post(*session, "application/x-www-form-urlencoded", body) != 200)
      throw std::runtime_error("the server did not answer 200");
  };
  std::function<int()> noSession = [] { return 0; };
  std::function<void(int&, const std::string&)> plain = [](int&, const std::string& data) {
    submitPlain(data);
  };

  try {
    // Warm-up of both sides (the server loads libcups on its first label).
    runRound(stack, "warm-plain", 4, 1, noSession, plain);
    runRound(stack, "warm-server", 4, 1, makeSession, viaServer);

    fmt::print("1 KB raw labels, {} per round, {} rounds per side, alternating:\n", n, rounds);
    for (int clients : {1, concurrent}) {
      std::vector<double> plainHand, plainDeliver, serverHand, serverDeliver;
      for (int r = 0; r < rounds; ++r) {
        Round a =
            runRound(stack, fmt::format("plain-{}-{}", clients, r), n, clients, noSession, plain);
        plainHand.push_back(a.handOff);
        plainDeliver.push_back(a.delivery);
        Round b = runRound(stack, fmt::format("server-{}-{}", clients, r), n, clients, makeSession,
                           viaServer);
        serverHand.push_back(b.handOff);
        serverDeliver.push_back(b.delivery);
      }
      double ph = median(plainHand), sh = median(serverHand);
      double pd = median(plainDeliver), sd = median(serverDeliver);
      fmt::print("{} client{} at a time (medians, ms per label):\n", clients,
                 clients == 1 ? "" : "s");
      fmt::print(
          "  hand-off to the spooler: plain client {:6.2f}, server reply {:6.2f}: server "
          "{:.2f} x as fast (target at least 1.3 x)\n",
          ph, sh, ph / sh);
      fmt::print(
          "  delivery to the printer: plain client {:6.2f}, through server {:6.2f}: server "
          "{:.2f} x the rate (target at least 0.97 x)\n",
          pd, sd, pd / sd);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "label_bench: {}\n", e.what());
    return 1;
  }

  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setKeepAlive(true);
  Clock::time_point t0;
  // Peak memory while receiving a 30 MiB upload under a field that prints nothing.
  long idle = statusKB(server.Pid(), "VmRSS");
  const std::string boundary = "benchboundary0123456789";
  std::string upload(30u << 20, 'x');
  for (size_t i = 0; i < upload.size(); i += 4096) upload[i] = static_cast<char>(i >> 12);
  std::string multipart = "--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"attachment\"; "
                          "filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                          upload + "\r\n--" + boundary + "--\r\n";
  t0 = Clock::now();
  int status = post(session, "multipart/form-data; boundary=" + boundary, multipart);
  double uploadSeconds = secondsSince(t0);
  long peak = statusKB(server.Pid(), "VmHWM");
  fmt::print(
      "30 MiB multipart upload: status {}, {:.2f} s; server RSS idle {} KiB, peak {} KiB "
      "({:.2f} x the upload; target under 2 x)\n",
      status, uploadSeconds, idle, peak, (peak * 1024.0) / static_cast<double>(upload.size()));
  server.Stop();
  return 0;
}
