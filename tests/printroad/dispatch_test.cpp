// Tests of print dispatch through the recording fake spooler and a fake Ghostscript runner.
#include "printroad/dispatch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "ghostscript/ghostscript.h"
#include "logging/logger.h"
#include "support/fake_spooler.h"
#include "support/gfa_decode.h"
#include "support/log_capture.h"
#include "support/test_pdf.h"

namespace printroad {
namespace {

namespace fs = std::filesystem;
using fake::SpoolerCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<std::string> kJobOps = {"Open",    "StartDocument", "StartPage", "Write",
                                          "EndPage", "EndDocument",   "Close"};

using testsupport::LogCapture;

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    std::string pattern = (fs::temp_directory_path() / "dispatch-test-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    temp_ = root_ / "tmp";
    fs::create_directory(temp_);
    if (const char* old = getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", temp_.c_str(), 1);
  }
  ~DispatchTest() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }

  // Everything in the temporary folder but the server's own private folder itself (whose
  // content does count).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(temp_)) {
      bool own_folder = entry.is_directory() && entry.path().parent_path() == temp_ &&
                        entry.path().filename().string().starts_with("printserver-");
      if (!own_folder) names.push_back(entry.path().string());
    }
    return names;
  }

  fake::FakeSpooler spooler_{{"P1", "P2"}};
  Backend backend_{&spooler_};
  LogCapture log_;
  fs::path root_;
  fs::path temp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(DispatchTest, RawJobIsOneDocumentOfOnePageClosedAtTheEnd) {
  const char bytes[] = "^XA^FDLabel\0\xFF\x80^FS^XZ";
  const std::string data(bytes, sizeof bytes - 1);
  (void)Printer("P1", &backend_).PrintRaw(data);
  EXPECT_THAT(
      spooler_.Calls(),
      ElementsAre(
          SpoolerCall{.op = "Open", .printer = "P1"},
          SpoolerCall{
              .op = "StartDocument", .printer = "P1", .doc_name = "Wexlow", .datatype = "RAW"},
          SpoolerCall{.op = "StartPage", .printer = "P1"},
          SpoolerCall{.op = "Write", .printer = "P1", .data = data},
          SpoolerCall{.op = "EndPage", .printer = "P1"},
          SpoolerCall{.op = "EndDocument", .printer = "P1"},
          SpoolerCall{.op = "Close", .printer = "P1"}));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(DispatchTest, EveryFailingStepIsLoggedAndTheJobStillRunsToClose) {
  struct Case {
    std::vector<std::string> failing;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"StartDocument"}, {"StartDocument failed: The handle is invalid."}},
      {{"StartPage"}, {"StartPage failed: The handle is invalid."}},
      {{"EndPage"}, {"EndPage failed: The handle is invalid."}},
      // A label that may not have printed is never silent.
      {{"Write"}, {"Write failed: The handle is invalid."}},
      {{"EndDocument"}, {"EndDocument failed: The handle is invalid."}},
      {{"Close"}, {"Close failed: The handle is invalid."}},
      // Each failing step has its line, in order, and the steps between still run.
      {{"StartDocument", "StartPage", "EndPage"},
       {"StartDocument failed: The handle is invalid.", "StartPage failed: The handle is invalid.",
        "EndPage failed: The handle is invalid."}},
      {{"StartPage", "EndDocument"},
       {"StartPage failed: The handle is invalid.", "EndDocument failed: The handle is invalid."}},
      {{"StartDocument", "StartPage", "Write", "EndPage", "EndDocument", "Close"},
       {"StartDocument failed: The handle is invalid.", "StartPage failed: The handle is invalid.",
        "Write failed: The handle is invalid.", "EndPage failed: The handle is invalid.",
        "EndDocument failed: The handle is invalid.", "Close failed: The handle is invalid."}},
  };
  for (const auto& c : cases) {
    fake::FakeSpooler spooler({"P1"});
    Backend backend{&spooler};
    LogCapture log;
    for (const auto& op : c.failing) spooler.Fail(op, "The handle is invalid.");
    (void)Printer("P1", &backend).PrintRaw("^XA^XZ");
    EXPECT_EQ(spooler.Ops(), kJobOps) << c.failing[0];
    EXPECT_EQ(log.Lines(), c.lines) << c.failing[0];
  }
}

