// POST /preview: what a form would print, printed nowhere; the picture's preview is the dots
// that the same form sends to the printer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embed/embed.h"
#include "ghostscript/run_slots.h"
#include "pictures/decode.h"
#include "support/fake_spooler.h"
#include "support/form_label.h"
#include "support/gfa_decode.h"
#include "support/raw_http.h"
#include "test_server.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "webserver/routes.h"

namespace {

using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;
using util::json::Value;

// Posts forms to a test server over a raw connection and reads the JSON replies back. A test
// builds a multipart or URL-encoded body, sends it with post, takes the reply apart with labels,
// member and text, and then looks at the fake spooler's jobs to see that the preview printed
// nothing. Pictures in a reply are decoded from base64 to dots, so they can be compared with a
// printed job's graphic. The backend, which points at the spooler, is shared by the tests and the
// server; tests about documents also put their own runner and run slots into it.
constexpr const char* kBoundary = "preview-boundary-7d1";

// A multipart form: the text fields, then the upload as "file".
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file) {
  // The CRLF after each value belongs to the next delimiter and not to the value, so the upload
  // arrives byte for byte. The boundary must not occur within a value or the file.
  std::string body;
  for (const auto& [name, value] : fields) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  body += std::string("--") + kBoundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" +
          file + "\r\n--" + kBoundary + "--\r\n";
  return body;
}

