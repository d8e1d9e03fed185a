// Tests of document printing: the Windows command, the runner, logging and the ZPL rendering.
#include "ghostscript/ghostscript.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "logging/logger.h"
#include "support/gfa_decode.h"
#include "support/log_capture.h"
#include "support/test_pdf.h"

namespace ghostscript {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kWindowsGs[] = "C:\\Program Files\\gs\\gs9.20\\bin\\gswin32c.exe";

// Printer names that a shell or Ghostscript's own option parsing would mangle.
const std::vector<std::string> kHostileNames = {
    "Zebra ZP 450 (Copy 1)",      "Lager \"Nord\" 100% & Co", "a'b;c|d$(touch x)`e`>f<g*h?",
    "\\\\server\\share printer",  "%printer%other -dNOSAFER", "Étiquettes № 5 ラベル",
    "tab\there\nnewline\x01\x7f", "-sDEVICE=nullpage",        "",
};

using testsupport::LogCapture;

// Points TMPDIR (and so every temporary file of the code under test) at a private folder and
// checks that nothing is left in it afterwards.
class PrivateTempDir {
 public:
  explicit PrivateTempDir(std::string_view name = "gs-test") {
    std::string pattern = (fs::temp_directory_path() / fmt::format("{}-XXXXXX", name)).string();
    root_ = mkdtemp(pattern.data());
    dir_ = root_ / "tmp";
    fs::create_directory(dir_);
    if (const char* old = getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~PrivateTempDir() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }
  // Where the test keeps its own files (not the code's temporary folder).
  fs::path Root() const { return root_; }
  // The code's temporary folder (TMPDIR).
  fs::path Dir() const { return dir_; }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().string());
    return names;
  }

 private:
  fs::path root_;
  fs::path dir_;
  std::optional<std::string> old_;
};

std::string bracketed(const std::vector<std::string>& argv) {
  return fmt::format("[{}]", fmt::join(argv, " "));
}

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

TEST(BuildPrintArgs, IsTheWindowsCommandForPrinterAndFile) {
  EXPECT_THAT(
      buildPrintArgs("P1", "F"),
      ElementsAre(kWindowsGs, "-dPrinted", "-dNoCancel=true", "-sDEVICE=mswinpr2", "-dBATCH",
                  "-dNOPAUSE", "-dSAFER", "-q", "-dNumCopies=1", "-sOutputFile=%printer%P1", "F"));
  EXPECT_EQ(bracketed(buildPrintArgs("P1", "F")),
            std::string("[") + kWindowsGs +
                " -dPrinted -dNoCancel=true -sDEVICE=mswinpr2 -dBATCH -dNOPAUSE -dSAFER -q "
                "-dNumCopies=1 -sOutputFile=%printer%P1 F]");
}

TEST(RunProcess, PassesEveryArgumentUnchangedWithoutAShell) {
  for (const auto& name : kHostileNames) {
    std::vector<std::string> argv = buildPrintArgs(name, "C:\\Temp\\wxprint-123456789 $HOME *");
    std::vector<std::string> expected(argv.begin() + 1, argv.end());
    argv[0] = ARGS_ECHO;
    auto result = RunProcess(argv);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_status, 0);
    EXPECT_EQ(splitNul(result->output), expected) << name;
    EXPECT_EQ(expected[8], "-sOutputFile=%printer%" + name);
  }
}

TEST(RunProcess, CapturesBothOutputStreamsAndTheExitStatus) {
  auto result = RunProcess({"sh", "-c", "echo to-out; echo to-err >&2; echo again; exit 3"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_status, 3);
  EXPECT_EQ(result->output, "to-out\nto-err\nagain\n");
}

TEST(RunProcess, GivesTheProgramAnEmptyStandardInput) {
  // A program that reads its input must see the end at once, not wait for a keyboard.
  auto result = RunProcess({"sh", "-c", "cat; echo done"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output, "done\n");
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
  std::string old_path = getenv("PATH");
  setenv("PATH", "/nonexistent-dir:relative/dir", 1);
  auto missing = RunProcess({"gs", "-v"});
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "exec: \"gs\": executable file not found in $PATH");

  auto absent = RunProcess({kWindowsGs, "-q"});
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error(), HasSubstr("gswin32c.exe"));
}

