// The print road: each source's policy decides the road of a label, and each road prints and
// logs its own way.
#include "printroad/road.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_spooler.h"
#include "support/log_capture.h"

namespace printroad {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Sizes pass through unchecked, so a case can ask for a zero or negative width. The fields not set
// here keep the defaults of `PictureLayout`.
PictureLayout layout(double width, double height, bool contain = false) {
  PictureLayout picture;
  picture.width = width;
  picture.height = height;
  picture.contain = contain;
  return picture;
}

// A 24-bit BMP of `width` x `height` white pixels with a black top-left pixel.
std::string bmp(int width, int height) {
  // BMP rows are padded to a multiple of four bytes: a width of 4 gives 12 bytes and needs no
  // padding, a width of 5 gives 15 and is rounded up to 16.
  const int row = (width * 3 + 3) / 4 * 4;
  const uint32_t pixels = static_cast<uint32_t>(row * height);
  std::string out;
  // Writes the low byte first whatever the host's byte order, as BMP requires. `u32` relies on the
  // comma operator to put the low half before the high half.
  auto u16 = [&](uint32_t v) { out += {char(v & 0xff), char(v >> 8 & 0xff)}; };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  out += "BM";
  // The pixels start at byte 54, after a 14-byte file header and a 40-byte info header. For 4 x 2
  // pixels that is 2 rows of 12 bytes, so 24 bytes of pixels and a file size of 78.
  u32(54 + pixels), u32(0), u32(54);
  // A positive height tells the decoder that the bottom row comes first, so the row loop below has
  // to run in that order too.
  u32(40), u32(static_cast<uint32_t>(width)), u32(static_cast<uint32_t>(height));
  u16(1), u16(24), u32(0), u32(pixels), u32(2835), u32(2835), u32(0), u32(0);
  for (int y = height - 1; y >= 0; --y) {  // bottom-up
    // Starting from zero bytes leaves the padding at the row's end filled without further work.
    std::string line(static_cast<size_t>(row), '\0');
    for (int x = 0; x < width; ++x) {
      // Row 0 is the top of the picture and is written last. The three colour bytes get the same
      // value, so their order within a pixel does not matter.
      const char v = (x == 0 && y == 0) ? '\0' : '\xff';
      line[x * 3] = line[x * 3 + 1] = line[x * 3 + 2] = v;
    }
    out += line;
  }
  return out;
}

const std::string kPdf = "%PDF-1.4\n1 0 obj << >> endobj\n";
const std::string kPostScript = "%!PS-Adobe-3.0\nshowpage\n";
const std::string kZpl = "^XA^FO50,50^FDHello^FS^XZ";
const std::string kEpl = "\nN\nA50,0,0,1,1,1,N,\"Hi\"\nP1\n";
// Has the GIF signature but no picture behind it: it is classed as an image and then fails at
// decoding.
const std::string kGif = "GIF89a\x01\x00\x01\x00garbage";

TEST(RoadTest, EachSourceTakesOnlyTheRoadsItsPolicyAllows) {
  const std::string picture = bmp(4, 2);
  struct Case {
    std::string name;
    std::string head;
    Road form, heartbeat, raw;
  };
  // The form and heartbeat columns agree on documents and part at pictures, which become an image
  // for a form post but stay raw in a heartbeat reply. The binary case passes its length, 4,
  // because a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"PDF", kPdf, Road::Document, Road::Document, Road::Raw},
      {"PostScript", kPostScript, Road::Document, Road::Document, Road::Raw},
      {"BMP", picture, Road::Image, Road::Raw, Road::Raw},
      {"GIF", kGif, Road::Image, Road::Raw, Road::Raw},
      {"ZPL", kZpl, Road::Raw, Road::Raw, Road::Raw},
      {"EPL", kEpl, Road::Raw, Road::Raw, Road::Raw},
      {"binary", std::string("\x02L\x00\x01", 4), Road::Raw, Road::Raw, Road::Raw},
      // A document only at its first byte.
      {"PDF after a blank", " " + kPdf, Road::Raw, Road::Raw, Road::Raw},
      {"empty", "", Road::Raw, Road::Raw, Road::Raw},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(kFormPosts, c.head), c.form) << c.name;
    EXPECT_EQ(Classify(kHeartbeatReplies, c.head), c.heartbeat) << c.name;
    EXPECT_EQ(Classify(kRawOnly, c.head), c.raw) << c.name;
  }
}

