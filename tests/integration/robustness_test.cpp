// The real server against what used to hurt it: children holding its sockets, hostile
// documents, oversized uploads, and a stop in the middle of a document.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::ServerProcess;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A value of /proc/PID/status in kB ("VmHWM"), -1 when unreadable.
long statusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> kids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readText(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) kids.push_back(std::stoi(name));
  }
  return kids;
}

bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

std::string urlEncodedLabel(std::string_view document) {
  std::string b64 = util::EncodeBase64(document);
  std::string out = "label=";
  for (char c : b64) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string postForm(std::string_view body) {
  return RawRequest("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n", body);
}

// A browser that stays open after the server has gone must hold none of the server's
// descriptors: it would keep the port bound, and the next start would move to another port.
TEST(Robustness, BrowserInheritsNoDescriptorAndARestartGetsThePortBack) {
  ServerProcess p;
  fs::path bin = p.Dir().parent_path() / "bin";
  fs::create_directories(bin);
  fs::path fds = p.Dir().parent_path() / "fds.txt";
  fs::path pidFile = p.Dir().parent_path() / "browser.pid";
  {
    std::ofstream script(bin / "xdg-open");
    // The stand-in leaves a "browser" running that has inherited whatever the opener was
    // given, and lists that browser's open descriptors once it runs: until its exec the shell's
    // child briefly holds a descriptor of its own (the /dev/null it moves onto standard input).
    script << "#!/bin/sh\nsleep 60 &\necho $! > '" << pidFile.string() << "'\n"
           << "i=0; while [ \"$(cat /proc/$!/comm)\" != sleep ] && [ $i -lt 200 ]; do\n"
           << "  sleep 0.05; i=$((i+1)); done\n"
           << "ls /proc/$!/fd > '" << fds.string() << ".tmp'\n"
           << "mv '" << fds.string() << ".tmp' '" << fds.string() << "'\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  p.SetEnv("PATH", bin.string() + ":" + std::getenv("PATH"));
  int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(port, R"("open_browser": true)"));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  for (int i = 0; i < 200 && !fs::exists(fds); ++i) std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 200 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(50ms);
  std::istringstream listed(readText(fds));
  std::vector<std::string> open;
  for (std::string fd; listed >> fd;) open.push_back(fd);
  EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"})) << readText(fds);
  pid_t browser = std::stoi(readText(pidFile));
  ASSERT_TRUE(alive(browser));

  p.Stop();
  ServerProcess again;
  again.WriteConfig(ServerProcess::ConfigJSON(port));
  again.Start();
  EXPECT_EQ(again.WaitForServedPort(), port) << again.Stdout() << again.Log();
  ::kill(browser, SIGKILL);
}

// Documents from anyone who can post a form: each is stopped with a clear log line, prints
// nothing, leaves nothing in the temporary folder, and the server's memory stays small.
TEST(Robustness, HostileDocumentsEndWithALogLineAndNothingLeft) {
  ServerProcess p;
  fs::path tmp = p.Dir().parent_path() / "tmp";
  fs::create_directories(tmp);
  p.SetEnv("TMPDIR", tmp.string());
  // In the sanitizer build freed memory is held back for a while to catch late uses; that
  // would count every page ever rendered into the peak. (Ignored by other builds.)
  p.SetEnv("ASAN_OPTIONS", "quarantine_size_mb=0");
  int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  long before = statusKB(p.Pid(), "VmHWM");
  ASSERT_GT(before, 0);

  struct Case {
    std::string document;
    std::string line;
  } cases[] = {
      // Four 100 x 100 inch pages: gigabytes of raster if it were all taken in.
      {"%!PS-Adobe-3.0\n<< /PageSize [7200 7200] >> setpagedevice\n1 1 4 { pop 0 0 moveto 7200 "
       "7200 lineto stroke showpage } for\n",
       "Error printing regular (non-raw) document: document refused: page 1 is 20300 x 20300 "
       "dots, larger than any label"},
      {"%!PS-Adobe-3.0\n1 1 100000 { pop showpage } for\n",
       "Error printing regular (non-raw) document: document refused: the document has more "
       "than 100 pages"},
  };
  for (const auto& c : cases) {
    auto r = RawExchange(port, postForm(urlEncodedLabel(c.document)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(p.Log().find(c.line), std::string::npos) << p.Log();
  }
  long after = statusKB(p.Pid(), "VmHWM");
  // The raster is read page by page and a too large page is refused at its header: the peak
  // hardly moves (it rose by about 250 MB when the raster was read whole).
  EXPECT_LT(after - before, 32 * 1024) << "VmHWM " << before << " kB -> " << after << " kB";
  EXPECT_TRUE(fs::is_empty(tmp)) << "left in the temporary folder";
}

// Stopping the server while Ghostscript runs an endless document ends Ghostscript too and
// leaves nothing of the document behind.
TEST(Robustness, GhostscriptEndsWithTheServer) {
  ServerProcess p;
  fs::path tmp = p.Dir().parent_path() / "tmp";
  fs::create_directories(tmp);
  p.SetEnv("TMPDIR", tmp.string());
  int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  RawConnection c(port);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(postForm(urlEncodedLabel("%!PS-Adobe-3.0\n{ 1 pop } loop\n"))));
  pid_t gs = -1;
  for (int i = 0; i < 400 && gs < 0; ++i) {
    for (pid_t kid : childrenOf(p.Pid())) {
      if (readText("/proc/" + std::to_string(kid) + "/comm").starts_with("gs")) gs = kid;
    }
    if (gs < 0) std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(gs, 0) << "Ghostscript did not start: " << p.Log();
  ::kill(p.Pid(), SIGTERM);
  auto status = p.WaitForExit(10s);
  ASSERT_TRUE(status.has_value());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !alive(gs) ||
           readText("/proc/" + std::to_string(gs) + "/stat").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone) << "Ghostscript outlived the server";
  EXPECT_TRUE(fs::is_empty(tmp)) << "left in the temporary folder";
}

// A request may carry at most 64 MiB: a larger one is answered 413 without being read, prints
// nothing, and the server goes on.
TEST(Robustness, RequestsAboveTheLimitAreRefusedUnread) {
  ServerProcess p;
  int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();
  const uint64_t limit = uint64_t{64} << 20;

  {  // Announced as one byte too many: answered before any of it is sent.
    RawConnection c(port);
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(limit + 1) + "\r\n\r\n"));
    auto r = c.Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Request body too large: the limit for a request body is 64 MiB\n");
  }
  {  // Chunked, so only counting tells: cut off once it passes the limit.
    RawConnection c(port);
    std::string boundary = "b0undary";
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
               "Content-Type: multipart/form-data; boundary=" +
               boundary + "\r\n\r\n"));
    std::string head = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.zpl\""
                       "\r\n\r\n";
    auto chunk = [](std::string_view data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return std::string(size) + std::string(data) + "\r\n";
    };
    bool sent = c.Send(chunk(head));
    const std::string piece(1 << 20, 'Z');
    for (uint64_t total = 0; sent && total <= limit; total += piece.size()) {
      sent = c.Send(chunk(piece));
    }
    auto r = c.Read(20s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
  }
  // A label well below the limit still prints (to a printer that does not exist here: the
  // attempt is what shows).
  auto ok = RawExchange(port, postForm(urlEncodedLabel("^XA^FDok^FS^XZ")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(p.WaitForLog("Number of labels printed increased to: 1"));
  EXPECT_EQ(p.Log().find("Number of labels printed increased to: 2"), std::string::npos);
}

}  // namespace
