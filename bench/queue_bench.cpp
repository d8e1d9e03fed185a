// Remote job queue figures:
//  1. messages per second through one beanstalkd poller (BeanstalkJobs, the poller with its
//     one-second pause removed, processMessage) into the private printer stack, alternated with
//     a plain client of the same services (one beanstalkd connection, reserve and delete, the
//     body printed straight through libcups); medians of each and their ratio;
//  2. the requests an idle SQS poller (against a local server that holds each receive for its
//     20 seconds) and an idle beanstalkd poller make per minute;
//  3. the resident memory of this process while one poller prints many messages.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/queues.h"
#include "queue/beanstalk.h"
#include "queue/processor.h"
#include "queue/sqs.h"
#include "support/beanstalkd.h"
#include "support/printer_stack.h"
#include "util/base64.h"

namespace {

using Clock = std::chrono::steady_clock;

// The label is exactly 1024 bytes: the loop fills with L up to 1015, which leaves room for the 9
// bytes of the tail. It contains line ends of its own, so a reader must take the body by its
// announced length and not line by line.
const std::string kLabel = [] {
  std::string data = "^XA^FO50,50^A0N,40,40^FD";
  while (data.size() < 1024 - 9) data += 'L';
  return data + "^FS^XZ\r\n\n";
}();

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's samples in round order for printing. An even count
// averages the two middle values: 10, 20, 30, 40 gives 25. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Skips the 6 characters of the field name; stol then passes over the padding and stops before the
// unit. Returns -1 if no such line is found.
long residentKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The plain client: one connection for all jobs, reserve and delete, print through libcups.
class PlainClient {
 public:
  explicit PlainClient(int port) : socket_(Poco::Net::SocketAddress("127.0.0.1", port)) {}

  // Takes one job and deletes it before the caller prints it, so a print that fails afterwards
  // does not put the job back. Throws if no job comes within the 5 seconds, since that reply does
  // not parse as RESERVED.
  std::string Take() {
    send("reserve-with-timeout 5\r\n");
    std::string line = this->line();
    unsigned long long id = 0;
    size_t bytes = 0;
    if (std::sscanf(line.c_str(), "RESERVED %llu %zu", &id, &bytes) != 2) {
      throw std::runtime_error("plain client: " + line);
    }
    // The body is followed by its own line end, which the announced length leaves out. For a 1024
    // byte job this consumes 1026 bytes; otherwise the reply to delete would be read as an empty
    // line.
    std::string body = read(bytes + 2).substr(0, bytes);
    send("delete " + std::to_string(id) + "\r\n");
    if (this->line() != "DELETED") throw std::runtime_error("plain client: delete failed");
    return body;
  }