// Each member points at the one declared before it, so the order of declaration matters: the
// spooler must be built first and destroyed last. GoogleTest makes a new fixture for each test, so
// a runner or journal set on `backend_` does not carry over.
class PrintLabelTest : public ::testing::Test {
 protected:
  fake::FakeSpooler spooler_{{"P1"}};
  Backend backend_{&spooler_};
  Printer printer_{"P1", &backend_};
};

TEST_F(PrintLabelTest, RawDataGoesUnchangedAndIsLoggedWhenThePolicySaysSo) {
  for (const Policy& policy : {kFormPosts, kHeartbeatReplies, kRawOnly}) {
    // Drops the previous policy's job, so that `Jobs()[0]` below is the one sent in this round.
    spooler_.ClearCalls();
    testsupport::LogCapture log;
    LabelResult result = PrintLabel(printer_, policy, kZpl, {}, {});
    EXPECT_EQ(result.road, Road::Raw);
    EXPECT_TRUE(result.submitted);
    EXPECT_TRUE(result.job.ok) << result.job.error;
    ASSERT_EQ(spooler_.Jobs().size(), 1u);
    EXPECT_EQ(spooler_.Jobs()[0].data, kZpl);
    // The expectation is read from the policy itself, so this test stays valid if a policy's
    // `logRaw` is switched.
    if (policy.logRaw) {
      EXPECT_THAT(log.Lines(), ElementsAre(kZpl));
    } else {
      EXPECT_THAT(log.Lines(), IsEmpty());
    }
  }
}

// A shop that keeps no addresses in its log: raw labels and pictures' labels print as always,
// and the log holds only their kind and size.
TEST_F(PrintLabelTest, LabelTextStaysOutOfTheLogWhereThePolicySaysSo) {
  // A copy of the form policy with one field changed, so any difference in the log comes from
  // `labelText`.
  Policy policy = kFormPosts;
  policy.labelText = false;
  testsupport::LogCapture log;
  (void)PrintLabel(printer_, policy, kZpl, {}, {});
  (void)PrintLabel(printer_, policy, bmp(4, 2), layout(1, 1), {});
  ASSERT_EQ(spooler_.Jobs().size(), 2u);
  EXPECT_EQ(spooler_.Jobs()[0].data, kZpl);
  // The length of the generated ZPL is not known beforehand, so the expected log line takes it
  // from the job that was sent.
  const std::string zpl = spooler_.Jobs()[1].data;
  EXPECT_THAT(zpl, HasSubstr("^GFA"));
  // `ElementsAre` fixes both the order and the number of lines, so an extra line that leaked label
  // text would fail too. `kZpl` has 25 characters, which gives "raw label of 25 bytes, text not
  // logged".
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("raw label of " + std::to_string(kZpl.size()) + " bytes, text not logged",
                  "Detected graphic image, converting to 4x6",
                  "picture label of " + std::to_string(zpl.size()) + " bytes, text not logged"));
}

