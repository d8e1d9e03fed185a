// The real server against faults around it: a print scheduler killed in the middle of a job, a
// full temporary folder, a log that fills its disk or is removed, and clients that give up in
// the middle of an upload, a reply or a TLS handshake. Each time the server must keep serving,
// say what happened in its log, print nothing twice and leave nothing behind.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_support.h"
#include "support/form_label.h"
#include "support/printer_stack.h"
#include "support/raw_http.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using faults::Client;
using faults::DescriptorsSettleAt;
using faults::OpenDescriptors;
using faults::SmallDisk;
using testsupport::PrinterStack;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::ServerProcess;

constexpr const char* kBoundary = "faultboundary1x8GcDqRMzT";

std::string labelRequest(std::string_view document) {
  return RawRequest("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n",
                    testsupport::LabelField(document));
}

// Posts one label as a form value; the reply's status, 0 when none came.
int postLabel(int port, std::string_view document) {
  auto r = RawExchange(port, labelRequest(document));
  return r ? r->status : 0;
}

// The end of a multipart request body after its one file.
std::string uploadTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

// The head of a multipart request carrying one file of `size` bytes: the request line, the
// headers (Content-Length counts the whole body) and the body up to the file's first byte.
std::string uploadHead(size_t size) {
  std::string partHead = std::string("--") + kBoundary +
                         "\r\nContent-Disposition: form-data; name=\"file\"; "
                         "filename=\"label.zpl\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string tail = uploadTail();
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
         std::string(kBoundary) +
         "\r\nContent-Length: " + std::to_string(partHead.size() + size + tail.size()) +
         "\r\n\r\n" + partHead;
}

// Sends a whole multipart upload of `content`; true when a reply came back.
bool upload(int port, const std::string& content) {
  Client c(port);
  if (!c.Send(uploadHead(content.size())) || !c.Send(content) || !c.Send(uploadTail()))
    return false;
  return c.Receive(12).starts_with("HTTP/1.1 ");
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The first line of `text` that contains `needle` (without its line end), or "".
std::string lineWith(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', at);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Names of the entries in `dir` (empty when it is empty or missing).
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// Names of the files anywhere under `dir`, relative to it (empty when there are none): the
// server keeps its temporary files in a private folder inside the temporary folder.
std::vector<std::string> filesUnder(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) names.push_back(fs::relative(it->path(), dir).string());
  }
  return names;
}

// A started server on 127.0.0.1 printing to "zebra" of the stack named by CUPS_SERVER.
struct Served {
  ServerProcess process;
  int port = ServerProcess::FreePort();

  void Start(std::string_view extraConfig = "") {
    process.WriteConfig(ServerProcess::ConfigJSON(port, extraConfig));
    process.Start();
    ASSERT_TRUE(process.WaitForPort(port)) << process.Stdout() << process.Log();
  }

  // The server still answers a plain request.
  bool Serving() {
    auto r = RawExchange(port, RawRequest("GET", "/info"));
    return r && r->status == 200 && process.Running();
  }
};

// ---------------------------------------------------------------------------------------------
// The print scheduler

// True once the scheduler is storing a document that has not fully arrived: cupsd receives a
// request body into a spool file named by eight hex digits and renames it when it is complete.
bool receivingDocument(const fs::path& spool) {
  for (const auto& name : entries(spool)) {
    if (name.size() == 8 && name.find_first_not_of("0123456789abcdef") == std::string::npos &&
        fs::is_regular_file(spool / name) && fs::file_size(spool / name) > 0)
      return true;
  }
  return false;
}