// A spooler whose own whole-job operation fails with the given step and message.
class WholeJobSpooler : public fake::FakeSpooler {
 public:
  explicit WholeJobSpooler(printer::Error error) : error_(std::move(error)) {}
  std::expected<uint32_t, printer::Error> SubmitJob(std::string_view, std::string_view,
                                                    std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }

 private:
  printer::Error error_;
};

TEST_F(DispatchTest, WholeJobFailureGivesOneLineNamingItsStep) {
  const std::pair<printer::Error, std::string> cases[] = {
      {{"The printer or class does not exist.", "Open"},
       R"(Open printer, "P1" failed: The printer or class does not exist.)"},
      {{"Printer \"P1\" is not accepting jobs.", "StartDocument"},
       R"(StartDocument failed: Printer "P1" is not accepting jobs.)"},
      {{"Broken pipe", "Write"}, "Write failed: Broken pipe"},
      {{"no step given"}, R"(Printing on "P1" failed: no step given)"},
  };
  for (const auto& [error, line] : cases) {
    WholeJobSpooler spooler(error);
    Backend backend{&spooler};
    LogCapture log;
    (void)Printer("P1", &backend).PrintRaw("^XA^XZ");
    EXPECT_THAT(log.Lines(), ElementsAre(line));
  }
}

TEST_F(DispatchTest, OutcomeCarriesTheJobIdOrTheFirstFailure) {
  struct Case {
    std::string printer;
    std::vector<std::string> failing;
    std::string data;
    bool ok;
    uint32_t job_id;
    std::string error;
  };
  const Case cases[] = {
      {"P1", {}, "^XA^XZ", true, 1, ""},
      {"Nope", {}, "^XA^XZ", false, 0, "The printer name is invalid."},
      {"P1", {}, "", false, 0, "Cannot send empty document to printer"},
      // A job that failed carries no id.
      {"P1", {"StartDocument"}, "^XA^XZ", false, 0, "StartDocument failed: broken"},
      {"P1", {"Write"}, "^XA^XZ", false, 0, "Write failed: broken"},
      {"P1", {"EndDocument"}, "^XA^XZ", false, 0, "EndDocument failed: broken"},
      // The first failure is the one reported.
      {"P1", {"StartPage", "EndPage"}, "^XA^XZ", false, 0, "StartPage failed: broken"},
      // Close comes after the spooler has the document: the label is on its way (a failed
      // whole job carries no id).
      {"P1", {"Close"}, "^XA^XZ", true, 0, ""},
  };
  for (const auto& c : cases) {
    fake::FakeSpooler spooler({"P1"});
    Backend backend{&spooler};
    LogCapture log;
    for (const auto& op : c.failing) spooler.Fail(op, "broken");
    JobOutcome outcome = Printer(c.printer, &backend).PrintRaw(c.data);
    SCOPED_TRACE(c.printer + " " + (c.failing.empty() ? "" : c.failing[0]) + " " + c.data);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.job_id, c.job_id);
    EXPECT_EQ(outcome.error, c.error);
  }

  // Ids follow the spooler's numbering; a spooler that gives none reports 0.
  spooler_.NumberJobsFrom(41);
  EXPECT_EQ(Printer("P1", &backend_).PrintRaw("a").job_id, 41u);
  EXPECT_EQ(Printer("P2", &backend_).PrintRaw("b").job_id, 42u);
  spooler_.NumberJobsFrom(0);
  JobOutcome none = Printer("P1", &backend_).PrintRaw("c");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.job_id, 0u);
}

TEST_F(DispatchTest, EmptyDataIsRefusedWithoutContactingTheSpooler) {
  (void)Printer("P1", &backend_).PrintRaw("");
  EXPECT_THAT(spooler_.Calls(), IsEmpty());
  EXPECT_THAT(log_.Lines(), ElementsAre("Cannot send empty document to printer"));
}