TEST_F(PrintLabelTest, PictureBecomesAZplLabelOnlyWhereAllowed) {
  const std::string picture = bmp(4, 2);
  testsupport::LogCapture log;
  LabelResult made = PrintLabel(printer_, kFormPosts, picture, layout(1, 1), {});
  EXPECT_EQ(made.road, Road::Image);
  EXPECT_TRUE(made.job.ok) << made.job.error;
  ASSERT_EQ(spooler_.Jobs().size(), 1u);
  const std::string zpl = spooler_.Jobs()[0].data;
  EXPECT_THAT(zpl, StartsWith("^XA"));
  EXPECT_THAT(zpl, HasSubstr("^GFA"));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Detected graphic image, converting to 4x6");
  // What is logged is the ZPL as sent, not the bytes of the uploaded picture.
  EXPECT_EQ(lines[1], zpl);

  // A heartbeat reply's picture is printer data like any other: sent as it came.
  spooler_.ClearCalls();
  LabelResult raw = PrintLabel(printer_, kHeartbeatReplies, picture, {}, {});
  EXPECT_EQ(raw.road, Road::Raw);
  ASSERT_EQ(spooler_.Jobs().size(), 1u);
  EXPECT_EQ(spooler_.Jobs()[0].data, picture);
}

TEST_F(PrintLabelTest, PictureThatCannotBeMadeSendsNothing) {
  struct Case {
    std::string name;
    std::string data;
    PictureLayout layout;
    std::string error;
  };
  // The two cases stop at different steps: the GIF cannot be decoded, while the BMP decodes well
  // and then fails to fit because its label is -1 wide. Just the start of each error is compared,
  // leaving the detail after the colon free to change.
  const Case cases[] = {
      {"broken GIF", kGif, layout(0, 0), "Unable to decode uploaded image: "},
      {"contain on a label of no size", bmp(4, 2), layout(-1, 1, true),
       "Unable to fit the picture to the label: "},
  };
  for (const auto& c : cases) {
    spooler_.ClearCalls();
    testsupport::LogCapture log;
    LabelResult result = PrintLabel(printer_, kFormPosts, c.data, c.layout, {});
    EXPECT_EQ(result.road, Road::Image) << c.name;
    EXPECT_FALSE(result.submitted) << c.name;
    EXPECT_FALSE(result.job.ok) << c.name;
    EXPECT_THAT(result.job.error, StartsWith(c.error)) << c.name;
    // Checks all recorded calls rather than just jobs, so the failure must come before the spooler
    // is contacted at all.
    EXPECT_THAT(spooler_.Calls(), IsEmpty()) << c.name;
  }
}

TEST_F(PrintLabelTest, DocumentsGoThroughGhostscriptOnlyWhereAllowed) {
  std::vector<std::string> ran;
  // Stands in for running Ghostscript: notes the program name, writes nothing to the sink and
  // reports exit status 1, which is the error text expected below.
  backend_.runner =
      [&](const ghostscript::RunRequest& request,
          const ghostscript::DataSink&) -> std::expected<ghostscript::RunResult, std::string> {
    ran.push_back(request.argv.empty() ? "" : request.argv[0]);
    return ghostscript::RunResult{1, ""};
  };
  for (const Policy& policy : {kFormPosts, kHeartbeatReplies}) {
    ran.clear();
    testsupport::LogCapture log;
    LabelResult result = PrintLabel(printer_, policy, kPdf, {}, {});
    EXPECT_EQ(result.road, Road::Document);
    // `submitted` is true although the run failed, unlike for a picture that cannot be made. It
    // does not tell success; `job.ok` and `job.error` do.
    EXPECT_TRUE(result.submitted);
    EXPECT_EQ(result.job.error, "exit status 1");
    // A failed run is not repeated: one label, one start of the program.
    EXPECT_EQ(ran.size(), 1u);
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Detected PDF, sending to printer without raw option");
  }
  // Queue messages are raw whatever they hold.
  ran.clear();
  spooler_.ClearCalls();
  LabelResult raw = PrintLabel(printer_, kRawOnly, kPdf, {}, {});
  EXPECT_EQ(raw.road, Road::Raw);
  EXPECT_TRUE(ran.empty());
  ASSERT_EQ(spooler_.Jobs().size(), 1u);
  EXPECT_EQ(spooler_.Jobs()[0].data, kPdf);
}