// Takes the first member with this key. The pointer leads into the object itself, so the object
// must outlive it; null means the key is absent.
const Value* member(const Value& object, std::string_view key) {
  for (const auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Keeps an absent key and a JSON null apart, so a test can demand one or the other. Other values
// come back as their text, which is why dpi and width are compared with strings.
std::string text(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v == nullptr ? "<missing>" : v->kind == Value::Kind::Null ? "<null>" : v->text;
}

class PreviewTest : public ::testing::Test {
 protected:
  // The backend and the routes must be in place before Start, since requests may come in from then
  // on.
  void SetUp() override {
    ts.config.Host = "127.0.0.1";
    ts.config.SetPrinter("zebra");
    ts.server.backend = &backend;
    webserver::RegisterRoutes(ts.server);
    ts.Start();
  }

  RawResponse post(const std::string& target, const std::string& contentType,
                   const std::string& body) {
    auto r = RawExchange(ts.port,
                         RawRequest("POST", target, "Content-Type: " + contentType + "\r\n", body));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns one. A failed exchange goes on as an empty reply.
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  // The labels of a preview reply.
  std::vector<Value> labels(const RawResponse& r) {
    auto parsed = util::json::Parse(r.body);
    EXPECT_TRUE(parsed.has_value()) << r.body;
    if (!parsed) return {};
    const Value* list = member(*parsed, "labels");
    // Hands out a copy, because the parsed reply ends with this function. A reply without "labels"
    // looks the same as one with an empty list.
    return list == nullptr ? std::vector<Value>{} : list->items;
  }

  // Members are destroyed in reverse order, so the server goes before the backend it points to,
  // and the backend before the spooler. Keep this order.
  fake::FakeSpooler spooler{{"zebra"}};
  printroad::Backend backend{&spooler};
  webtest::TestServer ts;
};

TEST_F(PreviewTest, APicturesPreviewIsTheDotsThatPrint) {
  const std::string logo = embed::Asset("embed/logo1x.png").value_or("");
  ASSERT_FALSE(logo.empty());
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  for (const std::vector<std::pair<std::string, std::string>>& options :
       std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"dither", "ordered"}, {"fit", "contain"}, {"dpi", "300"}}}) {
    SCOPED_TRACE(options.empty() ? "as it comes" : "dithered and scaled at 300 dpi");
    spooler.ClearCalls();
    // Counted anew in each round, because the jobs of an earlier round may still be in the list.
    const size_t before = spooler.Jobs().size();
    RawResponse r = post("/preview", type, multipart(options, logo));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(spooler.Jobs().size(), before) << "a preview prints nothing";
    auto got = labels(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0], "road"), "image");
    EXPECT_EQ(text(got[0], "text"), "<null>");
    const Value* images = member(got[0], "images");
    ASSERT_TRUE(images != nullptr && images->items.size() == 1) << r.body.substr(0, 200);
    const Value& image = images->items[0];
    EXPECT_EQ(text(image, "dpi"), options.empty() ? "200" : "300");
    auto png = util::DecodeBase64(text(image, "png"));
    ASSERT_TRUE(png.has_value());
    auto shown = pictures::DecodePicture(*png);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    // The label's whole size: 4 x 6 inches.
    EXPECT_EQ(shown->Width(), options.empty() ? 800 : 1200);
    EXPECT_EQ(shown->Height(), options.empty() ? 1200 : 1800);
    EXPECT_EQ(text(image, "width"), std::to_string(shown->Width()));

    // The same form printed: its graphic, where ^FO puts it, is exactly the preview's dots.
    ASSERT_EQ(post("/", type, multipart(options, logo)).status, 200);
    ASSERT_EQ(spooler.Jobs().size(), before + 1);
    auto printed = gfa::ParseLabels(spooler.Jobs().back().data);
    ASSERT_TRUE(printed.has_value()) << printed.error();
    const gfa::Label& label = printed->front();
    int wrong = 0;
    int black = 0;
    for (int y = 0; y < shown->Height(); ++y) {
      for (int x = 0; x < shown->Width(); ++x) {
        // Moves a dot of the whole label into the graphic's own coordinates: with the field at x =
        // 50, the label's dot 53 is the graphic's dot 3.
        const int gx = x - label.x, gy = y - label.y;
        const bool inField =
            gx >= 0 && gy >= 0 && gx < label.graphic.bytes_per_row * 8 && gy < label.graphic.height;
        // The range test comes first and short-circuits, so Black is not asked about dots beyond
        // the graphic. Outside the field the preview has to be white.
        const bool want = inField && label.graphic.Black(gx, gy);
        // Differences are summed and checked once, since a check for each dot could report up to
        // 1200 x 1800 = 2,160,000 failures.
        wrong += shown->Black(x, y) != want;
        black += want;
      }
    }
    // Two blank pictures would agree as well, so the graphic must hold a fair amount of black for
    // the comparison to mean something.
    EXPECT_GT(black, 1000);
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(PreviewTest, RawLabelsComeBackAsTextAndFailuresSayWhy) {
  const std::string form = "application/x-www-form-urlencoded";
  // The two bytes after "Hello" are one UTF-8 character, so the text comparison at the end also
  // covers characters beyond ASCII.
  const std::string zpl = "^XA^FO50,50^A0N,40,40^FDHello \xc3\xa9^FS^XZ";
  const std::string epl = "N\r\nq812\r\nA50,0,0,1,1,1,N,\"Hi\"\r\nP1\r\n";
  // In the mixed form the EPL travels as label[] and the ZPL as label, and the reply lists label[]
  // first. The substr(6) cuts off the leading "label=" so that the value can go under the other
  // name.
  struct Case {
    std::string name, body;
    int status;
    std::vector<std::vector<std::string>> want;  // per label: road, ok, language or error
  } cases[] = {
      {"ZPL and EPL in one form",
       testsupport::LabelField(zpl) + "&label%5B%5D=" + testsupport::LabelField(epl).substr(6),
       200,
       {{"raw", "true", "epl"}, {"raw", "true", "zpl"}}},
      {"not base64", "label=%25%25%25", 422, {{"<null>", "false", "Label was not valid base64"}}},
      {"a broken JPEG",
       testsupport::LabelField(std::string("\xff\xd8\xff\xe0", 4) + "garbage"),
       422,
       {{"image", "false", "Unable to decode uploaded image: "}}},
      {"nothing to show", "label=", 200, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = post("/preview", form, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    auto got = labels(r);
    ASSERT_EQ(got.size(), c.want.size()) << r.body;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(text(got[i], "road"), c.want[i][0]);
      EXPECT_EQ(member(got[i], "ok")->boolean, c.want[i][1] == "true");
      if (c.want[i][1] == "true") {
        EXPECT_EQ(text(got[i], "language"), c.want[i][2]);
      } else {
        // Only the beginning is compared, which leaves room for the decoder's own reason after the
        // colon.
        EXPECT_TRUE(text(got[i], "error").starts_with(c.want[i][2])) << text(got[i], "error");
      }
    }
  }
  // The ZPL's text as it was sent.
  auto got = labels(post("/preview", form, testsupport::LabelField(zpl)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0], "text"), zpl);
  // Options are checked as for printing; other methods are refused.
  EXPECT_EQ(post("/preview", form, testsupport::LabelField(zpl) + "&fit=cover").status, 400);
  EXPECT_EQ(RawExchange(ts.port, RawRequest("GET", "/preview"))->status, 405);
  EXPECT_TRUE(spooler.Jobs().empty());
}

