// Many clients at once through the whole server into the private printer stack: every client
// keeps one connection and posts labels for the duration, a mix of raw ZPL (POST /), pictures
// (POST / with a PNG upload) and packing slips (POST /packlist). Every label carries a tag of its
// own (in the ZPL text, in the picture's pixels, in the order number), and the sink is checked
// for each tag exactly once. Reports the reply times (p50, p99) and the server's resident memory
// before, right after and some seconds after each of the run's two halves (the same load twice:
// flat when the second leaves no more than the first). Loopback only; bounded in time and count.
//
//   crowd_bench [seconds] [clients] [pause between a client's labels, ms] [most labels]
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gfa_decode.h"
#include "support/printer_stack.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kPrinters = {"crowd1", "crowd2", "crowd3", "crowd4"};
constexpr int kTagBits = 24;
constexpr int kBitWidth = 8;  // a tag bit is a kBitWidth x kBitWidth square of the picture

// A grey PNG of kTagBits squares in a row, black where the tag's bit is set (most significant
// first). Small enough that the server prints it unscaled.
std::string tagPicture(uint32_t tag) {
  const int width = kTagBits * kBitWidth, height = kBitWidth;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 255);
  for (int bit = 0; bit < kTagBits; ++bit) {
    if (((tag >> (kTagBits - 1 - bit)) & 1) == 0) continue;
    for (int y = 0; y < height; ++y)
      for (int x = bit * kBitWidth; x < (bit + 1) * kBitWidth; ++x) pixels[y * width + x] = 0;
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png");
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, pixels.data() + y * width);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The tag a printed picture label carries, or nullopt when the job is no such label.
std::optional<uint32_t> pictureTag(const std::string& job) {
  static const std::regex field(R"(\^GFA,\d+,\d+,(\d+),([^\^]*)\^FS)");
  std::smatch m;
  if (!std::regex_search(job, m, field)) return std::nullopt;
  auto graphic = gfa::DecodeData(m[2].str(), std::stoi(m[1].str()));
  if (!graphic || graphic->bytes_per_row * 8 < kTagBits * kBitWidth || graphic->height < kBitWidth)
    return std::nullopt;
  uint32_t tag = 0;
  for (int bit = 0; bit < kTagBits; ++bit)
    tag = (tag << 1) | (graphic->Black(bit * kBitWidth + kBitWidth / 2, kBitWidth / 2) ? 1 : 0);
  return tag;
}

// Every tag a sink job carries: "RAW-<n>" in a raw label, "PS<n>X" as a slip's order number, or
// the picture's pixels.
std::vector<uint32_t> tagsOf(const std::string& job) {
  static const std::regex text(R"((?:RAW-|PS)(\d+))");
  std::vector<uint32_t> tags;
  for (std::sregex_iterator it(job.begin(), job.end(), text), end; it != end; ++it)
    tags.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str())));
  if (tags.empty()) {
    if (auto tag = pictureTag(job)) tags.push_back(*tag);
  }
  return tags;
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

// The request of label `tag`: its path, content type and body.
struct Post {
  std::string path, type, body;
};

Post makePost(uint32_t tag, const std::string& printer) {
  switch (tag % 3) {
    case 0: {
      std::string zpl = fmt::format("^XA^FO50,50^A0N,40,40^FDRAW-{}^FS^XZ\n", tag);
      return {"/", "application/x-www-form-urlencoded",
              "printer=" + printer + "&label=" + percentEncode(util::EncodeBase64(zpl))};
    }
    case 1: {
      const std::string boundary = "crowdboundary7d1f";
      std::string body = "--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"printer\"\r\n\r\n" + printer +
                         "\r\n--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"file\"; "
                         "filename=\"tag.png\"\r\nContent-Type: image/png\r\n\r\n" +
                         tagPicture(tag) + "\r\n--" + boundary + "--\r\n";
      return {"/", "multipart/form-data; boundary=" + boundary, body};
    }
    default:
      return {"/packlist", "application/json",
              fmt::format(R"({{"order_number":"PS{}X","user":"crowd","printer":"{}",)"
                          R"("items":[{{"Sku":"A1","Desc":"Widget","Price":2.5,"Qty":2}}]}})",
                          tag, printer)};
  }
}

long rssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 60;
  const int clients = argc > 2 ? std::stoi(argv[2]) : 160;
  const int pauseMs = argc > 3 ? std::stoi(argv[3]) : 4000;
  const int mostLabels = argc > 4 ? std::stoi(argv[4]) : 3000;
  setenv("PRINTSERVER_BUILD_DIR", PRINTER_STACK_BUILD_DIR, 0);

  testsupport::PrinterStack stack(kPrinters);
  testsupport::ServerProcess server;
  int port = testsupport::ServerProcess::FreePort();
  server.WriteConfig(testsupport::ServerProcess::ConfigJSON(port));
  server.Start();
  if (!server.WaitForPort(port)) {
    fmt::print(stderr, "server did not start: {}\n", server.Stderr());
    return 1;
  }
  // One label of each kind first, so the libraries the server loads on first use count as its
  // resting size.
  {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    for (uint32_t tag : {1u, 2u, 3u}) {
      Post post = makePost(tag, kPrinters[0]);
      Poco::Net::HTTPRequest req("POST", post.path, "HTTP/1.1");
      req.setContentType(post.type);
      req.setContentLength(static_cast<std::streamsize>(post.body.size()));
      session.sendRequest(req) << post.body;
      Poco::Net::HTTPResponse res;
      std::string ignored;
      Poco::StreamCopier::copyToString(session.receiveResponse(res), ignored);
    }
  }
  size_t warmJobs = 3;
  if (stack.WaitForJobs(0, warmJobs, std::chrono::seconds(60)).size() < warmJobs ||
      !stack.WaitUntilIdle(std::chrono::seconds(60))) {
    fmt::print(stderr, "warm-up labels did not arrive\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rssBefore = rssKB(server.Pid());
  size_t before = stack.JobCount();

  std::atomic<uint32_t> nextTag{100};
  const uint32_t lastTag = 100 + static_cast<uint32_t>(mostLabels);
  std::mutex mutex;
  std::vector<double> replyMs;
  std::vector<double> kindMs[3];  // by kind: raw, picture, packing slip
  std::map<uint32_t, int> sent;   // tag -> 1 when answered 200
  std::vector<std::string> failures;
  // Two halves of the run, so the memory after the second shows whether the first left growth
  // behind (flat) or whether each burst adds to it.
  auto runHalf = [&] {
    Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(seconds / 2));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
        session.setKeepAlive(true);
        session.setTimeout(Poco::Timespan(120, 0));
        // Spread the first posts over the first pause, as independent clients would.
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs * c / std::max(clients, 1)));
        while (Clock::now() < deadline) {
          uint32_t tag = nextTag++;
          if (tag >= lastTag) break;
          Post post = makePost(tag, kPrinters[c % kPrinters.size()]);
          auto t0 = Clock::now();
          try {
            Poco::Net::HTTPRequest req("POST", post.path, "HTTP/1.1");
            req.setKeepAlive(true);
            req.setContentType(post.type);
            req.setContentLength(static_cast<std::streamsize>(post.body.size()));
            session.sendRequest(req) << post.body;
            Poco::Net::HTTPResponse res;
            std::string reply;
            Poco::StreamCopier::copyToString(session.receiveResponse(res), reply);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            std::lock_guard lock(mutex);
            replyMs.push_back(ms);
            kindMs[tag % 3].push_back(ms);
            if (res.getStatus() == 200) {
              sent[tag] = 1;
            } else {
              failures.push_back(fmt::format("tag {}: status {} {}", tag,
                                             static_cast<int>(res.getStatus()), reply));
            }
          } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            failures.push_back(fmt::format("tag {}: {}", tag, e.what()));
            session.reset();
          }
          // Not past the end of the half.
          std::this_thread::sleep_until(
              std::min(deadline, Clock::now() + std::chrono::milliseconds(pauseMs)));
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  auto start = Clock::now();
  runHalf();
  long rssFirstHalf = rssKB(server.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long rssFirstSettled = rssKB(server.Pid());
  runHalf();
  // The time the clients were posting (without the pause between the halves).
  double runSeconds = std::chrono::duration<double>(Clock::now() - start).count() - 5.0;
  long rssAfter = rssKB(server.Pid());

  // Every answered label must reach the sink; wait for the scheduler to finish them all.
  auto waitStart = Clock::now();
  stack.WaitForJobs(before, sent.size(), std::chrono::minutes(15));
  stack.WaitUntilIdle(std::chrono::minutes(5));
  double drainSeconds = std::chrono::duration<double>(Clock::now() - waitStart).count();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long rssSettled = rssKB(server.Pid());

  std::map<uint32_t, int> arrived;
  size_t untagged = 0;
  for (size_t j = before + 1; j <= stack.JobCount(); ++j) {
    auto tags = tagsOf(stack.Job(j));
    if (tags.size() != 1) ++untagged;
    for (uint32_t tag : tags) ++arrived[tag];
  }
  size_t once = 0, twice = 0, missing = 0, unexpected = 0;
  for (const auto& [tag, n] : sent) {
    auto it = arrived.find(tag);
    if (it == arrived.end()) {
      ++missing;
    } else if (it->second == 1) {
      ++once;
    } else {
      ++twice;
    }
  }
  for (const auto& [tag, n] : arrived) unexpected += sent.count(tag) == 0 ? 1 : 0;

  fmt::print("{} clients for {:.1f} s (pause {} ms between a client's labels), {} printers:\n",
             clients, runSeconds, pauseMs, kPrinters.size());
  fmt::print("  labels answered 200: {}   failed: {}   ({:.1f} labels/s)\n", sent.size(),
             failures.size(), static_cast<double>(sent.size()) / runSeconds);
  fmt::print("  reply time: p50 {:.1f} ms   p99 {:.1f} ms   max {:.1f} ms\n",
             percentile(replyMs, 0.5), percentile(replyMs, 0.99), percentile(replyMs, 1.0));
  const char* kinds[3] = {"raw", "picture", "packing slip"};
  for (int k = 0; k < 3; ++k)
    fmt::print("    {:12}: {:5} replies, p50 {:.1f} ms, p99 {:.1f} ms\n", kinds[k],
               kindMs[k].size(), percentile(kindMs[k], 0.5), percentile(kindMs[k], 0.99));
  fmt::print(
      "  at the sink ({:.1f} s after the run to drain): exactly once {}, more than once {}, "
      "missing {}, unknown tags {}, jobs without one tag {}\n",
      drainSeconds, once, twice, missing, unexpected, untagged);
  fmt::print(
      "  server RSS (KiB): before {}; first half: right after {}, 5 s later {}; second half: "
      "right after {}, 5 s after the last label arrived {}\n",
      rssBefore, rssFirstHalf, rssFirstSettled, rssAfter, rssSettled);
  for (size_t i = 0; i < failures.size() && i < 5; ++i) fmt::print("  failure: {}\n", failures[i]);
  server.Stop();
  bool ok = failures.empty() && twice == 0 && missing == 0 && unexpected == 0 && untagged == 0;
  return ok ? 0 : 1;
}
