// The real server against what used to hurt it: children holding its sockets, hostile
// documents, oversized uploads, and a stop in the middle of a document.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/form_label.h"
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

std::string postForm(std::string_view body) {
  return RawRequest("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n", body);
}

// The same post asking for the JSON outcome of each label.
std::string postFormForJSON(std::string_view body) {
  return RawRequest("POST", "/",
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Accept: application/vnd.printserver.outcome+json\r\n",
                    body);
}

// Everything under the temporary folder `tmp`, as paths relative to it, but the server's own
// private folder itself ("printserver-..."): what the server or a document left behind.
std::vector<std::string> leftovers(const fs::path& tmp) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(tmp)) {
    fs::path relative = fs::relative(entry.path(), tmp);
    bool own_folder = entry.is_directory() && relative.parent_path().empty() &&
                      relative.string().starts_with("printserver-");
    if (!own_folder) found.push_back(relative.string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The regular files anywhere under `dir`.
std::vector<std::string> filesUnder(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The first running Ghostscript child of `server`, waiting for it a while; -1 when none came.
pid_t ghostscriptChild(pid_t server) {
  for (int i = 0; i < 400; ++i) {
    for (pid_t kid : childrenOf(server)) {
      if (readText("/proc/" + std::to_string(kid) + "/comm").starts_with("gs")) return kid;
    }
    std::this_thread::sleep_for(25ms);
  }
  return -1;
}

// The value of `name` in the environment of process `pid`, or "" when it has none.
std::string environmentOf(pid_t pid, const std::string& name) {
  std::string env = readText("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    std::string_view entry(env.data() + at, (end == std::string::npos ? env.size() : end) - at);
    if (entry.starts_with(name + "=")) return std::string(entry.substr(name.size() + 1));
    at = end == std::string::npos ? env.size() : end + 1;
  }
  return "";
}

// The values after the name of one line of /proc/PID/limits ("Max address space").
std::string limitOf(pid_t pid, const std::string& name) {
  std::istringstream limits(readText("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(name)) continue;
    std::istringstream values(line.substr(name.size()));
    std::string soft, hard;
    values >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// The continuation lines of `log` (the lines of a message after its first, such as Ghostscript's
// output) that start with `prefix`, without either.
std::vector<std::string> linesStartingWith(const std::string& log, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  const std::string continued = std::string(logging::kContinuation) + prefix;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(continued)) found.push_back(line.substr(continued.size()));
  }
  return found;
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
    // The system renames the process before it closes the close-on-exec descriptors of its
    // exec, so the list is taken a moment after the name changed.
    script << "#!/bin/sh\nsleep 60 &\necho $! > '" << pidFile.string() << "'\n"
           << "i=0; while [ \"$(cat /proc/$!/comm)\" != sleep ] && [ $i -lt 200 ]; do\n"
           << "  sleep 0.05; i=$((i+1)); done\nsleep 0.3\n"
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
    auto r = RawExchange(port, postForm(testsupport::LabelField(c.document)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(p.Log().find(c.line), std::string::npos) << p.Log();
  }
  long after = statusKB(p.Pid(), "VmHWM");
  // The raster is read page by page and a too large page is refused at its header: the peak
  // hardly moves (it rose by about 250 MB when the raster was read whole).
  EXPECT_LT(after - before, 32 * 1024) << "VmHWM " << before << " kB -> " << after << " kB";
  EXPECT_EQ(leftovers(tmp), std::vector<std::string>{}) << "left in the temporary folder";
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
  ASSERT_TRUE(c.Send(postForm(testsupport::LabelField("%!PS-Adobe-3.0\n{ 1 pop } loop\n"))));
  pid_t gs = ghostscriptChild(p.Pid());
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
  // A server stopped at once removes no folder, but nothing of the document stays.
  EXPECT_EQ(filesUnder(tmp), std::vector<std::string>{}) << "left in the temporary folder";
}

// A document is a program, and Ghostscript's safe mode still lets it read, write, list and
// delete files in its temporary folder. Each run gets an empty folder of its own: whatever a
// document tries, it reaches no file outside that folder (not a file in the system's temporary
// folder, not an upload or document in the server's own), and the reply tells only that the
// run failed, never what Ghostscript printed.
TEST(Robustness, DocumentsReachNoFileOutsideTheirOwnRunFolder) {
  ServerProcess p;
  fs::path tmp = p.Dir().parent_path() / "tmp";
  fs::create_directories(tmp);
  p.SetEnv("TMPDIR", tmp.string());
  int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout() << p.Log();

  // A first document makes the server's own folder, where the next one would lie.
  auto first = RawExchange(port, postForm(testsupport::LabelField("%!PS-Adobe-3.0\nshowpage\n")));
  ASSERT_TRUE(first.has_value());
  fs::path own;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with("printserver-")) own = entry.path();
  }
  ASSERT_FALSE(own.empty()) << "no private folder in " << tmp;
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  {
    std::ofstream(tmp / "planted.txt") << "SECRET-IN-TMP\n";
    std::ofstream(own / "planted.txt") << "SECRET-IN-SPILL\n";
  }
  const std::string t = tmp.string(), o = own.string();
  const std::string document =
      R"(%!PS-Adobe-3.0
/err (%stderr) (w) file def
/say { err exch writestring } def
/report { exch (PROBE ) say say (=) say say (\n) say err flushfile } def
/tryread { mark exch { (r) file 200 string readline pop } stopped { cleartomark (DENIED) } { exch pop } ifelse report } def
/trywrite { mark exch { (w) file dup (WRITTEN-BY-DOCUMENT) writestring closefile (DONE) } stopped { cleartomark (DENIED) } { exch pop } ifelse report } def
/trydelete { mark exch { deletefile (DONE) } stopped { cleartomark (DENIED) } { exch pop } ifelse report } def
/tryrename { mark 3 1 roll { renamefile (DONE) } stopped { cleartomark (DENIED) } { exch pop } ifelse report } def
/trylist { mark exch { { (LISTED) exch report } 1024 string filenameforall (DONE) } stopped { cleartomark (DENIED) } { exch pop } ifelse report } def
(READ tmp) ()" +
      t + R"(/planted.txt) tryread
(READ own) ()" +
      o + R"(/planted.txt) tryread
(WRITE tmp) ()" +
      t + R"(/written.txt) trywrite
(WRITE own) ()" +
      o + R"(/written.txt) trywrite
(DELETE tmp) ()" +
      t + R"(/planted.txt) trydelete
(DELETE own) ()" +
      o + R"(/planted.txt) trydelete
(RENAME own) ()" +
      o + R"(/planted.txt) ()" + o + R"(/renamed.txt) tryrename
(LIST tmp) ()" +
      t + R"(/*) trylist
(LIST own) ()" +
      o + R"(/*) trylist
(TEMPFILE own) mark ()" +
      o +
      R"(/evil) (w) { .tempfile closefile pop (DONE) } stopped { cleartomark (DENIED) } { exch pop } ifelse report
(GETENV) mark { (TMPDIR) getenv { } { (UNSET) } ifelse } stopped { cleartomark (DENIED) } { exch pop } ifelse report
null (w) .tempfile /runfile exch def /runname exch def
runfile (mine) writestring runfile closefile
(RUNFILE) runname report
(READ run) runname tryread
(LIST run) ()" +
      t + R"(/*) trylist
(END) (REACHED) report
this-document-ends-with-an-error
)";
  auto r = RawExchange(port, postFormForJSON(testsupport::LabelField(document)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 502) << r->body;
  auto body = nlohmann::json::parse(r->body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << r->body;
  EXPECT_EQ(body["labels"][0]["error"], "exit status 1") << r->body;
  for (const char* text : {"SECRET", "PROBE", "Error", "undefined", "Ghostscript", "gs-run-"}) {
    EXPECT_EQ(r->body.find(text), std::string::npos) << text << " in " << r->body;
  }

  // What the document found, from the log (Ghostscript's messages go there alone).
  ASSERT_TRUE(p.WaitForLog("PROBE END=REACHED")) << p.Log();
  const std::string log = p.Log();
  for (const char* denied : {"READ tmp", "READ own", "WRITE tmp", "WRITE own", "DELETE tmp",
                             "DELETE own", "RENAME own", "TEMPFILE own", "GETENV"}) {
    EXPECT_NE(log.find(std::string("PROBE ") + denied + "=DENIED\n"), std::string::npos)
        << denied << "\n"
        << log;
  }
  // Its own folder works as a temporary folder, and is all it sees.
  EXPECT_NE(log.find("PROBE READ run=mine\n"), std::string::npos) << log;
  auto runfile = linesStartingWith(log, "PROBE RUNFILE=");
  ASSERT_EQ(runfile.size(), 1u) << log;
  fs::path run_folder = fs::path(runfile[0]).parent_path();
  EXPECT_EQ(run_folder.parent_path(), tmp);
  EXPECT_TRUE(run_folder.filename().string().starts_with("gs-run-")) << run_folder;
  EXPECT_FALSE(fs::exists(run_folder)) << "the run's folder outlived the run";
  auto listed = linesStartingWith(log, "PROBE LISTED=");
  EXPECT_EQ(listed, std::vector<std::string>{runfile[0]}) << log;

  // The planted files are untouched and nothing was added anywhere.
  EXPECT_EQ(readText(tmp / "planted.txt"), "SECRET-IN-TMP\n");
  EXPECT_EQ(readText(own / "planted.txt"), "SECRET-IN-SPILL\n");
  fs::path own_name = own.filename();
  EXPECT_EQ(leftovers(tmp), (std::vector<std::string>{"planted.txt", (own_name / "planted.txt")}));

  auto after = RawExchange(port, postForm(testsupport::LabelField("^XA^FDafter^FS^XZ")));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
}

// A document that allocates without end meets the run's memory limit (the address space
// Ghostscript may take) and fails there; the server goes on.
TEST(Robustness, DocumentThatAllocatesWithoutEndFailsAtTheMemoryLimit) {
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
  ASSERT_TRUE(c.Send(postFormForJSON(
      testsupport::LabelField("%!PS-Adobe-3.0\n/a [] def { /a [ a 100000 array ] def } loop\n"))));
  pid_t gs = ghostscriptChild(p.Pid());
  ASSERT_GT(gs, 0) << "Ghostscript did not start: " << p.Log();
  // Read while it runs: its limit, and its temporary folder (a new one of its own).
  const std::string address_space = limitOf(gs, "Max address space");
  const fs::path run_folder = environmentOf(gs, "TMPDIR");
  EXPECT_EQ(address_space, "536870912 536870912");
  EXPECT_EQ(run_folder.parent_path(), tmp);
  EXPECT_TRUE(run_folder.filename().string().starts_with("gs-run-")) << run_folder;
  EXPECT_EQ(environmentOf(gs, "TEMP"), run_folder.string());
  EXPECT_EQ(environmentOf(gs, "TMP"), run_folder.string());

  auto r = c.Read(60s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 502) << r->body;
  auto body = nlohmann::json::parse(r->body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << r->body;
  EXPECT_EQ(body["labels"][0]["error"], "exit status 1") << r->body;
  EXPECT_NE(p.Log().find("Error: /VMerror"), std::string::npos) << p.Log();
  EXPECT_FALSE(fs::exists(run_folder)) << "the run's folder outlived the run";
  EXPECT_EQ(leftovers(tmp), std::vector<std::string>{});

  auto after = RawExchange(port, postForm(testsupport::LabelField("^XA^FDafter^FS^XZ")));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
  EXPECT_TRUE(p.Running());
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
  auto ok = RawExchange(port, postForm(testsupport::LabelField("^XA^FDok^FS^XZ")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(p.WaitForLog("Number of labels printed increased to: 1"));
  EXPECT_EQ(p.Log().find("Number of labels printed increased to: 2"), std::string::npos);
}

}  // namespace

namespace {

// The descriptors `pid` holds open.
size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

// With its descriptors limited to 256, the server caps its connections below the limit, so
// 400 clients that open connections and trickle heads (and open new ones as theirs are
// closed) never make it run out: a fresh client is answered, and the log does not fill with
// failed accepts.
TEST(Robustness, SlowHeadsAtALowDescriptorLimitLeaveRoomForAFreshClient) {
  ServerProcess p;
  p.SetDescriptorLimit(256);
  const int port = ServerProcess::FreePort();
  p.WriteConfig(ServerProcess::ConfigJSON(port));
  p.Start();
  ASSERT_TRUE(p.WaitForPort(port));
  ASSERT_TRUE(p.WaitForLog("Open files: up to 256; connections: up to 88 per listener")) << p.Log();

  const std::string partial = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<std::unique_ptr<RawConnection>> slow;
  size_t most = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 400; ++i) {
      if (static_cast<size_t>(i) < slow.size() && !slow[i]->Closed() && slow[i]->Send("x")) {
        continue;  // still open: it trickles on
      }
      auto c = std::make_unique<RawConnection>(port);
      c->Send(partial);
      if (static_cast<size_t>(i) < slow.size()) {
        slow[i] = std::move(c);
      } else {
        slow.push_back(std::move(c));
      }
    }
    most = std::max(most, openDescriptors(p.Pid()));
    auto info = RawExchange(port, RawRequest("GET", "/info"));
    ASSERT_TRUE(info.has_value()) << "round " << round << ": a fresh client got no answer";
    EXPECT_EQ(info->status, 200);
  }
  EXPECT_LT(most, 256u) << "the server reached its descriptor limit";
  const std::string log = p.Log();
  EXPECT_LE(countOf(log, "Too many open files"), 1u) << log;
  EXPECT_TRUE(p.Running());
}
