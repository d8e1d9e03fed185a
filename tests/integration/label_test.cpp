// The label endpoint end to end: forms posted to the real server arrive at the test printer
// stack's sink as the printer would receive them.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/gfa_decode.h"
#include "support/printer_stack.h"
#include "support/server_process.h"
#include "support/test_pdf.h"
#include "util/base64.h"

namespace {

using testsupport::PrinterStack;
using testsupport::ServerProcess;

struct Response {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string urlEncoded(const Fields& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += percentEncode(k) + "=" + percentEncode(v);
  }
  return body;
}

struct Upload {
  std::string field, filename, content;
};

std::string multipart(const Fields& fields, const std::vector<Upload>& files,
                      const std::string& boundary) {
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v +
            "\r\n";
  }
  for (const auto& f : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.field +
            "\"; filename=\"" + f.filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

Response post(int port, const std::string& target, const std::string& contentType,
              const std::string& body) {
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setTimeout(Poco::Timespan(60, 0));
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, target,
                             Poco::Net::HTTPMessage::HTTP_1_1);
  req.setContentType(contentType);
  req.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(req) << body;
  Poco::Net::HTTPResponse res;
  std::istream& in = session.receiveResponse(res);
  Response out;
  out.status = res.getStatus();
  Poco::StreamCopier::copyToString(in, out.body);
  for (const auto& [k, v] : res) out.headers[k] = v;
  return out;
}

Response postForm(int port, const Fields& fields, const std::string& target = "/") {
  return post(port, target, "application/x-www-form-urlencoded", urlEncoded(fields));
}

Response postMultipart(int port, const Fields& fields, const std::vector<Upload>& files) {
  const std::string boundary = "----labeltestboundary7MA4YWxkTrZu0gW";
  return post(port, "/", "multipart/form-data; boundary=" + boundary,
              multipart(fields, files, boundary));
}

std::string b64(std::string_view s) { return util::EncodeBase64(s); }

// An 8-bit RGBA picture and its PNG file.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  bool Black(int x, int y) const {
    // The pictures here are opaque pure black or white.
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return p[0] < 128;
  }
};