TEST(SchedulerFault, KilledInTheMiddleOfAJobThenStartedAgainLaterLabelsPrintOnce) {
  PrinterStack stack({"zebra"});
  Served s;
  s.Start();
  ASSERT_EQ(postLabel(s.port, "^XA^FDbefore^FS^XZ"), 200);
  ASSERT_EQ(stack.WaitForJobs(0, 1), std::vector<std::string>{"^XA^FDbefore^FS^XZ"});

  // A label large enough that its transfer to the scheduler takes a while: the scheduler is
  // killed while it arrives. (30 MiB stays below what an upload may keep in memory.)
  const std::string big = "^XA^FD" + std::string(30 << 20, 'B') + "^FS^XZ";
  std::thread poster([&] { upload(s.port, big); });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!receivingDocument(stack.SpoolDir()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  bool caught = receivingDocument(stack.SpoolDir());
  stack.KillScheduler();
  poster.join();
  ASSERT_TRUE(caught) << "the large label never reached the scheduler: " << s.process.Log();
  EXPECT_TRUE(s.process.WaitForLog("Number of labels printed increased to: 2"));
  std::string log = s.process.Log();
  std::string cut = lineWith(log, "Write failed: ");
  if (cut.empty()) cut = lineWith(log, "EndDocument failed: ");
  EXPECT_NE(cut, "") << "the cut job is not in the log";

  // While the scheduler is away a label fails with the reason, and is not kept to print later.
  ASSERT_EQ(postLabel(s.port, "^XA^FDwhile away^FS^XZ"), 200);
  EXPECT_TRUE(s.process.WaitForLog("Number of labels printed increased to: 3"));
  std::string away = lineWith(s.process.Log().substr(log.size()), " failed: ");
  EXPECT_NE(away.find("print scheduler"), std::string::npos) << away;

  stack.StartScheduler();
  // One after the other, then several at once (the server serves them on several threads).
  std::vector<std::string> sent;
  for (int i = 0; i < 4; ++i) {
    sent.push_back("^XA^FDafter " + std::to_string(i) + "^FS^XZ");
    EXPECT_EQ(postLabel(s.port, sent.back()), 200) << sent.back();
  }
  std::vector<std::thread> clients;
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i) {
    sent.push_back("^XA^FDtogether " + std::to_string(i) + "^FS^XZ");
    clients.emplace_back([&, i, label = sent.back()] { statuses[i] = postLabel(s.port, label); });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, std::vector<int>(4, 200));

  std::vector<std::string> printed = stack.WaitForJobs(1, sent.size(), 30s);
  // Anything the restarted scheduler might still send (a retried or revived job) shows now.
  std::this_thread::sleep_for(2s);
  printed = stack.WaitForJobs(1, 0, 0ms);
  EXPECT_EQ(sorted(printed), sorted(sent))
      << "printed " << printed.size() << " jobs after the restart; the cut label and the one "
      << "posted while the scheduler was away must not print, every later label exactly once";
  EXPECT_TRUE(s.Serving());
}

// ---------------------------------------------------------------------------------------------
// The temporary folder

TEST(TempFolderFault, FullWhileADocumentOrALargeUploadIsStored) {
  PrinterStack& stack = PrinterStack::Shared({"zebra"});
  Served s;
  SmallDisk tmp(s.process.Dir().parent_path() / "tmp", 256 << 10);
  if (!tmp.Mounted()) GTEST_SKIP() << "needs a private tmpfs: " << tmp.Error();
  s.process.SetEnv("TMPDIR", tmp.Dir().string());
  s.Start();

  // A PostScript document larger than the folder: it is stored for the converter first.
  std::string document = "%!PS-Adobe-3.0\n";
  while (document.size() < (400 << 10)) document += "% " + std::string(76, 'p') + "\n";
  document += "showpage\n";
  // More than an upload may keep in memory: the file goes to the temporary folder.
  const std::string largeFile(33 << 20, 'U');

  // Both lie in the server's own folder inside the temporary folder.
  const std::string own = tmp.Dir().string() + "/printserver-";
  struct Case {
    std::string name;
    std::function<void()> send;
    std::string line;  // what the log must say
    std::string file;  // the file it names
  } cases[] = {
      {"document", [&] { EXPECT_EQ(postLabel(s.port, document), 200); }, "write " + own,
       "/wxprint-"},
      {"large upload", [&] { upload(s.port, largeFile); },
       "Unable to store uploaded file: write " + own, "/form-"},
  };
  int small = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = stack.JobCount();
    size_t logged = s.process.Log().size();
    c.send();
    ASSERT_TRUE(s.process.WaitForLog(c.line)) << s.process.Log().substr(logged, 3000);
    std::string line = lineWith(s.process.Log().substr(logged), c.line);
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    EXPECT_NE(line.find(c.file), std::string::npos) << line;
    EXPECT_EQ(filesUnder(tmp.Dir()), std::vector<std::string>{}) << "half a file was left";

    // The next small label prints, once, and nothing of the failed one.
    std::string label = "^XA^FDsmall " + std::to_string(++small) + "^FS^XZ";
    ASSERT_EQ(postLabel(s.port, label), 200);
    EXPECT_EQ(stack.WaitForJobs(before, 1), std::vector<std::string>{label});
  }
  EXPECT_TRUE(stack.WaitUntilIdle());
  EXPECT_TRUE(s.Serving());
}