 private:
  void send(const std::string& s) { socket_.sendBytes(s.data(), static_cast<int>(s.size())); }
  // Blocks for at least one more byte. One receive may hold part of a reply or more than one, so
  // whatever line() and read() do not take stays in buffer_ for the next call.
  void fill() {
    char chunk[65536];
    int n = socket_.receiveBytes(chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("plain client: closed");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  std::string line() {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) fill();
    std::string l = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return l;
  }
  std::string read(size_t n) {
    while (buffer_.size() < n) fill();
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  Poco::Net::StreamSocket socket_;
  std::string buffer_;
};

// Sends one job as a single raw document. The create, write and finish results are not looked at
// here; a job lost on the way shows up when the round's wait for the sink runs out.
void printWithCups(const std::string& data) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, "zebra", nullptr);
  if (dest == nullptr) throw std::runtime_error("no printer zebra");
  int job = cupsCreateJob(CUPS_HTTP_DEFAULT, "zebra", "Wexlow", 0, nullptr);
  cupsStartDocument(CUPS_HTTP_DEFAULT, "zebra", job, "Wexlow", CUPS_FORMAT_RAW, 1);
  cupsWriteRequestData(CUPS_HTTP_DEFAULT, data.data(), data.size());
  cupsFinishDocument(CUPS_HTTP_DEFAULT, "zebra");
  cupsFreeDests(1, dest);
}

// Waits until the sink holds `count` jobs more than `before`; false on a time-out.
bool delivered(testsupport::PrinterStack& stack, size_t before, size_t count) {
  return stack.WaitForJobs(before, count, std::chrono::seconds(300)).size() >= count;
}

// Returns messages per second from connecting to the last job's arrival at the sink. The queue is
// filled before the clock starts. The label goes in as it is, without base64, because this client
// prints the body untouched.
double plainRound(testsupport::PrinterStack& stack, testsupport::BeanstalkdServer& beanstalkd,
                  int n) {
  for (int i = 0; i < n; ++i) beanstalkd.Put("default", kLabel);
  size_t before = stack.JobCount();
  auto t0 = Clock::now();
  PlainClient client(beanstalkd.Port());
  for (int i = 0; i < n; ++i) printWithCups(client.Take());
  if (!delivered(stack, before, n)) throw std::runtime_error("plain jobs missing");
  return n / secondsSince(t0);
}

// Same measure as plainRound, but the body is base64, so each message is about a third larger in
// the queue. The handler holds references to config and printerConn, so the poller must be joined
// before this function leaves, also when jobs are missing.
double pollerRound(testsupport::PrinterStack& stack, testsupport::BeanstalkdServer& beanstalkd,
                   const configuration::Config& config, int n) {
  const std::string body = util::EncodeBase64(kLabel);
  for (int i = 0; i < n; ++i) beanstalkd.Put("default", body);
  size_t before = stack.JobCount();
  const printroad::Printer printerConn("zebra");
  auto t0 = Clock::now();
  // The empty function takes the place of the sleep, so the one-second interval given here costs
  // nothing.
  queue::Processor poller(std::chrono::seconds(1),
                          std::make_shared<queue::BeanstalkJobs>(beanstalkd.Endpoint()),
                          [](std::chrono::nanoseconds) {});
  poller.Start([&](const std::string& b) { app::processMessage(b, config, printerConn); });
  bool ok = delivered(stack, before, n);
  // Taken before the shutdown below, whose waiting would otherwise lower the rate.
  double rate = n / secondsSince(t0);
  // Stop must come before the extra message: a poller still running would take it and go straight
  // into another reserve.
  poller.Stop();
  beanstalkd.Put("default", body);  // ends the poller's last reserve at once
  poller.Join();
  if (!ok) throw std::runtime_error("poller jobs missing");
  // The extra message may itself be printed. Waiting for it here keeps it out of the next round's
  // job count; if it has already been counted or never comes, this lasts the full five seconds,
  // outside the measured time.
  stack.WaitForJobs(stack.JobCount(), 1, std::chrono::seconds(5));
  return rate;
}

// A long-polling stand-in for SQS that counts receives and holds each for 20 seconds.
class IdleSqs {
 public:
  IdleSqs() {
    // Port 0 lets the system choose a free port, which is then read back from the bound socket.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    port_ = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    // The server takes over the factory and the parameters, so neither is deleted here.
    server_ =
        std::make_unique<Poco::Net::HTTPServer>(new Factory(count_, stopping_), socket, params);
    server_->start();
  }
  ~IdleSqs() {
    // Set first, so that handlers in the middle of their hold notice within about 20 ms and
    // return.
    stopping_ = true;
    server_->stopAll(true);
  }
  int Port() const { return port_; }
  int Count() const { return count_; }

 private:
  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    Handler(std::atomic<int>& count, std::atomic<bool>& stopping)
        : count_(count), stopping_(stopping) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req,
                       Poco::Net::HTTPServerResponse& res) override {
      std::string body;
      Poco::StreamCopier::copyToString(req.stream(), body);
      // Counted on arrival, before the hold, so a receive still waiting when the figure is read is
      // included. With a 20 second hold and a 1 second pause, receives start at about 0, 21 and 42
      // seconds: 3 in a minute.
      ++count_;
      auto until = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < until && !stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::string reply =
          "<ReceiveMessageResponse><ReceiveMessageResult/></ReceiveMessageResponse>";
      res.setContentLength(static_cast<std::streamsize>(reply.size()));
      res.send() << reply;
    }

   private:
    std::atomic<int>& count_;
    std::atomic<bool>& stopping_;
  };
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    Factory(std::atomic<int>& count, std::atomic<bool>& stopping)
        : count_(count), stopping_(stopping) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
      // Poco deletes the handler after its request, so the count and the stop flag live in IdleSqs
      // and are passed by reference.
      return new Handler(count_, stopping_);
    }

   private:
    std::atomic<int>& count_;
    std::atomic<bool>& stopping_;
  };

  // Declared before server_, so they are destroyed after it and outlast the handlers that refer to
  // them.
  std::atomic<int> count_{0};
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

}  // namespace