// Print with a fake runner in place of Ghostscript.
class PrintTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_THAT(temp_.Leftovers(), ::testing::IsEmpty()) << "temporary files left behind";
  }

  // Runs Print and returns the raw jobs it handed on.
  std::vector<std::string> print(std::string_view printer, std::string_view file,
                                 const PageFit& fit = {}) {
    std::vector<std::string> sent;
    result_ = Print(
        printer, file, [&](std::string_view raw) { sent.emplace_back(raw); }, runner_, limits_,
        nullptr, fit);
    return sent;
  }

  std::expected<void, std::string> result_;  // what the last print() reported
  Runner runner_;                            // empty: the real Ghostscript
  DocumentLimits limits_;

  PrivateTempDir temp_;
  LogCapture log_;
};

// A runner that behaves like Ghostscript: hands `pages` to the data sink in pieces of
// `piece` bytes (as a pipe may), then ends with `status` and `output`, or reports itself
// stopped when the sink refused more; remembers the request.
Runner fakeGhostscript(std::vector<std::string>& seen, std::string pages, int status = 0,
                       std::string output = "", size_t piece = 3) {
  return [&seen, pages, status, output, piece](
             const RunRequest& request,
             const DataSink& on_data) -> std::expected<RunResult, std::string> {
    seen = request.argv;
    seen.push_back("input=" + request.input_file);
    for (size_t at = 0; at < pages.size(); at += piece) {
      if (!on_data(std::string_view(pages).substr(at, piece))) {
        return RunResult{137, output, false, true};
      }
    }
    return RunResult{status, output};
  };
}

const std::string kOnePage = "P4\n8 2\n\xF0\x0F";

TEST_F(PrintTest, LogsTheCommandAsOneBracketedLineAndNothingElseOnSuccess) {
  std::vector<std::string> seen;
  runner_ = fakeGhostscript(seen, kOnePage, 0, "chatter\n");
  auto sent = print("P1", "/data/F.pdf");
  ASSERT_FALSE(seen.empty());
  std::string input = seen.back();
  seen.pop_back();
  EXPECT_THAT(log_.Lines(), ElementsAre(bracketed(seen)));
  EXPECT_TRUE(result_) << result_.error();
#ifdef _WIN32
  EXPECT_EQ(seen, buildPrintArgs("P1", "/data/F.pdf"));
#else
  // The raster comes back through the pipe; the document is handed over as descriptor 3.
  EXPECT_THAT(seen, ElementsAre("gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-q", "-sstdout=%stderr",
                                "-sDEVICE=pbmraw", "-r203", "-sOutputFile=-", "/dev/fd/3"));
  EXPECT_EQ(input, "input=/data/F.pdf");
  EXPECT_THAT(sent, ElementsAre("^XA^FO0,0^GFA,2,2,1,F,0!^FS^XZ\n"));
#endif
}

// A run that printed nothing leaves no empty entry after its error line.
TEST_F(PrintTest, MissingGhostscriptLogsTheStartErrorAlone) {
  std::string old_path = getenv("PATH");
  setenv("PATH", temp_.Root().c_str(), 1);
  auto sent = print("P1", "F");
  setenv("PATH", old_path.c_str(), 1);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("["));
  EXPECT_EQ(lines[1],
            "Error printing regular (non-raw) document: exec: \"gs\": executable file not found "
            "in $PATH");
  EXPECT_TRUE(sent.empty());
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error(), "exec: \"gs\": executable file not found in $PATH");
}

TEST_F(PrintTest, FailedRunLogsExitStatusAndCapturedOutput) {
  std::vector<std::string> seen;
  runner_ = (fakeGhostscript(seen, kOnePage, 1,
                             "Error: /undefined in foo\nUnrecoverable error, exit code 1\n"));
  auto sent = print("P1", "F");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Error printing regular (non-raw) document: exit status 1");
  EXPECT_EQ(lines[2], "Error: /undefined in foo\nUnrecoverable error, exit code 1");
  EXPECT_TRUE(sent.empty()) << "pages of a failed run must not print";
  // The caller hears the status alone: what Ghostscript printed stays in the log.
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error(), "exit status 1");
}