// A document read piece by piece: each piece is one write, in order. When a piece cannot be
// read the document is never ended (the spooler withdraws it on Close) and the reason is logged;
// a failed write stops the reading.
TEST_F(DispatchTest, RawDocumentInPieces) {
  struct Case {
    std::string what;
    std::vector<std::expected<std::string_view, std::string>> pieces;
    std::string failingOp;
    std::vector<std::string> ops;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> unended = {"Open",  "StartDocument", "StartPage",
                                            "Write", "Write",         "Close"};
  const Case cases[] = {
      {"whole",
       {"^XA", std::string_view("\0\xFF", 2), "^XZ", ""},
       "",
       {"Open", "StartDocument", "StartPage", "Write", "Write", "Write", "EndPage", "EndDocument",
        "Close"},
       {"^XA", std::string("\0\xFF", 2), "^XZ"},
       {}},
      {"unreadable after two pieces",
       {"^XA", "^FD", std::unexpected("disk error")},
       "",
       unended,
       {"^XA", "^FD"},
       {"Unable to read the document, not printed: disk error"}},
      {"unreadable from the start",
       {std::unexpected("disk error")},
       "",
       {},
       {},
       {"Unable to read the document: disk error"}},
      {"empty", {""}, "", {}, {}, {"Cannot send empty document to printer"}},
      {"write fails",
       {"^XA", "^XZ", ""},
       "Write",
       {"Open", "StartDocument", "StartPage", "Write", "EndPage", "EndDocument", "Close"},
       {"^XA"},
       // The label did not print: that shows in the log.
       {"Write failed: The handle is invalid."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::FakeSpooler spooler({"P1"});
    if (!c.failingOp.empty()) spooler.Fail(c.failingOp, "The handle is invalid.");
    Backend backend{&spooler};
    LogCapture log;
    std::size_t next = 0;
    (void)Printer("P1", &backend).PrintRawPieces([&] { return c.pieces.at(next++); });
    EXPECT_EQ(spooler.Ops(), c.ops);
    std::vector<std::string> writes;
    for (const SpoolerCall& call : spooler.Calls()) {
      if (call.op == "Write") writes.push_back(call.data);
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

// A spooler that takes a document in parts: whole or in pieces, every byte arrives once, in
// order, and the job ends normally; a spooler that takes nothing ends the job with a logged
// failure instead of a write loop that never ends.
TEST_F(DispatchTest, ShortWritesDeliverTheRestInOrder) {
  std::string document;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) document.push_back(static_cast<char>(b));
  }
  // Pieces of uneven sizes, so short counts fall inside and at the ends of pieces.
  const std::vector<std::size_t> cuts = {0, 100, 101, 400, 767, document.size()};
  struct Case {
    std::size_t takeAtMost;
    bool ok;
  };
  const Case cases[] = {{1, true}, {7, true}, {64, true}, {100, true}, {767, true}, {0, false}};
  for (const Case& c : cases) {
    for (bool inPieces : {false, true}) {
      SCOPED_TRACE(fmt::format("at most {} bytes a write, {}", c.takeAtMost,
                               inPieces ? "in pieces" : "whole"));
      fake::FakeSpooler spooler({"P1"});
      spooler.TakeAtMost(c.takeAtMost);
      Backend backend{&spooler};
      LogCapture log;
      JobOutcome outcome;
      if (inPieces) {
        std::size_t next = 0;
        outcome = Printer("P1", &backend).PrintRawPieces([&]() -> std::string_view {
          if (next + 1 >= cuts.size()) return {};
          std::string_view piece(document.data() + cuts[next], cuts[next + 1] - cuts[next]);
          ++next;
          return piece;
        });
      } else {
        outcome = Printer("P1", &backend).PrintRaw(document);
      }
      auto ops = spooler.Ops();
      ASSERT_GE(ops.size(), 3u);
      EXPECT_THAT(std::vector(ops.end() - 3, ops.end()),
                  ElementsAre("EndPage", "EndDocument", "Close"));
      auto jobs = spooler.Jobs();
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(outcome.ok, c.ok);
      if (c.ok) {
        EXPECT_EQ(jobs[0].data, document);
        EXPECT_THAT(log.Lines(), IsEmpty());
      } else {
        EXPECT_EQ(jobs[0].data, "");
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "Write"), 1);
        const std::size_t offered = inPieces ? cuts[1] - cuts[0] : document.size();
        const std::string line =
            fmt::format("Write failed: the spooler took 0 of {} bytes", offered);
        EXPECT_THAT(log.Lines(), ElementsAre(line));
        EXPECT_EQ(outcome.error, line);
      }
    }
  }
}

TEST_F(DispatchTest, PrinterThatCannotBeOpenedGivesOneQuotedLogLine) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"Nope", R"("Nope")"},
      {"", R"("")"},
      {"Lager \"Nord\"", R"("Lager \"Nord\"")"},
      {"\\\\server\\zebra", R"("\\\\server\\zebra")"},
      {"tab\there\nline\r\x01\x7f", R"("tab\there\nline\r\x01\x7f")"},
      {"Étiquettes 5", R"("Étiquettes 5")"},
      {"bad \xff byte", R"("bad \xff byte")"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    spooler_.ClearCalls();
    (void)Printer(c.name, &backend_).PrintRaw("^XA^XZ");
    EXPECT_THAT(log.Lines(),
                ElementsAre("Open printer, " + c.quoted + " failed: The printer name is invalid."));
    EXPECT_THAT(spooler_.Calls(), ElementsAre(SpoolerCall{.op = "Open", .printer = c.name}));
  }
}