// ---------------------------------------------------------------------------------------------
// The log

// Posts a label, waits until it printed and checks the server still answers.
void printsAndServes(PrinterStack& stack, Served& s, const std::string& label) {
  size_t before = stack.JobCount();
  ASSERT_EQ(postLabel(s.port, label), 200);
  EXPECT_EQ(stack.WaitForJobs(before, 1), std::vector<std::string>{label});
  EXPECT_TRUE(s.Serving());
}

TEST(LogFault, ALogOnADeviceThatIsAlwaysFullLosesItsLinesButNothingElse) {
  PrinterStack& stack = PrinterStack::Shared({"zebra"});
  Served s;
  fs::create_symlink("/dev/full", s.process.Path("log.log"));
  s.Start();
  printsAndServes(stack, s, "^XA^FDlog on a full device^FS^XZ");
  EXPECT_TRUE(stack.WaitUntilIdle());
}

TEST(LogFault, ADiskThatFillsUpLosesTheLinesMeanwhileAndLoggingResumesOnceThereIsRoom) {
  PrinterStack& stack = PrinterStack::Shared({"zebra"});
  Served s;
  SmallDisk disk(s.process.Dir().parent_path() / "logdisk", 64 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << "needs a private tmpfs: " << disk.Error();
  fs::create_symlink(disk.Dir() / "log.log", s.process.Path("log.log"));
  s.Start();
  printsAndServes(stack, s, "^XA^FDroom^FS^XZ");
  EXPECT_TRUE(s.process.WaitForLog("Number of labels printed increased to: 1"));

  {  // Fill what is left of the disk, then the room left in the log's own last page.
    std::ofstream filler(disk.Dir() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  {
    std::FILE* log = std::fopen((disk.Dir() / "log.log").c_str(), "ab");
    ASSERT_NE(log, nullptr);
    std::setvbuf(log, nullptr, _IONBF, 0);
    for (int i = 0; i < 8192 && std::fputc('.', log) != EOF; ++i) {
    }
    std::fclose(log);
  }
  printsAndServes(stack, s, "^XA^FDno room^FS^XZ");
  EXPECT_EQ(s.process.Log().find("increased to: 2"), std::string::npos);

  fs::remove(disk.Dir() / "filler");
  printsAndServes(stack, s, "^XA^FDroom again^FS^XZ");
  EXPECT_TRUE(s.process.WaitForLog("Number of labels printed increased to: 3")) << s.process.Log();
  EXPECT_TRUE(stack.WaitUntilIdle());
}

TEST(LogFault, ARemovedLogIsMadeAgainAtTheNextLine) {
  PrinterStack& stack = PrinterStack::Shared({"zebra"});
  Served s;
  s.Start();
  printsAndServes(stack, s, "^XA^FDfirst^FS^XZ");
  ASSERT_TRUE(s.process.WaitForLog("Number of labels printed increased to: 1"));

  fs::remove(s.process.Path("log.log"));
  printsAndServes(stack, s, "^XA^FDsecond^FS^XZ");
  EXPECT_TRUE(s.process.WaitForLog("Number of labels printed increased to: 2"))
      << "log.log after its removal: " << s.process.Log();
  // The new file starts with the first line after the removal: nothing old is written again.
  EXPECT_EQ(s.process.Log().find("increased to: 1"), std::string::npos);
  EXPECT_EQ(count(s.process.Log(), "increased to: 2"), 1u);
  EXPECT_TRUE(stack.WaitUntilIdle());
}

// ---------------------------------------------------------------------------------------------
// The job journal

// The number of records GET /jobs lists (up to 50), -1 when it does not answer.
int journalRecords(int port) {
  auto r = RawExchange(port, RawRequest("GET", "/jobs"));
  if (!r || r->status != 200) return -1;
  return static_cast<int>(count(r->body, "\"source\":"));
}

TEST(JournalFault, ADamagedJournalIsMovedAsideAndAnUnopenableOneIsKeptInMemory) {
  PrinterStack& stack = PrinterStack::Shared({"zebra"});
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "unopenable");
    Served s;
    if (damaged) {
      s.process.WriteFile("journal.db", std::string(8192, 'x'));
    } else {
      fs::create_directories(s.process.Path("journal.db"));  // nothing can open a folder
    }
    s.Start();
    printsAndServes(stack, s, "^XA^FDjournal fault^FS^XZ");
    EXPECT_EQ(journalRecords(s.port), 1) << "the label was not recorded";
    const std::string log = s.process.Log();
    if (damaged) {
      EXPECT_EQ(count(log, "is damaged"), 1u) << log;
      bool aside = false;
      for (const auto& name : entries(s.process.Dir())) {
        aside = aside || name.starts_with("journal.db.damaged-");
      }
      EXPECT_TRUE(aside) << "the damaged file was not kept";
    } else {
      EXPECT_EQ(count(log, "Unable to open job journal"), 1u) << log;
      EXPECT_TRUE(fs::is_directory(s.process.Path("journal.db")));
    }
  }
  EXPECT_TRUE(stack.WaitUntilIdle());
}

TEST(JournalFault, AFullDiskLosesRecordsNotLabelsAndRecordingResumes) {
  PrinterStack& stack = PrinterStack::Shared({"zebra"});
  Served s;
  SmallDisk disk(s.process.Dir().parent_path() / "journaldisk", 512 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << "needs a private tmpfs: " << disk.Error();
  { std::ofstream(disk.Dir() / "journal.db"); }
  fs::create_symlink(disk.Dir() / "journal.db", s.process.Path("journal.db"));
  s.Start();
  printsAndServes(stack, s, "^XA^FDbefore^FS^XZ");
  {
    std::ofstream filler(disk.Dir() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  for (int i = 0; i < 3; ++i)
    printsAndServes(stack, s, "^XA^FDno room " + std::to_string(i) + "^FS^XZ");
  EXPECT_TRUE(s.process.WaitForLog("in the job journal: ")) << s.process.Log();
  EXPECT_EQ(count(s.process.Log(), "Unable to record a job in the job journal"), 1u)
      << "logged more than once";
  fs::remove(disk.Dir() / "filler");
  printsAndServes(stack, s, "^XA^FDroom again^FS^XZ");
  EXPECT_TRUE(s.process.WaitForLog("Job journal: recording again")) << s.process.Log();
  EXPECT_TRUE(stack.WaitUntilIdle());
}

// ---------------------------------------------------------------------------------------------
// Clients that give up

TEST(ClientFault, DisconnectsInTheMiddleOfAnUploadPrintNothingAndLeakNothing) {
  PrinterStack& stack = PrinterStack::Shared({"zebra"});
  Served s;
  fs::path tmp = s.process.Dir().parent_path() / "tmp";
  fs::create_directories(tmp);
  s.process.SetEnv("TMPDIR", tmp.string());
  s.Start();
  printsAndServes(stack, s, "^XA^FDwarm up^FS^XZ");
  const size_t warm = stack.JobCount();
  ASSERT_TRUE(upload(s.port, "^XA^FDwarm up upload^FS^XZ"));
  ASSERT_EQ(stack.WaitForJobs(warm, 1), std::vector<std::string>{"^XA^FDwarm up upload^FS^XZ"});
  const long baseline = faults::QuietDescriptors(s.process.Pid());
  const size_t jobs = stack.JobCount();

  const std::string form = labelRequest("^XA^FD" + std::string(200000, 'c') + "^FS^XZ");
  const std::string big(40 << 20, 'S');  // the part above 32 MiB goes to a temporary file
  struct Case {
    std::string name;
    std::function<void(Client&)> send;
    bool reset;
  } cases[] = {
      {"form cut half way, closed", [&](Client& c) { c.Send(form.substr(0, form.size() / 2)); },
       false},
      {"form cut half way, reset", [&](Client& c) { c.Send(form.substr(0, form.size() / 2)); },
       true},
      {"form cut after the headers",
       [&](Client& c) { c.Send(form.substr(0, form.find("\r\n\r\n") + 4)); }, true},
      {"upload cut in memory",
       [&](Client& c) {
         c.Send(uploadHead(big.size()));
         c.Send(std::string_view(big).substr(0, 1 << 20));
       },
       false},
      {"upload cut while stored on disk",
       [&](Client& c) {
         c.Send(uploadHead(big.size()));
         c.Send(std::string_view(big).substr(0, 36 << 20));
         // Until the server has the spilled part in its temporary file.
         for (int i = 0; i < 500 && filesUnder(tmp).empty(); ++i) {
           std::this_thread::sleep_for(10ms);
         }
       },
       true},
      {"upload cut before its closing boundary",
       [&](Client& c) {
         c.Send(uploadHead(5));
         c.Send("^XA^X");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; ++i) {
      Client client(s.port);
      ASSERT_TRUE(client.Connected());
      c.send(client);
      if (c.reset) {
        client.Reset();
      } else {
        client.Close();
      }
    }
    EXPECT_LE(DescriptorsSettleAt(s.process.Pid(), baseline), baseline);
    for (int i = 0; i < 500 && !filesUnder(tmp).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(filesUnder(tmp), std::vector<std::string>{}) << "a cut upload was left on disk";
  }
  EXPECT_EQ(count(s.process.Log(), "Number of labels printed increased to"), 2u);
  printsAndServes(stack, s, "^XA^FDafter the cut uploads^FS^XZ");
  EXPECT_EQ(stack.JobCount(), jobs + 1) << "a cut upload printed";
}

TEST(ClientFault, DisconnectsInTheMiddleOfALargeReplyLeakNothing) {
  Served s;
  // A large static file, served from the working folder's embed/ in place of the built-in one.
  const std::string large(8 << 20, 'r');
  fs::create_directories(s.process.Path("embed"));
  s.process.WriteFile("embed/bootstrap.min.css", large);
  s.Start();
  std::string request = RawRequest("GET", "/static/bootstrap.min.css");
  {
    Client c(s.port);
    ASSERT_TRUE(c.Send(request));
    ASSERT_TRUE(c.Receive(1024).starts_with("HTTP/1.1 200"));
  }
  const long baseline = faults::QuietDescriptors(s.process.Pid());

  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    for (int i = 0; i < 3; ++i) {
      Client c(s.port, 4096);
      ASSERT_TRUE(c.Send(request));
      EXPECT_TRUE(c.Receive(64 << 10).starts_with("HTTP/1.1 200"));
      if (reset) {
        c.Reset();
      } else {
        c.Close();
      }
    }
    EXPECT_LE(DescriptorsSettleAt(s.process.Pid(), baseline), baseline);
  }
  Client whole(s.port);
  ASSERT_TRUE(whole.Send(RawRequest("GET", "/static/bootstrap.min.css", "Connection: close\r\n")));
  std::string reply = whole.ReceiveAll();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with(large.substr(0, 64))) << "the whole reply still arrives";
  EXPECT_GE(reply.size(), large.size());
  EXPECT_TRUE(s.Serving());
}

// Out of descriptors, every accept fails at once: the server backs off between tries instead
// of spinning and flooding the log, makes room by closing the connection that waited longest
// for a request, and serves as before once descriptors are free again.
TEST(ClientFault, RunningOutOfDescriptorsBacksOffAndRecovers) {
  Served s;
  s.Start();
  ASSERT_TRUE(s.Serving());
  const pid_t pid = s.process.Pid();
  const long open = faults::QuietDescriptors(pid);
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit tight{static_cast<rlim_t>(open + 4), old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<Client>(s.port));
    ASSERT_TRUE(idle.back()->Connected());  // the system's backlog takes them
  }
  std::this_thread::sleep_for(1500ms);
  const auto cut = std::count_if(idle.begin(), idle.end(), [](const auto& c) {
    char byte;
    return ::recv(c->Fd(), &byte, 1, MSG_DONTWAIT) == 0;
  });
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  // 5 ms doubling up to 1 s: about nine tries in 1.5 s, where a spinning loop makes
  // thousands.
  const size_t failures = count(s.process.Log(), "http: Accept error: ");
  EXPECT_GE(failures, 3u) << s.process.Log();
  EXPECT_LE(failures, 14u);
  EXPECT_GE(cut, 1) << "no waiting client made room";
  idle.clear();
  EXPECT_TRUE(s.Serving());
  EXPECT_LE(faults::DescriptorsSettleAt(pid, open), open);
}

// A TLS client hello, as an OpenSSL client would send it first.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants the server's answer: the hello is in `out`
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// One whole HTTPS exchange (certificate not checked: the server's own is self-signed).
std::string httpsGet(int port, const std::string& target) {
  Client c(port);
  if (!c.Connected()) return "";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.Fd());
  std::string reply;
  if (SSL_connect(ssl) == 1) {
    std::string request = RawRequest("GET", target, "Connection: close\r\n");
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return reply;
}

TEST(ClientFault, DisconnectsInTheMiddleOfATlsHandshakeLeakNothing) {
  Served s;
  const int securePort = ServerProcess::FreePort();
  s.Start(R"("use_ssl": true, "secure_port": ")" + std::to_string(securePort) + "\"");
  ASSERT_TRUE(s.process.WaitForPort(securePort)) << s.process.Log();
  ASSERT_TRUE(httpsGet(securePort, "/info").starts_with("HTTP/1.1 200"));
  const long baseline = faults::QuietDescriptors(s.process.Pid());
  const std::string hello = clientHello();
  ASSERT_GT(hello.size(), 10u);

  struct Case {
    std::string name;
    std::function<void(Client&)> send;
  } cases[] = {
      {"nothing sent", [](Client&) {}},
      {"half a client hello", [&](Client& c) { c.Send(hello.substr(0, hello.size() / 2)); }},
      {"after the server's hello",
       [&](Client& c) {
         c.Send(hello);
         EXPECT_FALSE(c.Receive(1).empty()) << "the server answered the hello";
       }},
      {"not TLS at all", [](Client& c) { c.Send(RawRequest("GET", "/info")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 10; ++i) {
      Client client(securePort);
      ASSERT_TRUE(client.Connected());
      c.send(client);
      if (i % 2 == 0) {
        client.Reset();
      } else {
        client.Close();
      }
    }
    EXPECT_LE(DescriptorsSettleAt(s.process.Pid(), baseline), baseline);
  }
  {  // Handshakes left hanging (the clients stay connected) hold up nobody else.
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 4; ++i) {
      stalled.push_back(std::make_unique<Client>(securePort));
      stalled.back()->Send(hello.substr(0, hello.size() / 2));
    }
    EXPECT_TRUE(httpsGet(securePort, "/info").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(s.Serving());
  }
  EXPECT_LE(DescriptorsSettleAt(s.process.Pid(), baseline), baseline);
  EXPECT_TRUE(httpsGet(securePort, "/info").starts_with("HTTP/1.1 200"));
}

}  // namespace