TEST_F(PrintTest, RunThatPrintedNothingLogsNoEmptyEntry) {
  runner_ = [](const RunRequest&, const DataSink&) -> std::expected<RunResult, std::string> {
    return std::unexpected(std::string("fork/exec gs: resource temporarily unavailable"));
  };
  print("P1", "F");
  EXPECT_THAT(log_.Lines(),
              ElementsAre(StartsWith("["),
                          "Error printing regular (non-raw) document: fork/exec gs: resource "
                          "temporarily unavailable"));

  // A run that failed without a word, or with a line feed alone.
  for (std::string output : {"", "\n"}) {
    LogCapture log;
    std::vector<std::string> seen;
    runner_ = fakeGhostscript(seen, kOnePage, 1, output);
    print("P1", "F");
    EXPECT_THAT(
        log.Lines(),
        ElementsAre(StartsWith("["), "Error printing regular (non-raw) document: exit status 1"));
  }
}

#ifndef _WIN32

TEST_F(PrintTest, UnusableRasterIsLoggedAndNothingPrinted) {
  struct Case {
    std::string pages;
    std::string error;
  };
  const Case cases[] = {
      {"", "Ghostscript rendered no pages"},
      {"\n", "Ghostscript rendered no pages"},
      {"%!PS garbage", "not a binary PBM picture at byte 0"},
      {"P4\n100 100\n\xFF\xFF", "PBM picture truncated"},
      {kOnePage + "P4\n0 0\n", "PBM width is zero"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<std::string> seen;
    runner_ = fakeGhostscript(seen, c.pages, 0, "   **** Error: Couldn't initialise file.\n");
    auto sent = print("P1", "F");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u) << c.pages;
    EXPECT_THAT(lines[1], StartsWith("Error printing regular (non-raw) document: "));
    EXPECT_THAT(lines[1], HasSubstr(c.error));
    EXPECT_EQ(lines[2], "   **** Error: Couldn't initialise file.");
    EXPECT_TRUE(sent.empty());
  }
}