TEST_F(DispatchTest, RenamedCopyPrintsToItsOwnName) {
  Printer original("P1", &backend_);
  Printer copy = original;
  copy.SetName("P2");
  (void)copy.PrintRaw("A");
  (void)original.PrintRaw("B");
  EXPECT_EQ(original.Name(), "P1");
  EXPECT_EQ(copy.Name(), "P2");
  auto jobs = spooler_.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].printer, "P2");
  EXPECT_EQ(jobs[0].data, "A");
  EXPECT_EQ(jobs[1].printer, "P1");
  EXPECT_EQ(jobs[1].data, "B");
}

TEST_F(DispatchTest, ConcurrentJobsStayApart) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      Printer printer(t % 2 ? "P1" : "P2", &backend_);
      for (int i = 0; i < 25; ++i) (void)printer.PrintRaw(fmt::format("job {} {}", t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  auto jobs = spooler_.Jobs();
  ASSERT_EQ(jobs.size(), 200u);
  std::set<std::string> seen;
  for (const auto& job : jobs) {
    EXPECT_TRUE(job.closed);
    EXPECT_EQ(job.doc_name, "Wexlow");
    int t = job.data[4] - '0';
    EXPECT_EQ(job.printer, t % 2 ? "P1" : "P2") << job.data;
    seen.insert(job.data);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(DispatchTest, ListsPrintersInTheSpoolersOrder) {
  spooler_.AddPrinter("Zebra ZP 450");
  EXPECT_THAT(GetAvailablePrinterNames(backend_), ElementsAre("P1", "P2", "Zebra ZP 450"));
  EXPECT_THAT(GetAvailablePrinters(backend_),
              ElementsAre(Printer("P1", &backend_), Printer("P2", &backend_),
                          Printer("Zebra ZP 450", &backend_)));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(DispatchTest, NoPrintersInstalledGivesEmptyListsAndNoLog) {
  fake::FakeSpooler empty;
  Backend backend{&empty};
  EXPECT_THAT(GetAvailablePrinterNames(backend), IsEmpty());
  EXPECT_THAT(GetAvailablePrinters(backend), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(DispatchTest, ListingFailureIsLoggedAndGivesAnEmptyList) {
  spooler_.Fail("ReadNames", "The RPC server is unavailable.");
  EXPECT_THAT(GetAvailablePrinterNames(backend_), IsEmpty());
  EXPECT_THAT(GetAvailablePrinters(backend_), IsEmpty());
  EXPECT_THAT(log_.Lines(), ElementsAre("ReadNames failed: The RPC server is unavailable.",
                                        "ReadNames failed: The RPC server is unavailable."));
}

// What the fake Ghostscript saw of the document file while it ran.
struct SeenDocument {
  std::vector<std::string> argv;
  fs::path path;
  std::string contents;
  fs::perms perms = fs::perms::none;
  bool regular_file = false;
};

// A runner standing in for Ghostscript: inspects the document file, writes `pages` where the
// command asks for them (when not empty) and ends with `status`.
ghostscript::Runner fakeGhostscript(SeenDocument& seen, std::string pages, int status = 0) {
  return [&seen, pages, status](const ghostscript::RunRequest& request,
                                const ghostscript::DataSink& on_data)
             -> std::expected<ghostscript::RunResult, std::string> {
    seen.argv = request.argv;
    seen.path = request.input_file.empty() ? request.argv.back() : request.input_file;
    seen.regular_file = fs::is_regular_file(seen.path);
    seen.perms = fs::status(seen.path).permissions();
    std::ifstream in(seen.path, std::ios::binary);
    seen.contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!pages.empty() && on_data) on_data(pages);
    return ghostscript::RunResult{status, status == 0 ? "" : "Unrecoverable error\n"};
  };
}

const char kDocumentBytes[] = "%PDF-1.4\n% a document with \0 and \xFF bytes\n%%EOF\n";
const std::string kDocument(kDocumentBytes, sizeof kDocumentBytes - 1);

TEST_F(DispatchTest, DocumentGoesToGhostscriptInAPrivateTemporaryFileThatIsThenDeleted) {
  SeenDocument seen;
  backend_.runner = (fakeGhostscript(seen, "P4\n8 1\n\xFF"));
  (void)Printer("P1", &backend_).Print(kDocument);
  EXPECT_TRUE(seen.regular_file);
  // In the server's own folder, never loose in the temporary folder where a Ghostscript run
  // of another document could reach it.
  const fs::path folder = seen.path.parent_path();
  EXPECT_EQ(folder.parent_path(), temp_);
  EXPECT_TRUE(folder.filename().string().starts_with("printserver-")) << folder;
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(std::regex_match(seen.path.filename().string(), std::regex("wxprint-[0-9]{9}")))
      << seen.path;
  EXPECT_EQ(seen.perms, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(seen.contents, kDocument);
  EXPECT_THAT(leftovers(), IsEmpty()) << "the document must not outlive its job";
}

#ifndef _WIN32
// Where Ghostscript's pages come back as labels.
TEST_F(DispatchTest, DocumentOutcomeIsThatOfItsRenderedJobOrGhostscriptsFailure) {
  SeenDocument seen;
  backend_.runner = fakeGhostscript(seen, "P4\n8 1\n\xFF");
  spooler_.NumberJobsFrom(7);
  JobOutcome printed = Printer("P1", &backend_).Print(kDocument);
  EXPECT_TRUE(printed.ok) << printed.error;
  EXPECT_EQ(printed.job_id, 7u);

  // The rendered pages meet a printer the spooler does not know.
  JobOutcome unknown = Printer("Nope", &backend_).Print(kDocument);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "The printer name is invalid.");

  backend_.runner = fakeGhostscript(seen, "", 1);
  JobOutcome failed = Printer("P1", &backend_).Print(kDocument);
  EXPECT_FALSE(failed.ok);
  // Why it failed, without Ghostscript's own words (those stay in the log).
  EXPECT_EQ(failed.error, "exit status 1");
  EXPECT_EQ(spooler_.Jobs().size(), 1u) << "a failed document sends nothing";
}
#endif

TEST_F(DispatchTest, DocumentFileIsDeletedWhenGhostscriptFails) {
  SeenDocument seen;
  {
    backend_.runner = (fakeGhostscript(seen, "", 1));
    (void)Printer("P1", &backend_).Print(kDocument);
  }
  EXPECT_EQ(seen.contents, kDocument);
  {
    backend_.runner =
        ([](const ghostscript::RunRequest&,
            const ghostscript::DataSink&) -> std::expected<ghostscript::RunResult, std::string> {
          return std::unexpected(std::string("cannot start"));
        });
    (void)Printer("P1", &backend_).Print(kDocument);
  }
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_THAT(spooler_.Calls(), IsEmpty());
  auto lines = log_.Lines();
  // Ghostscript's words follow its failure; a run that could not start has none.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "Error printing regular (non-raw) document: exit status 1");
  EXPECT_EQ(lines[2], "Unrecoverable error");
  EXPECT_EQ(lines[4], "Error printing regular (non-raw) document: cannot start");
}

TEST_F(DispatchTest, EachDocumentGetsAFileOfItsOwn) {
  std::mutex mutex;
  std::set<std::string> paths;
  backend_.runner = ([&](const ghostscript::RunRequest& request, const ghostscript::DataSink&)
                         -> std::expected<ghostscript::RunResult, std::string> {
    std::ifstream in(request.input_file, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mutex);
    paths.insert(request.input_file + "=" + contents);
    return ghostscript::RunResult{1, ""};
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i)
        (void)Printer("P1", &backend_).Print(fmt::format("%PDF-1.4 {} {}", t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(paths.size(), 30u);
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(DispatchTest, UnusableTemporaryFolderIsLoggedAndNothingRuns) {
  bool ran = false;
  backend_.runner =
      ([&](const ghostscript::RunRequest&,
           const ghostscript::DataSink&) -> std::expected<ghostscript::RunResult, std::string> {
        ran = true;
        return ghostscript::RunResult{};
      });
  setenv("TMPDIR", (root_ / "missing").c_str(), 1);
  (void)Printer("P1", &backend_).Print(kDocument);
  setenv("TMPDIR", temp_.c_str(), 1);
  EXPECT_FALSE(ran);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "create temporary folder in " + (root_ / "missing").string() +
                          ": No such file or directory");
}

TEST_F(DispatchTest, DocumentThatCannotBeWrittenWholeIsRemoved) {
  bool ran = false;
  backend_.runner =
      ([&](const ghostscript::RunRequest&,
           const ghostscript::DataSink&) -> std::expected<ghostscript::RunResult, std::string> {
        ran = true;
        return ghostscript::RunResult{};
      });
  // A file size limit makes the write fail part way (EFBIG) as a full disk would.
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {10, old_limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  (void)Printer("P1", &backend_).Print(std::string(1000, 'x'));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ran);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("write .*/wxprint-[0-9]{9}: File too large")))
      << lines[0];
  EXPECT_THAT(leftovers(), IsEmpty());
}

#ifndef _WIN32

TEST_F(DispatchTest, RenderedPagesGoToTheNamedPrinterAsOneRawJob) {
  const std::string name = "Lager \"Nord\" 100% & Co\t\\ é";
  spooler_.AddPrinter(name);
  SeenDocument seen;
  backend_.runner = (fakeGhostscript(seen, "P4\n8 1\n\xFFP4\n8 1\n\x0F"));
  (void)Printer(name, &backend_).Print(kDocument);
  auto jobs = spooler_.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].printer, name);
  EXPECT_EQ(jobs[0].doc_name, "Wexlow");
  EXPECT_EQ(jobs[0].datatype, "RAW");
  EXPECT_EQ(jobs[0].data, "^XA^FO0,0^GFA,1,1,1,!^FS^XZ\n^XA^FO0,0^GFA,1,1,1,0!^FS^XZ\n");
  EXPECT_TRUE(jobs[0].closed);
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(DispatchTest, PdfIsPrintedThroughTheRealGhostscript) {
  if (!ghostscript::RunProcess({"gs", "--version"})) GTEST_SKIP() << "gs is not installed";
  (void)Printer("P2", &backend_).Print(test_pdf::MakePDF(288, 432, {{{0, 0, 288, 432}}, {}}));
  auto jobs = spooler_.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].printer, "P2");
  auto labels = gfa::ParseLabels(jobs[0].data);
  ASSERT_TRUE(labels) << labels.error();
  ASSERT_EQ(labels->size(), 2u);
  // A page painted black all over, then a blank one: 812 x 1218 dots each, so the last byte
  // of a row holds 4 dots and 4 white padding bits.
  std::vector<uint8_t> black;
  for (int y = 0; y < 1218; ++y) {
    black.insert(black.end(), 101, 0xFF);
    black.push_back(0xF0);
  }
  EXPECT_EQ((*labels)[0].graphic.rows, black);
  EXPECT_EQ((*labels)[1].graphic.rows, std::vector<uint8_t>(102 * 1218, 0x00));
  EXPECT_EQ(log_.Lines().size(), 1u);
  EXPECT_THAT(leftovers(), IsEmpty());
}

#endif  // _WIN32

}  // namespace
}  // namespace printroad