// A document is rendered as for printing (here by a stand-in for Ghostscript that draws one
// 16 x 2 page) and shown page by page.
TEST_F(PreviewTest, DocumentsAreRenderedNotPrinted) {
  // Two runs, so that a preview may take one (the machine's own count may be one).
  ghostscript::RunSlots slots(2);
  // The slots and the runner's captured flag are locals of this test, so every request has to be
  // answered before the body ends.
  backend.runSlots = &slots;
  bool ran = false;
  backend.runner = [&ran](const ghostscript::RunRequest&, const ghostscript::DataSink& on_data)
      -> std::expected<ghostscript::RunResult, std::string> {
    ran = true;
    // The length is given because the data holds a zero byte, at which a plain literal would end:
    // 3 + 5 bytes of header and 2 rows of 2 bytes make 12.
    on_data(std::string("P4\n16 2\n\xF0\x0F\x00\xFF", 12));
    return ghostscript::RunResult{};
  };
  RawResponse r = post("/preview", "application/x-www-form-urlencoded",
                       testsupport::LabelField("%PDF-1.4\n% a document\n"));
  ASSERT_TRUE(ran);
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = labels(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0], "road"), "document");
  const Value& image = member(got[0], "images")->items.at(0);
  EXPECT_EQ(text(image, "dpi"), "203");
  auto shown = pictures::DecodePicture(*util::DecodeBase64(text(image, "png")));
  ASSERT_TRUE(shown.has_value());
  ASSERT_EQ(shown->Width(), 16);
  ASSERT_EQ(shown->Height(), 2);
  std::string dots;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 16; ++x) dots += shown->Black(x, y) ? '#' : '.';
  }
  // A set bit is black: F0 0F gives "####........####" for the first row, 00 FF gives
  // "........########" for the second.
  EXPECT_EQ(dots, "####........####........########");
  EXPECT_TRUE(spooler.Jobs().empty());
}

// Where Ghostscript runs one document at a time, that run is kept for prints: a document's
// preview is refused with the reason, and pictures and raw labels are previewed as ever.
TEST_F(PreviewTest, OneGhostscriptRunIsKeptForPrints) {
  ghostscript::RunSlots slots(1);
  backend.runSlots = &slots;
  bool ran = false;
  backend.runner =
      [&ran](const ghostscript::RunRequest&,
             const ghostscript::DataSink&) -> std::expected<ghostscript::RunResult, std::string> {
    ran = true;
    return ghostscript::RunResult{};
  };
  RawResponse r = post("/preview", "application/x-www-form-urlencoded",
                       testsupport::LabelField("%PDF-1.4\n% a document\n") +
                           "&label%5B%5D=" + testsupport::LabelField("^XA^FDraw^FS^XZ").substr(6));
  // One refused label makes the whole reply a 422, yet the raw label beside it is still shown. As
  // above, label[] comes first, so the document is at index 1.
  EXPECT_EQ(r.status, 422) << r.body;
  auto got = labels(r);
  ASSERT_EQ(got.size(), 2u) << r.body;
  EXPECT_EQ(text(got[1], "road"), "document");
  EXPECT_EQ(text(got[1], "error"),
            "no preview of documents here: the one Ghostscript run at a time is kept for prints");
  EXPECT_EQ(text(got[0], "road"), "raw");
  EXPECT_TRUE(member(got[0], "ok")->boolean);
  EXPECT_FALSE(ran);
  EXPECT_EQ(slots.InUse(), 0);
}

}  // namespace