TEST_F(PrintTest, DocumentsBeyondTheLimitsAreRefusedWithoutPrinting) {
  limits_.max_pages = 2;
  limits_.max_labels_bytes = 4096;
  struct Case {
    std::string pages;
    std::string reason;
  };
  const std::string noise = [] {
    std::string rows;
    for (int i = 0; i < 64 * 64; ++i) rows.push_back(static_cast<char>(i * 7919 % 251));
    return rows;
  }();
  const Case cases[] = {
      // Refused at the header, before a byte of the raster is stored.
      {"P4\n20300 20300\n",
       "page 1 is 20300 x 20300 dots, larger than any label (3248 x 3248 dots at 203 dpi)"},
      {kOnePage + "P4 8 3249\n", "page 2 is 8 x 3249 dots, larger than any label"},
      {kOnePage + kOnePage + kOnePage,
       "the document has more than 2 pages, the most one job may print"},
      // Noise does not compress: 64 x 512 dots make far more than 4 KiB of ZPL.
      {"P4\n512 64\n" + noise, "the labels of the document exceed 0 MiB"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<std::string> seen;
    runner_ = fakeGhostscript(seen, c.pages, 0, "", 1000);
    auto sent = print("P1", "F");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << c.reason;
    EXPECT_THAT(lines[1], StartsWith("Error printing regular (non-raw) document: document "
                                     "refused: " +
                                     c.reason));
    EXPECT_TRUE(sent.empty()) << c.reason;
  }
}

TEST_F(PrintTest, PagesFittedToALabelAreRenderedAtItsSize) {
  struct Case {
    const char* what;
    PageFit fit;
    std::string size;  // Ghostscript's page size option; empty: refused before it runs
  };
  const Case cases[] = {
      {"4 x 6 inches", {4, 6}, "-g812x1218"},
      {"parts of a dot are dropped", {2.25, 1.25}, "-g456x253"},
      {"the largest page", {16, 16}, "-g3248x3248"},
      {"a side past the largest page", {16.01, 6}, ""},
      {"a negative side", {4, -6}, ""},
      {"a side under one dot", {4, 0.001}, ""},
      {"no number", {4, std::nan("")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    std::vector<std::string> seen;
    runner_ = fakeGhostscript(seen, kOnePage);
    auto sent = print("P1", "/data/F.pdf", c.fit);
#ifdef _WIN32
    // The printer's driver decides the page: the command is the one without a fit.
    EXPECT_TRUE(result_);
    seen.pop_back();
    EXPECT_EQ(seen, buildPrintArgs("P1", "/data/F.pdf"));
#else
    if (c.size.empty()) {
      EXPECT_FALSE(result_);
      EXPECT_TRUE(seen.empty()) << "Ghostscript must not run";
      EXPECT_TRUE(sent.empty());
      ASSERT_FALSE(log.Lines().empty());
      EXPECT_THAT(log.Lines()[0], StartsWith("Error printing regular (non-raw) document: cannot "
                                             "fit pages to a label of "));
      continue;
    }
    EXPECT_TRUE(result_) << result_.error();
    EXPECT_THAT(seen, ElementsAre("gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-q", "-sstdout=%stderr",
                                  "-sDEVICE=pbmraw", "-r203", c.size, "-dFIXEDMEDIA", "-dFitPage",
                                  "-sOutputFile=-", "/dev/fd/3", "input=/data/F.pdf"));
    EXPECT_THAT(sent, ElementsAre("^XA^FO0,0^GFA,2,2,1,F,0!^FS^XZ\n"));
#endif
  }
}

TEST_F(PrintTest, RasterInAnyPiecesGivesTheSameLabels) {
  const std::string pages = "P4\n# comment\n8 2\n\xF0\x0F\n\nP4 16 1 \xAA\x55";
  std::vector<std::string> reference;
  for (size_t piece : {1000, 1, 2, 5, 7}) {
    std::vector<std::string> seen;
    runner_ = fakeGhostscript(seen, pages, 0, "", piece);
    auto sent = print("P1", "F");
    ASSERT_EQ(sent.size(), 1u) << piece;
    if (reference.empty()) reference = sent;
    EXPECT_EQ(sent, reference) << piece;
  }
  EXPECT_EQ(reference[0], "^XA^FO0,0^GFA,2,2,1,F,0!^FS^XZ\n^XA^FO0,0^GFA,2,2,2,HAH5^FS^XZ\n");
}

// The real Ghostscript on generated PDF documents.
class RealGhostscriptTest : public PrintTest {
 protected:
  void SetUp() override {
    if (!RunProcess({"gs", "--version"})) GTEST_SKIP() << "gs is not installed";
  }

  fs::path writeFile(const std::string& name, const std::string& data) {
    fs::path path = temp_.Root() / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
};

// Bounds of the black pixels of a decoded label.
struct Extent {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  long black = 0;
};

Extent blackExtent(const gfa::Graphic& graphic, int width) {
  Extent e;
  for (int y = 0; y < graphic.height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!graphic.Black(x, y)) continue;
      e.left = std::min(e.left, x);
      e.right = std::max(e.right, x);
      e.top = std::min(e.top, y);
      e.bottom = std::max(e.bottom, y);
      ++e.black;
    }
  }
  return e;
}

// Checks that `label` is a 4 x 6 inch page at 203 dpi holding exactly one solid box whose
// edges (in pixels from the top left) are within one pixel of the given ones.
void expectBox(const gfa::Label& label, int left, int top, int right, int bottom) {
  EXPECT_EQ(label.x, 0);
  EXPECT_EQ(label.y, 0);
  ASSERT_EQ(label.graphic.bytes_per_row, 102);  // 812 dots
  ASSERT_EQ(label.graphic.height, 1218);
  Extent e = blackExtent(label.graphic, 812);
  EXPECT_NEAR(e.left, left, 1);
  EXPECT_NEAR(e.top, top, 1);
  EXPECT_NEAR(e.right, right, 1);
  EXPECT_NEAR(e.bottom, bottom, 1);
  // Solid: every pixel inside the extent is black, and none outside it.
  EXPECT_EQ(e.black, static_cast<long>(e.right - e.left + 1) * (e.bottom - e.top + 1));
}

TEST_F(RealGhostscriptTest, OnePageBecomesOneLabelShowingThePage) {
  // A box from 1 to 3 inches across and 1 to 5 inches up a 4 x 6 inch page.
  auto pdf = writeFile("box.pdf", test_pdf::MakePDF(288, 432, {{{72, 72, 144, 288}}}));
  auto sent = print("P1", pdf.string());
  EXPECT_EQ(log_.Lines().size(), 1u) << fmt::format("{}", fmt::join(log_.Lines(), "\n"));
  ASSERT_EQ(sent.size(), 1u);
  auto labels = gfa::ParseLabels(sent[0]);
  ASSERT_TRUE(labels) << labels.error();
  ASSERT_EQ(labels->size(), 1u);
  // 203 dots per inch; the page's top is 6 inches up.
  expectBox((*labels)[0], 203, 203, 608, 1014);
}

TEST_F(RealGhostscriptTest, LetterPageFittedToALabelIsScaledWhole) {
  // A box from 1 to 3 inches across and 1 to 5 inches up a Letter page (8.5 x 11 inches).
  const auto box = std::vector<std::vector<test_pdf::Box>>{{{72, 72, 144, 288}}};
  auto pdf = writeFile("letter.pdf", test_pdf::MakePDF(612, 792, box));

  // Without a fit the page prints at its own size, far larger than the label.
  auto sent = print("P1", pdf.string());
  ASSERT_EQ(sent.size(), 1u);
  auto labels = gfa::ParseLabels(sent[0]);
  ASSERT_TRUE(labels) << labels.error();
  ASSERT_EQ(labels->size(), 1u);
  EXPECT_EQ((*labels)[0].graphic.bytes_per_row, (1726 + 7) / 8);
  EXPECT_EQ((*labels)[0].graphic.height, 2233);

  // Fitted to 4 x 6 inches: the width limits, scale 4 / 8.5; the page, 6.1 inches tall now,
  // sits in the middle of the label's height (83.6 dots from its top).
  // (The run took the file's name away.)
  pdf = writeFile("letter.pdf", test_pdf::MakePDF(612, 792, box));
  sent = print("P1", pdf.string(), PageFit{4, 6});
  EXPECT_TRUE(result_) << result_.error();
  ASSERT_EQ(sent.size(), 1u);
  labels = gfa::ParseLabels(sent[0]);
  ASSERT_TRUE(labels) << labels.error();
  ASSERT_EQ(labels->size(), 1u);
  const double scale = 4.0 / 8.5 * 203, top = (1218 - 11 * scale) / 2;
  expectBox((*labels)[0], static_cast<int>(std::lround(1 * scale)),
            static_cast<int>(std::lround(top + 6 * scale)),
            static_cast<int>(std::lround(3 * scale)) - 1,
            static_cast<int>(std::lround(top + 10 * scale)) - 1);
}

TEST_F(RealGhostscriptTest, EveryPageBecomesALabelOfOneJob) {
  auto pdf = writeFile("three.pdf", test_pdf::MakePDF(288, 432,
                                                      {
                                                          {{0, 0, 72, 72}},
                                                          {{144, 216, 144, 216}},
                                                          {{72, 360, 36, 36}},
                                                      }));
  auto sent = print("P1", pdf.string());
  ASSERT_EQ(sent.size(), 1u) << "all pages of a document are one job";
  auto labels = gfa::ParseLabels(sent[0]);
  ASSERT_TRUE(labels) << labels.error();
  ASSERT_EQ(labels->size(), 3u);
  expectBox((*labels)[0], 0, 1015, 202, 1217);
  expectBox((*labels)[1], 406, 0, 811, 608);
  expectBox((*labels)[2], 203, 102, 304, 202);
}

TEST_F(RealGhostscriptTest, CorruptDocumentIsLoggedAndNothingPrinted) {
  for (std::string data : {std::string("%PDF-1.4\nthis is not a document\n%%EOF\n"),
                           std::string("%!PS-Adobe-3.0\n/undefinedname foo bar\n"),
                           test_pdf::MakePDF(288, 432, {{{0, 0, 10, 10}}}).substr(0, 200)}) {
    LogCapture log;
    auto sent = print("P1", writeFile("bad.pdf", data).string());
    EXPECT_TRUE(sent.empty());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_THAT(lines[1], StartsWith("Error printing regular (non-raw) document: "));
  }
}

// Documents that would make Ghostscript (and, before, the server) take without end: each is
// stopped with a clear reason, prints nothing and leaves nothing behind, including itself.
TEST_F(RealGhostscriptTest, HostileDocumentsAreStoppedWithAReason) {
  limits_.time_limit = std::chrono::milliseconds(1500);
  struct Case {
    std::string name;
    std::string document;
    std::string error;
  };
  const Case cases[] = {
      {"huge page",
       "%!PS-Adobe-3.0\n<< /PageSize [7200 7200] >> setpagedevice\n0 0 moveto 7200 7200 lineto "
       "stroke showpage\n",
       "document refused: page 1 is 20300 x 20300 dots, larger than any label"},
      {"many pages", "%!PS-Adobe-3.0\n1 1 500 { pop showpage } for\n",
       "document refused: the document has more than 100 pages"},
      {"endless loop", "%!PS-Adobe-3.0\n{ 1 pop } loop\n",
       "Ghostscript ran longer than 1.5 s and was stopped"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto path = writeFile("hostile.ps", c.document);
    auto started = std::chrono::steady_clock::now();
    auto sent = print("P1", path.string());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(sent.empty()) << c.name;
    auto lines = log.Lines();
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_THAT(lines[1], StartsWith("Error printing regular (non-raw) document: " + c.error))
        << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name << ": the document outlived its run";
    // Not a timing assertion: a generous bound that only an unstopped run would miss.
    EXPECT_LT(took, std::chrono::seconds(30)) << c.name;
  }
}

// Each run gets a folder of its own as its temporary folder, removed however the run ends:
// after an error, when the raster is refused, and when the time limit stops Ghostscript (which
// then cannot remove its own files).
TEST_F(RealGhostscriptTest, RunFolderIsRemovedHoweverTheRunEnds) {
  limits_.time_limit = std::chrono::milliseconds(1500);
  // Leaves an open temporary file in the run's folder and tells its name on standard error.
  const std::string leaveAFile =
      "%!PS-Adobe-3.0\n/err (%stderr) (w) file def\n"
      "null (w) .tempfile dup (left behind) writestring flushfile\n"
      "(RUNFILE=) err exch writestring err exch writestring err (\\n) writestring err flushfile\n";
  struct Case {
    std::string name;
    std::string end;
    std::string error;
  };
  const Case cases[] = {
      {"error", "this-document-ends-with-an-error\n", "exit status 1"},
      {"refused raster", "<< /PageSize [7200 7200] >> setpagedevice showpage\n",
       "document refused: page 1 is 20300 x 20300 dots"},
      {"time limit", "{ 1 pop } loop\n", "Ghostscript ran longer than 1.5 s and was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto sent = print("P1", writeFile("doc.ps", leaveAFile + c.end).string());
    EXPECT_TRUE(sent.empty());
    ASSERT_FALSE(result_);
    EXPECT_THAT(result_.error(), StartsWith(c.error));
    std::string messages = fmt::format("{}", fmt::join(log.Lines(), "\n"));
    size_t at = messages.find("RUNFILE=");
    ASSERT_NE(at, std::string::npos) << messages;
    fs::path file = messages.substr(at + 8, messages.find('\n', at) - at - 8);
    fs::path folder = file.parent_path();
    EXPECT_EQ(folder.parent_path(), temp_.Dir());
    EXPECT_THAT(folder.filename().string(), StartsWith("gs-run-"));
    EXPECT_FALSE(fs::exists(folder)) << "the run's folder outlived the run";
    EXPECT_THAT(temp_.Leftovers(), ::testing::IsEmpty());
  }
}

// A document that allocates without end fails at the memory limit, well before it could
// take the machine, and says no more than that to the caller.
TEST_F(RealGhostscriptTest, DocumentThatAllocatesWithoutEndFailsAtTheMemoryLimit) {
  limits_.max_memory = std::size_t{96} << 20;
  auto path = writeFile("hog.ps", "%!PS-Adobe-3.0\n/a [] def { /a [ a 100000 array ] def } loop\n");
  auto sent = print("P1", path.string());
  EXPECT_TRUE(sent.empty());
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error(), "exit status 1");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[1], "Error printing regular (non-raw) document: exit status 1");
  EXPECT_THAT(lines[2], HasSubstr("Error: /VMerror"));

  // The same limit leaves room for an ordinary label.
  auto pdf = writeFile("box.pdf", test_pdf::MakePDF(288, 432, {{{72, 72, 144, 288}}}));
  EXPECT_EQ(print("P1", pdf.string()).size(), 1u);
  EXPECT_TRUE(result_) << result_.error();
}

#endif  // _WIN32

}  // namespace
}  // namespace ghostscript