// Every label on the road is recorded with who asked, its road and the bytes that went to the
// printer, then as sent (with the spooler's job id) or failed (with the reason).
TEST_F(PrintLabelTest, EveryLabelIsRecordedWithItsRoadBytesAndFate) {
  // The test owns the journal and `backend_` borrows a plain pointer to it, so labels may be
  // printed through this backend only while this local variable lives.
  auto journal = journal::Journal::Open({});
  backend_.journal = journal.get();
  // The same key "k1" goes with four labels here, and each still gets its own record: on this road
  // the key is stored, not used to turn repeats away.
  const Asker asker{.source = "post",
                    .detail = "/",
                    .origin = "https://shop.example",
                    .idempotencyKey = "k1",
                    .reprintOf = 0};
  testsupport::LogCapture log;

  LabelResult raw = PrintLabel(printer_, kFormPosts, kZpl, {}, asker);
  ASSERT_GT(raw.journalId, 0);
  EXPECT_EQ(raw.state, journal::State::kSent);
  auto record = journal->Get(raw.journalId);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, journal::State::kSent);
  EXPECT_EQ(record->source, "post");
  EXPECT_EQ(record->origin, "https://shop.example");
  EXPECT_EQ(record->idempotencyKey, "k1");
  EXPECT_EQ(record->printer, "P1");
  EXPECT_EQ(record->road, "raw");
  // The journal keeps the spooler's job id as decimal text, hence the conversion.
  EXPECT_EQ(record->spoolerJob, std::to_string(raw.job.job_id));
  EXPECT_EQ(journal->Content(raw.journalId), kZpl);

  // A picture: the ZPL made of it is what is kept.
  spooler_.ClearCalls();
  LabelResult picture = PrintLabel(printer_, kFormPosts, bmp(4, 2), layout(1, 1), asker);
  ASSERT_EQ(spooler_.Jobs().size(), 1u);
  EXPECT_EQ(journal->Get(picture.journalId)->road, "image");
  EXPECT_EQ(journal->Content(picture.journalId), spooler_.Jobs()[0].data);

  // Failures: a picture that does not decode, a printer the spooler does not know.
  LabelResult broken = PrintLabel(printer_, kFormPosts, kGif, {}, asker);
  EXPECT_EQ(broken.state, journal::State::kFailed);
  EXPECT_EQ(journal->Get(broken.journalId)->error, broken.job.error);
  // Shares the backend but has a name the fake spooler was not given, so the label passes
  // classification and fails when it is sent.
  Printer missing("nowhere", &backend_);
  Asker queue;
  queue.source = "queue";
  LabelResult refused = PrintLabel(missing, kRawOnly, kZpl, {}, queue);
  EXPECT_EQ(refused.state, journal::State::kFailed);
  auto refusedRecord = journal->Get(refused.journalId);
  EXPECT_EQ(refusedRecord->state, journal::State::kFailed);
  EXPECT_EQ(refusedRecord->source, "queue");
  EXPECT_EQ(refusedRecord->error, refused.job.error);
  EXPECT_FALSE(refused.job.error.empty());

  // A label read in pieces is recorded with its size, without its bytes.
  std::vector<std::string> pieces = {"^XA", "^XZ", ""};
  size_t next = 0;
  LabelResult streamed = PrintRawPieces(
      printer_, [&]() -> std::expected<std::string_view, std::string> { return pieces.at(next++); },
      6, asker);
  EXPECT_EQ(streamed.state, journal::State::kSent);
  EXPECT_EQ(journal->Get(streamed.journalId)->size, 6u);
  // The content is absent, not an empty string, so a reader can tell unkept bytes from an empty
  // label.
  EXPECT_FALSE(journal->Content(streamed.journalId).has_value());
}

}  // namespace
}  // namespace printroad