Picture makePicture(int w, int h) {
  Picture pic{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool black = ((x / 7) + (y / 5)) % 3 == 0 || (x > w / 2 && y < h / 3);
      uint8_t v = black ? 0 : 255;
      uint8_t* p = &pic.rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return pic;
}

std::string encodePNG(const Picture& pic) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pic.width);
  image.height = static_cast<png_uint_32>(pic.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pic.rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pic.rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

class LabelEndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = &PrinterStack::Shared({"zebra", "second"});
    server_ = new ServerProcess();
    port_ = ServerProcess::FreePort();
    server_->WriteConfig(ServerProcess::ConfigJSON(port_));
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stdout() << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Posts and returns the jobs that reached the sink for it (waiting for `expected` jobs and
  // then for the scheduler to be idle, so that no extra job is missed).
  std::vector<std::string> jobsOf(const std::function<void()>& send, size_t expected) {
    size_t before = stack_->JobCount();
    send();
    auto jobs = stack_->WaitForJobs(before, expected);
    EXPECT_TRUE(stack_->WaitUntilIdle());
    return stack_->WaitForJobs(before, jobs.size(), std::chrono::milliseconds(200));
  }

  size_t labelsCounted() const { return countOf(server_->Log(), "Number of labels printed"); }

  static PrinterStack* stack_;
  static ServerProcess* server_;
  static int port_;
};

PrinterStack* LabelEndpointTest::stack_ = nullptr;
ServerProcess* LabelEndpointTest::server_ = nullptr;
int LabelEndpointTest::port_ = 0;

TEST_F(LabelEndpointTest, RawLabelsArriveUnchangedInFormOrder) {
  Response res;
  auto jobs = jobsOf([&] { res = postForm(port_, {{"label", "fldD"}}); }, 1);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(res.headers["Access-Control-Allow-Methods"], "PUT, POST, GET, OPTIONS");
  EXPECT_EQ(jobs, std::vector<std::string>{"~WC"});

  // label[] values print before label values, each key's values in form order; the query's
  // values come after the body's.
  jobs = jobsOf(
      [&] {
        res = postForm(port_,
                       {{"label", b64("^XA^FDone^XZ")},
                        {"label[]", b64("^XA^FDbracket^XZ")},
                        {"label", b64("^XA^FDtwo^XZ")}},
                       "/?label=" + percentEncode(b64("^XA^FDquery^XZ")));
      },
      4);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(jobs, (std::vector<std::string>{"^XA^FDbracket^XZ", "^XA^FDone^XZ", "^XA^FDtwo^XZ",
                                            "^XA^FDquery^XZ"}));
}

TEST_F(LabelEndpointTest, BinaryRawDataAndTextKindsAreSentUnchanged) {
  std::string dpl = "\x02L\r\nD11\r\n1911A1801000100HELLO\r\nE\r\n";
  std::string tiff("II*\0\x08\0\0\0\x01\0\xff\xfe\x00\x01", 14);
  std::string utf8bom = "\xEF\xBB\xBF^XA^FDbom^XZ";
  auto jobs = jobsOf(
      [&] {
        postForm(port_, {{"label", b64(dpl)}, {"label", b64(tiff)}, {"label", b64(utf8bom)}});
      },
      3);
  EXPECT_EQ(jobs, (std::vector<std::string>{dpl, tiff, utf8bom}));
}

TEST_F(LabelEndpointTest, UndecodablePicturesPrintNothingAndAreNotCounted) {
  size_t counted = labelsCounted();
  std::string webp("RIFF\x10\0\0\0WEBPVP8 \x04\0\0\0\0\0\0\0", 24);
  auto jobs = jobsOf(
      [&] {
        Response res = postForm(port_, {{"label", b64(webp)},
                                        {"label", b64("<html><body>hi</body></html>")},
                                        {"label", b64("<?xml version=\"1.0\"?><a/>")},
                                        {"label", ""}});
        EXPECT_EQ(res.status, 200);
      },
      0);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(labelsCounted(), counted);
  EXPECT_EQ(countOf(server_->Log(), "Unable to decode uploaded image"), 3u);
}

TEST_F(LabelEndpointTest, InvalidBase64GivesErrorReplyButLaterValuesStillPrint) {
  Response res;
  auto jobs = jobsOf(
      [&] {
        res = postForm(port_, {{"label", "_-8="},
                               {"label", b64("^XA^FDafter^XZ")},
                               {"label", "not base64!"},
                               {"redirect_url", "/"}});
      },
      1);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Label was not valid base64\nLabel was not valid base64\n");
  EXPECT_EQ(res.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(res.headers.count("Location"), 0u);
  EXPECT_EQ(jobs, std::vector<std::string>{"^XA^FDafter^XZ"});
}

TEST_F(LabelEndpointTest, RedirectAfterLabels) {
  struct Case {
    std::string target, redirect;
    int status;
    std::string location;  // for 400: the reply's text
  } cases[] = {
      {"/", "/", 302, "/"},
      {"/", "http://127.0.0.1/done?x=1", 302, "http://127.0.0.1/done?x=1"},
      {"/forms/print", "done", 302, "/forms/done"},
      {"/", "HTTPS://shop.example/orders/1?printed=1", 302,
       "HTTPS://shop.example/orders/1?printed=1"},
      {"/", "", 200, ""},
      // Nothing but an http(s) address or a path: a script address is refused before anything
      // prints, whatever its letter case or the spaces a browser would strip before it.
      {"/", "javascript:alert(document.cookie)", 400,
       "redirect_url must be an http: or https: address or a path\n"},
      {"/", "  JavaScript:alert(1)", 400,
       "redirect_url must be an http: or https: address or a path\n"},
      {"/", "data:text/html,<script>alert(1)</script>", 400,
       "redirect_url must be an http: or https: address or a path\n"},
      {"/", "ftp://127.0.0.1/x", 400,
       "redirect_url must be an http: or https: address or a path\n"},
      // A header must never be split by a value from the form.
      {"/", "/ok\r\nSet-Cookie: session=x", 400, "redirect_url may hold no control characters\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    Response res;
    const size_t printed = c.status == 400 ? 0 : 1;
    auto jobs = jobsOf(
        [&] {
          res = postForm(port_, {{"label", b64("^XA^FDr^XZ")}, {"redirect_url", c.redirect}},
                         c.target);
        },
        printed);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.count("Set-Cookie"), 0u);
    if (c.status == 302) {
      EXPECT_EQ(res.headers["Location"], c.location);
    }
    if (c.status == 400) {
      EXPECT_EQ(res.body, c.location);
      EXPECT_EQ(res.headers["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.count("Location"), 0u);
    }
    EXPECT_EQ(jobs.size(), printed);
  }
}

TEST_F(LabelEndpointTest, UnknownPrinterStillCountsAndLogsTheFailure) {
  // Not found, and names the scheduler refuses to look up: the same line names the printer.
  for (std::string name : {"no_such_printer", "../zebra", "zebra/../zebra"}) {
    size_t counted = labelsCounted();
    Response res = postForm(port_, {{"label", b64("^XA^XZ")}, {"printer", name}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(labelsCounted(), counted + 1);
    EXPECT_TRUE(server_->WaitForLog("Open printer, \"" + name + "\" failed: ")) << name;
  }
  EXPECT_EQ(server_->Log().find("StartDocument failed"), std::string::npos) << server_->Log();
}

TEST_F(LabelEndpointTest, PrinterFieldChoosesTheQueue) {
  // Only the second queue's job lands; the default queue receives nothing extra.
  auto jobs = jobsOf(
      [&] {
        postForm(port_, {{"label", b64("to second")}, {"printer", "second"}});
      },
      1);
  EXPECT_EQ(jobs, std::vector<std::string>{"to second"});
}

TEST_F(LabelEndpointTest, UploadedPictureBecomesCentredImageLabel) {
  Picture pic = makePicture(123, 77);
  std::string png = encodePNG(pic);

  struct Case {
    Fields fields;
    int x, y;
  } cases[] = {
      {{}, 800 / 2 - 123 / 2, 1200 / 2 - 77 / 2},
      {{{"starting_point_x", "10"}, {"starting_point_y", "20"}}, 10, 20},
      {{{"starting_point_x", "10"}}, 800 / 2 - 123 / 2, 1200 / 2 - 77 / 2},
      // 2 x 1 inch at 300 dpi: 600 x 300 dots.
      {{{"label_width", "2"}, {"label_height", "1"}, {"dpi", "300"}}, 300 - 61, 150 - 38},
  };
  for (const auto& c : cases) {
    auto jobs = jobsOf([&] { postMultipart(port_, c.fields, {{"file", "pic.png", png}}); }, 1);
    ASSERT_EQ(jobs.size(), 1u);
    auto labels = gfa::ParseLabels(jobs[0]);
    ASSERT_TRUE(labels) << labels.error() << "\n" << jobs[0];
    ASSERT_EQ(labels->size(), 1u);
    const auto& label = (*labels)[0];
    EXPECT_EQ(label.x, c.x);
    EXPECT_EQ(label.y, c.y);
    ASSERT_EQ(label.graphic.bytes_per_row, (123 + 7) / 8);
    ASSERT_EQ(label.graphic.height, 77);
    for (int y = 0; y < pic.height; ++y) {
      for (int x = 0; x < pic.width; ++x) {
        ASSERT_EQ(label.graphic.Black(x, y), pic.Black(x, y)) << x << "," << y;
      }
    }
  }
}

// The upload prints once for itself and once more per text value named "file". A raw upload
// too large to be kept in memory (above 4 MiB) is sent from its temporary file in pieces: the
// printer gets the same bytes each time, the log the label (its first 64 KiB) each time.
TEST_F(LabelEndpointTest, TextValuesNamedFileReprintTheUpload) {
  std::string large;
  for (int i = 0; large.size() < (5u << 20) + 123; ++i)
    large += fmt::format("^XA^FD{:07}^FS^XZ\n", i);
  const char tail[] = "\0\xFF\x80 binary tail";
  large.append(tail, sizeof tail - 1);
  for (const std::string& upload : {std::string("^XA^FDup^XZ"), large}) {
    SCOPED_TRACE(upload.size());
    const size_t logged = countOf(server_->Log(), upload);
    auto jobs = jobsOf(
        [&] {
          postMultipart(port_, {{"file", "x"}}, {{"file", "a.zpl", upload}});
        },
        2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(jobs[0] == upload && jobs[1] == upload);
    const std::string shown = upload.substr(0, upload.find('\n'));
    if (upload.size() <= logging::kMaxMessageBytes) {
      EXPECT_EQ(countOf(server_->Log(), shown), logged + 2);
    } else {
      EXPECT_EQ(countOf(server_->Log(), fmt::format("... ({} more bytes not logged)",
                                                    upload.size() - logging::kMaxMessageBytes)),
                2u);
    }
  }
}

TEST_F(LabelEndpointTest, DocumentsTakeTheGhostscriptRoad) {
  // A 4 x 6 inch page with a black box one inch square, one inch from the lower left corner.
  std::string pdf = test_pdf::MakePDF(288, 432, {{{72, 72, 72, 72}}});
  std::string ps =
      "%!PS-Adobe-3.0\n<< /PageSize [288 432] >> setpagedevice\n"
      "0 setgray 72 72 72 72 rectfill showpage\n";
  for (const auto& [name, send] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"pdf upload",
            [&] {
              postMultipart(port_, {}, {{"file", "doc.pdf", pdf}});
            }},
           {"postscript label", [&] {
              postForm(port_, {{"label", b64(ps)}});
            }}}) {
    SCOPED_TRACE(name);
    auto jobs = jobsOf(send, 1);
    ASSERT_EQ(jobs.size(), 1u);
    auto labels = gfa::ParseLabels(jobs[0]);
    ASSERT_TRUE(labels) << labels.error();
    ASSERT_EQ(labels->size(), 1u);
    const auto& g = (*labels)[0].graphic;
    // 203 dpi: the page is 812 x 1218 dots; the box covers x 203..406, y 812..1015 from the top.
    EXPECT_EQ(g.bytes_per_row, 812 / 8 + (812 % 8 != 0));
    EXPECT_EQ(g.height, 1218);
    EXPECT_TRUE(g.Black(300, 900));
    EXPECT_FALSE(g.Black(100, 100));
    EXPECT_FALSE(g.Black(300, 700));
  }
}

// The one graphic field of a job that holds one label.
gfa::Label onlyLabel(const std::vector<std::string>& jobs) {
  EXPECT_EQ(jobs.size(), 1u);
  if (jobs.size() != 1) return {};
  auto labels = gfa::ParseLabels(jobs[0]);
  EXPECT_TRUE(labels) << labels.error();
  if (!labels || labels->size() != 1) return {};
  return (*labels)[0];
}

TEST_F(LabelEndpointTest, FitContainScalesAWidePictureKeepingItsProportions) {
  const Picture pic = makePicture(1600, 400);
  const std::string png = b64(encodePNG(pic));
  struct Case {
    const char* what;
    Fields fields;
    int bytesPerRow, height, x, y;
  };
  const Case cases[] = {
      // The usual fitting: turned a quarter, then stretched to 800 x 1200.
      {"no fit field", {}, 100, 1200, 0, 0},
      // 800 x 200 on 800 x 1200 dots, in the middle of the label's height.
      {"contain", {{"fit", "contain"}}, 100, 200, 0, 500},
      {"contain, sent twice", {{"fit", "contain"}, {"fit", "contain"}}, 100, 200, 0, 500},
      // 812 x 1218 dots: 400 * 812 / 1600 = 203 rows.
      {"contain at 203 dpi", {{"fit", "contain"}, {"dpi", "203"}}, 102, 203, 0, 508},
      // 406 x 203 dots: 400 * 406 / 1600 = 101.5, rounded down to 101 rows.
      {"contain on 2 x 1 inches",
       {{"fit", "contain"}, {"label_width", "2"}, {"label_height", "1"}, {"dpi", "203"}},
       51,
       101,
       0,
       51},
      {"contain placed by the caller",
       {{"fit", "contain"}, {"starting_point_x", "10"}, {"starting_point_y", "20"}},
       100,
       200,
       10,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fields fields = c.fields;
    fields.emplace_back("label", png);
    Response res;
    auto jobs = jobsOf([&] { res = postForm(port_, fields); }, 1);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "");
    const gfa::Label label = onlyLabel(jobs);
    EXPECT_EQ(label.graphic.bytes_per_row, c.bytesPerRow);
    EXPECT_EQ(label.graphic.height, c.height);
    EXPECT_EQ(label.x, c.x);
    EXPECT_EQ(label.y, c.y);
    if (c.bytesPerRow == 100 && c.height == 200) {
      // Halved on both sides by the nearest rule: dot (x, y) is picture pixel (2x + 1, 2y + 1).
      int wrong = 0;
      for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 800; ++x) {
          if (label.graphic.Black(x, y) != pic.Black(2 * x + 1, 2 * y + 1)) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }

  // A label too large for any picture: this picture prints nothing, the raw label beside it
  // prints, and the reply is the usual one.
  Response res;
  auto jobs = jobsOf(
      [&] {
        res = postForm(port_, {{"fit", "contain"},
                               {"label_width", "1000"},
                               {"label_height", "1000"},
                               {"dpi", "100"},
                               {"label", png},
                               {"label", b64("^XA^FDbeside^XZ")}});
      },
      1);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(jobs, std::vector<std::string>{"^XA^FDbeside^XZ"});
  EXPECT_NE(server_->Log().find("Unable to fit the picture to the label: "), std::string::npos);
}

TEST_F(LabelEndpointTest, FitContainScalesALetterPageToTheLabel) {
  // A Letter page (8.5 x 11 inches) framed by a black border 10 points wide.
  const std::string pdf = test_pdf::MakePDF(
      612, 792, {{{0, 0, 612, 10}, {0, 782, 612, 10}, {0, 0, 10, 792}, {602, 0, 10, 792}}});

  // Without the field the page prints at its own size, larger than any 4 x 6 label.
  auto jobs = jobsOf([&] { postMultipart(port_, {}, {{"file", "letter.pdf", pdf}}); }, 1);
  gfa::Label label = onlyLabel(jobs);
  EXPECT_EQ(label.graphic.bytes_per_row, (1726 + 7) / 8);
  EXPECT_EQ(label.graphic.height, 2233);

  jobs = jobsOf(
      [&] {
        postMultipart(port_, {{"fit", "contain"}}, {{"file", "letter.pdf", pdf}});
      },
      1);
  label = onlyLabel(jobs);
  // The label's 812 x 1218 dots (4 x 6 inches at 203 dpi) hold the whole page: scaled by
  // 4 / 8.5, 1051 dots tall, in the middle of the label's height.
  ASSERT_EQ(label.graphic.bytes_per_row, 102);
  ASSERT_EQ(label.graphic.height, 1218);
  EXPECT_EQ(label.x, 0);
  EXPECT_EQ(label.y, 0);
  int top = -1, bottom = -1, left = 812, right = -1;
  for (int y = 0; y < 1218; ++y) {
    for (int x = 0; x < 812; ++x) {
      if (!label.graphic.Black(x, y)) continue;
      if (top < 0) top = y;
      bottom = y;
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  const double scale = 4.0 / 8.5 * 203;
  EXPECT_NEAR(top, (1218 - 11 * scale) / 2, 1.5);
  EXPECT_NEAR(bottom, (1218 + 11 * scale) / 2, 1.5);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(right, 811);
  // The border is all there, scaled: 10 points are about 4.7 dots on every side.
  for (int y : {top + 2, bottom - 2, 600}) {
    EXPECT_TRUE(label.graphic.Black(2, y)) << y;
    EXPECT_TRUE(label.graphic.Black(809, y)) << y;
  }
  EXPECT_TRUE(label.graphic.Black(406, top + 2));
  EXPECT_TRUE(label.graphic.Black(406, bottom - 2));
  EXPECT_FALSE(label.graphic.Black(406, 600));
}

TEST_F(LabelEndpointTest, UnknownFitIsRefusedAndNothingPrints) {
  const std::string unknown =
      "Unknown fit; use contain, or leave the field out for the usual "
      "fitting\n";
  const std::string conflicting = "Conflicting fit values; send fit once\n";
  struct Case {
    const char* what;
    std::string target;
    Fields fields;
    std::string body;
  };
  const Case cases[] = {
      {"another way to fit", "/", {{"fit", "cover"}}, unknown},
      {"an empty value", "/", {{"fit", ""}}, unknown},
      {"letter case", "/", {{"fit", "Contain"}}, unknown},
      {"two different values", "/", {{"fit", "contain"}, {"fit", "cover"}}, conflicting},
      {"the query against the body", "/?fit=cover", {{"fit", "contain"}}, conflicting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fields fields = c.fields;
    fields.emplace_back("label", b64("^XA^FDnot printed^XZ"));
    fields.emplace_back("label", b64(encodePNG(makePicture(40, 20))));
    const size_t counted = labelsCounted();
    Response res;
    auto jobs = jobsOf([&] { res = postForm(port_, fields, c.target); }, 0);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(labelsCounted(), counted);
  }
}

TEST_F(LabelEndpointTest, ConcurrentClientsEachLabelArrivesExactlyOnce) {
  const int clients = 8, perClient = 6;
  std::vector<std::string> sent;
  for (int c = 0; c < clients; ++c) {
    for (int i = 0; i < perClient; ++i) sent.push_back(fmt::format("^XA^FDc{}-{}^XZ", c, i));
  }
  std::atomic<int> failures{0};
  auto jobs = jobsOf(
      [&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
          threads.emplace_back([&, c] {
            for (int i = 0; i < perClient; ++i) {
              Response r = postForm(port_, {{"label", b64(sent[c * perClient + i])}});
              if (r.status != 200) ++failures;
            }
          });
        }
        for (auto& t : threads) t.join();
      },
      sent.size());
  EXPECT_EQ(failures.load(), 0);
  std::sort(sent.begin(), sent.end());
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, sent);
}

// Any page may post labels, so a label's text must not pass for the server's own lines nor
// flood the log: a label whose lines read like the server's, of 7 MiB, as a form value (held in
// memory) and as an upload (kept on disk), for a printer that does not exist. Every line of the
// log is one the server stamped or a continuation of one, no forged line stands as a line of its
// own, and each label leaves at most its first 64 KiB and a note of the rest.
TEST_F(LabelEndpointTest, HostileLabelsCannotForgeOrFloodTheLog) {
  const std::string forged = "\n2026/01/01 00:00:00 Initiating regular shutdown\n";
  std::string big = "^XA^FDbig" + forged + "^FDx\r2026/01/01 00:00:00 Refused nothing\r\n";
  while (big.size() < (7u << 20)) big += "^FO10,10^FDfill" + forged;
  const size_t before = server_->Log().size();
  for (int i = 0; i < 2; ++i) {
    Response r =
        i == 0 ? postMultipart(port_, {{"label", b64(big)}, {"printer", "no_such_printer"}}, {})
               : postMultipart(port_, {{"printer", "no_such_printer"}}, {{"file", "a.zpl", big}});
    EXPECT_EQ(r.status, 200) << i;
  }
  EXPECT_TRUE(server_->WaitForLog("Open printer, \"no_such_printer\" failed: "));
  const std::string log = server_->Log();
  const std::string added = log.substr(before);
  EXPECT_LT(added.size(), 2 * logging::kMaxEntryBytes + 16384);
  EXPECT_EQ(countOf(added, fmt::format("... ({} more bytes not logged)",
                                       big.size() - logging::kMaxMessageBytes)),
            2u);
  EXPECT_GT(countOf(added, "  | 2026/01/01 00:00:00 Initiating regular shutdown\n"), 100u);

  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, stamped)) {
      EXPECT_NE(m[1], "Initiating regular shutdown");
      EXPECT_EQ(std::string(m[1]).find("Refused nothing"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(line.starts_with(logging::kContinuation)) << line;
    }
  }
  EXPECT_EQ(log.find('\r'), std::string::npos);
}

// With "log_labels": false, labels print as always and the log keeps their kind and size, none
// of their text, whether held in memory or sent from a file.
TEST_F(LabelEndpointTest, LabelTextStaysOutOfTheLogWhenSwitchedOff) {
  ServerProcess quiet;
  const int port = ServerProcess::FreePort();
  quiet.WriteConfig(ServerProcess::ConfigJSON(port, R"("log_labels": false)"));
  quiet.Start();
  ASSERT_TRUE(quiet.WaitForPort(port)) << quiet.Stdout() << quiet.Stderr();
  const std::string small = "^XA^FDJane Doe, 1 Main St^FS^XZ";
  std::string large;
  while (large.size() < (5u << 20)) large += "^XA^FDJane Doe, 1 Main St^FS^XZ\n";
  auto jobs = jobsOf(
      [&] {
        postForm(port, {{"label", b64(small)}});
        postMultipart(port, {}, {{"file", "a.zpl", large}});
      },
      2);
  EXPECT_EQ(jobs, (std::vector<std::string>{small, large}));
  const std::string log = quiet.Log();
  EXPECT_EQ(log.find("Jane"), std::string::npos) << log.substr(0, 4096);
  EXPECT_NE(log.find(fmt::format(" raw label of {} bytes, text not logged\n", small.size())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format(" raw label of {} bytes, text not logged\n", large.size())),
            std::string::npos)
      << log;
}

}  // namespace