int main(int argc, char** argv) {
  const int perRound = argc > 1 ? std::stoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const int idleSeconds = argc > 3 ? std::stoi(argv[3]) : 60;
  const int memoryMessages = argc > 4 ? std::stoi(argv[4]) : 10000;

  testsupport::PrinterStack stack({"zebra"});
  testsupport::BeanstalkdServer beanstalkd;
  configuration::Config config;
  config.SetPrinter("zebra");

  // 1. Throughput, A B A B.
  plainRound(stack, beanstalkd, 20);
  // The results of these two short rounds are dropped; they warm up both paths before measuring.
  pollerRound(stack, beanstalkd, config, 20);
  std::vector<double> plain, poller;
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(plainRound(stack, beanstalkd, perRound));
    poller.push_back(pollerRound(stack, beanstalkd, config, perRound));
  }
  fmt::print("1 KB labels through beanstalkd into the printer stack, {} rounds of {} (A B A B):\n",
             rounds, perRound);
  fmt::print("  plain client (one connection, libcups): median {:7.1f} messages/s  [{:.1f}]\n",
             median(plain), fmt::join(plain, ", "));
  fmt::print("  one poller, no pause:                   median {:7.1f} messages/s  [{:.1f}]\n",
             median(poller), fmt::join(poller, ", "));
  fmt::print("  poller / plain: {:.2f}\n", median(poller) / median(plain));

  // 2. Idle requests per minute, both pollers side by side with their real one-second pause.
  {
    IdleSqs sqs;
    // A second beanstalkd, so its counters are not mixed with the throughput traffic.
    testsupport::BeanstalkdServer idle;
    std::map<std::string, std::string> vars = {
        {"AWS_ENDPOINT_URL_SQS", "http://127.0.0.1:" + std::to_string(sqs.Port())},
        {"AWS_ACCESS_KEY_ID", "AKIDBENCH"},
        {"AWS_SECRET_ACCESS_KEY", "bench-secret"},
        {"AWS_EC2_METADATA_DISABLED", "true"}};
    queue::aws::SqsClientConfig client;
    // Holds its own copy of the map. Names not in it read as unset, whatever the real environment
    // contains. The endpoint entry directs requests to the local server although the queue URL
    // names the public service.
    client.env = [vars](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    long long reservesBefore = idle.Stat("cmd-reserve-with-timeout");
    long long connectionsBefore = idle.Stat("total-connections");
    queue::Processor sqsPoller(std::chrono::seconds(1),
                               std::make_shared<queue::SQSJobs>(
                                   "us-east-1", "https://sqs.us-east-1.amazonaws.com/1/q", client));
    queue::Processor beanstalkPoller(std::chrono::seconds(1),
                                     std::make_shared<queue::BeanstalkJobs>(idle.Endpoint()));
    auto t0 = Clock::now();
    sqsPoller.Start([](const std::string&) {});
    beanstalkPoller.Start([](const std::string&) {});
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    // Uses the time measured, not the seconds asked for, as the sleep may overrun.
    double minutes = secondsSince(t0) / 60;
    // The counters are read before the pollers are stopped, so shutdown traffic stays out of the
    // figures.
    int sqsRequests = sqs.Count();
    long long reserves = idle.Stat("cmd-reserve-with-timeout") - reservesBefore;
    long long connections = idle.Stat("total-connections") - connectionsBefore - 2;
    // Both are told to stop before either is joined, so their remaining waits overlap.
    sqsPoller.Stop();
    beanstalkPoller.Stop();
    fmt::print("idle pollers over {:.1f} s:\n", minutes * 60);
    fmt::print("  SQS:        {:5.1f} receive requests/minute (expected about 60/21 = 2.9)\n",
               sqsRequests / minutes);
    fmt::print(
        "  beanstalkd: {:5.1f} reserves/minute, {:.1f} connections/minute "
        "(expected about 60/6 = 10)\n",
        reserves / minutes, connections / minutes);
    // The pollers own their sources; they end by themselves once their wait is over.
    sqsPoller.Join();
    beanstalkPoller.Join();
  }

  // 3. Memory over many messages through one poller.
  {
    const std::string body = util::EncodeBase64(kLabel);
    for (int i = 0; i < memoryMessages; ++i) beanstalkd.Put("default", body);
    size_t before = stack.JobCount();
    const printroad::Printer printerConn("zebra");
    queue::Processor poller(std::chrono::seconds(1),
                            std::make_shared<queue::BeanstalkJobs>(beanstalkd.Endpoint()),
                            [](std::chrono::nanoseconds) {});
    // Atomic because the poller's handler raises it while this thread reads it. It counts messages
    // processed, which may be ahead of the jobs that have reached the sink.
    std::atomic<int> handled{0};
    poller.Start([&](const std::string& b) {
      app::processMessage(b, config, printerConn);
      ++handled;
    });
    fmt::print("resident memory of this process over {} messages through one poller:\n",
               memoryMessages);
    // 10000 messages give a step of 1000 and ten readings. Below 10 the division gives 0, and
    // without the lower limit of 1 the loop would never advance.
    int step = std::max(1, memoryMessages / 10);
    for (int mark = step; mark <= memoryMessages; mark += step) {
      while (handled < mark) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The poller keeps working during the reading, so at least this many messages are done,
      // perhaps a few more.
      fmt::print("  after {:6} messages: {:7} KiB\n", mark, residentKB());
    }
    // Only reported, as the memory figures are already printed by now.
    if (!delivered(stack, before, memoryMessages))
      fmt::print("  (not every job reached the sink)\n");
    poller.Stop();
    beanstalkd.Put("default", body);
    // Must finish before the block ends, because the handler refers to locals of this block.
    poller.Join();
  }
  return 0;
}
