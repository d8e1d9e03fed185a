// Dithered picture labels end to end: a grey gradient posted to the real server reaches the
// test printer's sink as a graphic field whose dot density follows the grey.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "support/gfa_decode.h"
#include "support/printer_stack.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

using testsupport::PrinterStack;
using testsupport::ServerProcess;

constexpr int kWidth = 256;  // one column per grey level, black at the left
constexpr int kHeight = 64;

std::string gradientPNG() {
  std::vector<uint8_t> grey(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) grey[y * kWidth + x] = static_cast<uint8_t>(x);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and sets size to the bytes the PNG needs, so the
  // string can be allocated before the second call fills it. The row stride of 0 means tightly
  // packed rows, as in grey.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, grey.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Base64 can hold "+", "/" and "=", and a form decoder reads a bare "+" as a space; here "+"
// (0x2B) becomes "%2B". The unsigned char keeps bytes above 127 from reaching isalnum or the hex
// table as negative numbers.
std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

struct Response {
  int status = 0;
  std::string body;
};

// Fields go out in the order given and a name may repeat, as "label" does below. Names are not
// escaped, so they must be plain. An HTTP error status is returned like any other; Poco throws
// when the connection itself fails.
Response postForm(int port, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + k + "=" + percentEncode(v);
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setTimeout(Poco::Timespan(60, 0));
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/",
                             Poco::Net::HTTPMessage::HTTP_1_1);
  req.setContentType("application/x-www-form-urlencoded");
  req.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(req) << body;
  Poco::Net::HTTPResponse res;
  std::istream& in = session.receiveResponse(res);
  Response out;
  out.status = res.getStatus();
  Poco::StreamCopier::copyToString(in, out.body);
  return out;
}

class DitherEndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = &PrinterStack::Shared({"zebra"});
    server_ = new ServerProcess();
    // The port goes into the configuration, which is written before Start so that the process
    // comes up on the port WaitForPort watches.
    port_ = ServerProcess::FreePort();
    server_->WriteConfig(ServerProcess::ConfigJSON(port_));
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stdout() << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static PrinterStack* stack_;
  static ServerProcess* server_;
  static int port_;
};

PrinterStack* DitherEndpointTest::stack_ = nullptr;
ServerProcess* DitherEndpointTest::server_ = nullptr;
int DitherEndpointTest::port_ = 0;

// The share of black dots in picture columns [from, to); the picture sits centred in the
// graphic field's label, at (left, top).
double density(const gfa::Graphic& g, int left, int top, int from, int to) {
  int black = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = from; x < to; ++x) black += g.Black(left + x, top + y) ? 1 : 0;
  // A quarter of the gradient is 64 x 64 = 4096 dots, so a tolerance of 0.03 allows about 122 dots
  // either way. Without the cast, integer division would give 0 for anything short of solid black.
  return static_cast<double>(black) / ((to - from) * kHeight);
}

TEST_F(DitherEndpointTest, GreyGradientPrintsWithTheDensityOfEachMethod) {
  const std::string label = util::EncodeBase64(gradientPNG());
  struct Case {
    const char* dither;  // nullptr: the field is not sent
    // Expected black share of the four quarters of the gradient (levels 0-63, ..., 192-255).
    double quarters[4];
    double tolerance;
  };
  // Dithering keeps the mean darkness: levels 0-63 average 31.5, and 1 - 31.5 / 255 is about
  // 0.876; the next quarter averages 95.5, which gives about 0.625. Without dithering each dot is
  // cut at mid-grey, so the dark quarters are solid and the light ones blank, with no tolerance.
  const Case cases[] = {
      {nullptr, {1, 1, 0, 0}, 0},
      {"none", {1, 1, 0, 0}, 0},
      {"floyd-steinberg", {0.876, 0.625, 0.374, 0.123}, 0.03},
      {"ordered", {0.876, 0.625, 0.374, 0.123}, 0.03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dither ? c.dither : "(no field)");
    std::vector<std::pair<std::string, std::string>> fields = {{"label", label}};
    if (c.dither) fields.emplace_back("dither", c.dither);
    // Taken before the post, so that the wait below picks up this case's job and not those of
    // earlier cases.
    size_t before = stack_->JobCount();
    Response res = postForm(port_, fields);
    EXPECT_EQ(res.status, 200) << res.body;
    auto jobs = stack_->WaitForJobs(before, 1);
    ASSERT_EQ(jobs.size(), 1u);
    auto labels = gfa::ParseLabels(jobs[0]);
    ASSERT_TRUE(labels.has_value()) << labels.error();
    ASSERT_EQ(labels->size(), 1u);
    const gfa::Graphic& g = labels->front().graphic;
    // The picture is the whole graphic field: 256 x 64 dots.
    ASSERT_EQ(g.bytes_per_row, kWidth / 8);
    ASSERT_EQ(g.height, kHeight);
    for (int q = 0; q < 4; ++q)
      EXPECT_NEAR(density(g, 0, 0, q * 64, q * 64 + 64), c.quarters[q], c.tolerance) << q;
  }
}

TEST_F(DitherEndpointTest, UnknownMethodIsRefusedAndNothingPrints) {
  size_t before = stack_->JobCount();
  // The ZPL label needs no dithering and comes first, so a server that printed labels before
  // checking the method would leave a job behind.
  Response res = postForm(port_, {{"label", util::EncodeBase64("^XA^FDok^FS^XZ")},
                                  {"label", util::EncodeBase64(gradientPNG())},
                                  {"dither", "atkinson"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Unknown dither method; use none, floyd-steinberg or ordered\n");
  // A job may reach the sink after the reply, so the count is compared once the stack is idle.
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->JobCount(), before);
}

}  // namespace
