// Whole-server figures of the label endpoint: 1 KB raw labels per second through the server into
// the private printer stack next to the same labels handed straight to CUPS, and the server's
// peak resident memory while it receives a 30 MiB multipart upload.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>

#include "printer/spooler.h"
#include "support/printer_stack.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kLabel = [] {
  std::string data = "^XA^FO50,50^A0N,40,40^FD";
  while (data.size() < 1024 - 9) data += 'L';
  return data + "^FS^XZ\r\n\n";
}();

void printDirect(const std::string& data) {
  auto opened = printer::SystemSpooler().Open("zebra");
  if (!opened) throw std::runtime_error(opened.error().message);
  auto& p = **opened;
  (void)p.StartDocument("Wexlow", "RAW");
  (void)p.StartPage();
  (void)p.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  (void)p.EndPage();
  (void)p.EndDocument();
  (void)p.Close();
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
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/",
                             Poco::Net::HTTPMessage::HTTP_1_1);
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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 200;
  testsupport::PrinterStack stack({"zebra"});

  // Warm-up, then the spooler alone.
  printDirect(kLabel);
  stack.WaitForJobs(0, 1);
  size_t before = stack.JobCount();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) printDirect(kLabel);
  if (stack.WaitForJobs(before, n, std::chrono::seconds(120)).size() < static_cast<size_t>(n)) {
    fmt::print(stderr, "direct jobs missing\n");
    return 1;
  }
  double direct = secondsSince(t0);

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
  const std::string body = "label=" + percentEncode(util::EncodeBase64(kLabel));
  post(session, "application/x-www-form-urlencoded", body);
  stack.WaitUntilIdle();
  before = stack.JobCount();
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (post(session, "application/x-www-form-urlencoded", body) != 200) {
      fmt::print(stderr, "post failed\n");
      return 1;
    }
  }
  if (stack.WaitForJobs(before, n, std::chrono::seconds(120)).size() < static_cast<size_t>(n)) {
    fmt::print(stderr, "server jobs missing\n");
    return 1;
  }
  double viaServer = secondsSince(t0);

  fmt::print("1 KB raw labels, {} each way, delivered to the sink:\n", n);
  fmt::print("  straight to CUPS:   {:8.1f} labels/s  {:6.2f} ms/label\n", n / direct,
             1000 * direct / n);
  fmt::print("  through the server: {:8.1f} labels/s  {:6.2f} ms/label\n", n / viaServer,
             1000 * viaServer / n);
  fmt::print("  server adds {:+.1f} % per label (target at most +10 %)\n",
             100 * (viaServer - direct) / direct);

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
