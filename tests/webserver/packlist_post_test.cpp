// The pack list endpoint in process: status replies, the printer chosen, the log lines, the
// counter, the browser's preflight and the body limit, against a recording spooler.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "printroad/dispatch.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "test_server.h"
#include "webserver/handlers.h"
#include "webserver/idempotency.h"
#include "webserver/routes.h"
#include "zpl/packlist.h"

namespace {

using testsupport::RawConnection;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;

// Compared with the whole reply body, so a stray space or a trailing newline in the server's JSON
// fails the tests that use it.
constexpr const char* kOK = R"({"Status":"OK","Message":""})";

// Runs a real server on a local port with its printing backend swapped for a recorder. A test
// sends raw HTTP, then checks three traces of it: the reply, the jobs in the spooler and the
// captured log lines, plus the server's label counter. Each test gets a new fixture, so counts
// begin at zero.
class PacklistEndpointTest : public ::testing::Test {
 protected:
  // The printer, backend and routes are in place before Start, so the first request already finds
  // them. Tests that change the configuration later do so on a running server.
  void SetUp() override {
    ts.config.SetPrinter("zebra");
    ts.server.backend = &backend;
    webserver::RegisterRoutes(ts.server);
    ts.Start();
  }

  // Uses EXPECT, since gtest's ASSERT macros need a function returning void. When no reply comes
  // the failure is recorded and the caller goes on with a default RawResponse.
  RawResponse exchange(const std::string& request) {
    auto r = RawExchange(ts.port, request);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }
  RawResponse post(const std::string& body, const std::string& headers = "") {
    return exchange(RawRequest("POST", "/packlist", headers, body));
  }

  // The slip the endpoint should print for `json`, rendered the way a caller would.
  static std::string slipOf(const std::string& json) {
    // The decode result is dropped on purpose: the slip is generated from whatever p holds
    // afterwards, so "{}" stands for the empty slip that undecodable requests print.
    zpl::PackList p;
    (void)zpl::ReadPackList(json, p);
    // Expected slips come from the same generator the library offers, so comparing with them shows
    // which data reached the printer, not that the layout itself is right.
    return p.Generate();
  }

  // Declaration order matters from here on. The backend holds a pointer to the spooler and the
  // server one to the backend; members are destroyed in reverse, so ts goes first, while what it
  // points to and the log capture still exist.
  fake::FakeSpooler spooler{{"zebra", "second"}};
  printroad::Backend backend{&spooler};
  testsupport::LogCapture log;
  webtest::TestServer ts;
};

// A decoding error does not stop the print: each case expects HTTP 200 and exactly one job, and
// only the Status and Message in the body tell a good decode from a bad one.
TEST_F(PacklistEndpointTest, PrintsTheSlipAndRepliesWithTheDecodeStatus) {
  const std::string order =
      R"({"order_number": "A-1", "items": [{"Sku": "S", "Desc": "Thing", "Price": 2, "Qty": 3}]})";
  struct Case {
    std::string name;
    std::string request;
    std::string slipFrom;  // the JSON whose slip must arrive
    std::string status;    // "OK" or "Error"
    std::string messageHas;
  } cases[] = {
      {"a decodable body", RawRequest("POST", "/packlist", "", order), order, "OK", ""},
      {"the content type plays no part",
       RawRequest("POST", "/packlist", "Content-Type: text/plain\r\n", order), order, "OK", ""},
      {"a PUT is handled like a POST", RawRequest("PUT", "/packlist", "", order), order, "OK", ""},
      {"a GET without a body prints an empty slip", RawRequest("GET", "/packlist"), "{}", "Error",
       "unexpected end of input"},
      {"an OPTIONS without a preflight header is no preflight", RawRequest("OPTIONS", "/packlist"),
       "{}", "Error", ""},
      {"malformed JSON prints an empty slip", RawRequest("POST", "/packlist", "", "{\"order_"),
       "{}", "Error", "syntax error"},
      {"a wrong type leaves that field empty and the rest prints",
       RawRequest("POST", "/packlist", "", R"({"order_number": "A-1", "tax": "3"})"),
       R"({"order_number": "A-1"})", "Error", "tax"},
      {"two objects: the first prints",
       RawRequest("POST", "/packlist", "", order + R"({"order_number": "B-2"})"), order, "OK", ""},
  };
  // Follows the server's counter, which runs on over the cases while the spooler's record is
  // cleared for each. The first case expects 1, the eighth 8.
  int64_t printed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spooler.ClearCalls();
    RawResponse r = exchange(c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    // This header belongs to the preflight reply, so its absence shows that the plain OPTIONS case
    // went through the printing path.
    EXPECT_FALSE(r.Header("Access-Control-Allow-Methods").has_value());
    if (c.status == "OK") {
      EXPECT_EQ(r.body, kOK);
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"Status":"Error","Message":")")) << r.body;
      // A case with an empty messageHas is found at position 0 and so is held only to the Error
      // prefix above.
      EXPECT_NE(r.body.find(c.messageHas), std::string::npos) << r.body;
    }
    auto jobs = spooler.Jobs();
    // ASSERT, because the lines below index jobs[0] and must not run on an empty list.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].printer, "zebra");
    EXPECT_EQ(jobs[0].datatype, "RAW");
    EXPECT_EQ(jobs[0].data, slipOf(c.slipFrom));
    EXPECT_EQ(ts.server.labelsPrinted.load(), ++printed);
  }
}

// The printer is worked out for each request: a name in the slip wins, and a missing or empty one
// falls back to the configuration. The last two steps configure "second", unlike SetUp's "zebra",
// so a name remembered from the start would fail them.
TEST_F(PacklistEndpointTest, ChoosesTheSlipsPrinterElseTheConfiguredOne) {
  struct Step {
    std::string configured;  // Config.Printer at the time of the request
    std::string body;
    std::string printedOn;
  } steps[] = {
      {"zebra", R"({"printer": "second"})", "second"},
      {"zebra", R"({})", "zebra"},
      // Changed while the server runs: the next slip follows.
      {"second", R"({"order_number": "x"})", "second"},
      {"second", R"({"printer": ""})", "second"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    ts.config.SetPrinter(s.configured);
    spooler.ClearCalls();
    EXPECT_EQ(post(s.body).body, kOK);
    auto jobs = spooler.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].printer, s.printedOn);
  }
}

TEST_F(PacklistEndpointTest, LogsTheSlipThePrinterAndTheCount) {
  const std::string body = R"({"printer": "second", "order_number": "L-7"})";
  post(body);
  auto lines = log.Lines();
  const std::vector<std::string> want = {slipOf(body), "Sending print job to: printer: `second`",
                                         "Number of labels printed increased to: 1"};
  // Looks for the three lines next to each other and in this order; other lines may come before or
  // after them. The count is 1 because this is the fixture's first slip.
  auto at = std::search(lines.begin(), lines.end(), want.begin(), want.end());
  EXPECT_NE(at, lines.end()) << ::testing::PrintToString(lines);
}

// With log_labels off the slip (its addresses) stays out of the log: only its size is there.
TEST_F(PacklistEndpointTest, LogsOnlyTheSlipsSizeWhenLabelsAreNotLogged) {
  // Set after the server has started but before the request, so the handler must read the flag
  // when it prints.
  ts.config.LogLabels = false;
  const std::string body = R"({"printer": "second", "order_number": "L-7",
      "shipper_address": {"Name": "Jane Doe", "Addr1": "1 Main St"}})";
  post(body);
  ASSERT_EQ(spooler.Jobs().size(), 1u);
  const std::string slip = spooler.Jobs()[0].data;
  // The order number and the name must be in the printed slip first; otherwise their absence from
  // the log below would prove nothing.
  EXPECT_NE(slip.find("L-7"), std::string::npos);
  EXPECT_NE(slip.find("Jane Doe"), std::string::npos);
  auto lines = log.Lines();
  const std::vector<std::string> want = {
      "packing slip of " + std::to_string(slip.size()) + " bytes, text not logged",
      "Sending print job to: printer: `second`"};
  EXPECT_NE(std::search(lines.begin(), lines.end(), want.begin(), want.end()), lines.end())
      << ::testing::PrintToString(lines);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("L-7"), std::string::npos) << line;
    EXPECT_EQ(line.find("Jane"), std::string::npos) << line;
  }
}

// The caller gets OK even though the spooler knows no such printer. The counter therefore counts
// slips handled, not slips that came out, and the log is the one place here where the failure
// shows.
TEST_F(PacklistEndpointTest, PrintFailuresAreNotReportedButCounted) {
  RawResponse r = post(R"({"printer": "no_such_printer"})");
  EXPECT_EQ(r.body, kOK);
  EXPECT_EQ(ts.server.labelsPrinted.load(), 1);
  auto lines = log.Lines();
  // Both texts must be in the same line, so that the error can be matched to its printer.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("no_such_printer") != std::string::npos &&
           l.find(fake::FakeSpooler::kUnknownPrinterMessage) != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

TEST_F(PacklistEndpointTest, MessagesAreWrittenAsHTMLSafeJSON) {
  // The parser quotes the offending input; it must not reach a page as markup.
  RawResponse r = post("<script>");
  // No raw "<" may appear anywhere in the reply; the parser's quote of it has to arrive as the
  // JSON escape for code point 0x3c, which a JSON reader turns back into "<".
  EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\\u003c"), std::string::npos) << r.body;
}

TEST_F(PacklistEndpointTest, PreflightIsAnsweredWithoutPrinting) {
  RawResponse r = exchange(RawRequest("OPTIONS", "/packlist",
                                      "Origin: http://127.0.0.1:9\r\n"
                                      "Access-Control-Request-Method: POST\r\n"
                                      "Access-Control-Request-Headers: content-type\r\n"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");
  // Compared as one string, so the order of the methods and the spacing count too.
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods").value_or(""), "PUT, POST, GET, OPTIONS");
  EXPECT_NE(r.Header("Access-Control-Allow-Headers").value_or("").find("Content-Type"),
            std::string::npos);
  // A reply without content announces no length.
  EXPECT_FALSE(r.Header("Content-Length").has_value());
  EXPECT_TRUE(spooler.Calls().empty());
  EXPECT_EQ(ts.server.labelsPrinted.load(), 0);
}

TEST_F(PacklistEndpointTest, BodiesAboveTheLimitAreRefusedAndPrintNothing) {
  // Announced too large: refused before a byte of it is read.
  RawConnection announced(ts.port);
  // Announces one byte more than the limit but sends only "{}". A server that waited for the rest
  // would never answer, so getting the 413 shows that the header alone decided.
  ASSERT_TRUE(announced.Send("POST /packlist HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(webserver::kMaxPackListBody + 1) + "\r\n\r\n{}"));
  auto r = announced.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Request body too large: the limit for a pack list is 1 MiB\n");
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin").value_or(""), "*");
  // The connection cannot be reused: the unsent rest of the body would be taken for the next
  // request.
  EXPECT_TRUE(announced.WaitClosed(std::chrono::seconds(5)));

  // Chunked, so only reading finds out: one byte past the limit is refused.
  RawConnection chunked(ts.port);
  ASSERT_TRUE(chunked.Send(
      "POST /packlist HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 16, ' ');
  // Each chunk is 0x10000 = 65536 bytes, so 16 of them make exactly 1 MiB. Every send must
  // succeed, as the body is not over the limit yet.
  for (size_t total = 0; total < webserver::kMaxPackListBody; total += chunk.size()) {
    ASSERT_TRUE(chunked.Send("10000\r\n" + chunk + "\r\n"));
  }
  // The single byte that goes over. No closing zero chunk follows, so the refusal has to come
  // while the body is still being read.
  ASSERT_TRUE(chunked.Send("1\r\n \r\n"));
  r = chunked.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(chunked.WaitClosed(std::chrono::seconds(5)));

  // Exactly at the limit is still read (white space after the value is allowed).
  std::string atLimit = R"({"order_number": "edge"})";
  atLimit.resize(webserver::kMaxPackListBody, ' ');
  EXPECT_EQ(post(atLimit).body, kOK);
  auto jobs = spooler.Jobs();
  // One job in the whole test: the recorder was not cleared, so this also shows that the two
  // refused requests printed nothing.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].data.find("^FDedge^FS"), std::string::npos);
  EXPECT_EQ(ts.server.labelsPrinted.load(), 1);
}

TEST_F(PacklistEndpointTest, ABodyCutShortPrintsNothing) {
  // Content-Length not reached, a chunked body cut inside a chunk, one without its last chunk:
  // the client half-closes and is told why; nothing prints.
  const std::string chunked =
      "POST /packlist HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The sizes make each body short in its own way: 7 of 100 announced bytes, then 20 of 0x20 = 32
  // bytes in a chunk. The last holds a complete "{}" that would decode, yet is refused because the
  // closing zero chunk is missing.
  struct Case {
    std::string request;
    std::string why;
  } cases[] = {
      {"POST /packlist HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"order",
       "body ended before its Content-Length"},
      {chunked + "20\r\n{\"order_number\": \"1\"", "chunked body cut inside a chunk"},
      {chunked + "2\r\n{}\r\n", "chunked body cut before its last chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RawConnection conn(ts.port);
    ASSERT_TRUE(conn.Send(c.request));
    // Ends only the sending side. The server sees the end of the input, and the client can still
    // read the 400.
    conn.ShutdownWrite();
    auto r = conn.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Request body incomplete: " + c.why + "\n");
    // The log grows over the cases, but each reason differs, so a line left by an earlier case
    // cannot satisfy a later one.
    auto lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "/packlist: request body refused: " + c.why),
              lines.end());
  }
  // A size line that is no number: the client is there and is told.
  auto r = exchange(chunked + "{}\r\n0\r\n\r\n");
  // Here "{}" stands where a hexadecimal chunk size belongs. That is a malformed body rather than
  // an incomplete one, and the reply begins differently.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Malformed request body: malformed chunk size\n");
  EXPECT_TRUE(spooler.Calls().empty());
  EXPECT_EQ(ts.server.labelsPrinted.load(), 0);
}

TEST_F(PacklistEndpointTest, SlipsBeyondTheBoundsAnswer413AndPrintNothing) {
  // A refused slip leaves its key free: the same key then prints the corrected slip.
  ts.server.idempotency = std::make_unique<webserver::IdempotencyStore>("");
  // Builds a slip with n custom fields, with a comma before each but the first: n = 2 gives two
  // {"key":"k"} objects in the array.
  auto fields = [](size_t n) {
    std::string json = R"({"custom_fields": [)";
    for (size_t i = 0; i < n; ++i) json += i ? R"(,{"key":"k"})" : R"({"key":"k"})";
    return json + "]}";
  };
  // The numbers are written out, so a change of zpl::kMaxCustomFields from 50 fails here and has
  // to be made on purpose.
  const std::string reason = "Packing slip too large: 51 custom fields, at most 50";
  struct Case {
    std::string name, headers, contentType, reply;
  } cases[] = {
      {"plain", "Idempotency-Key: k-1\r\n", "text/plain; charset=utf-8", reason + "\n"},
      {"JSON asked for",
       "Idempotency-Key: k-1\r\nAccept: application/vnd.printserver.outcome+json\r\n",
       "application/json", R"({"error":")" + reason + R"("})"},
  };
  // Both cases send the same key, so the second also shows that the first refusal did not use it
  // up. The Accept header changes only the form of the reply, not the status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = post(fields(zpl::kMaxCustomFields + 1), c.headers);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), c.contentType);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");
    EXPECT_TRUE(spooler.Calls().empty());
    EXPECT_EQ(ts.server.labelsPrinted.load(), 0);
  }
  // A body of the whole 1 MiB of empty items: refused the same way, by its count.
  std::string items = R"({"items":[{})";
  while (items.size() + 5 < webserver::kMaxPackListBody) items += ",{}";
  items += "]}";
  // The text is 12 bytes for the opening with one item, 3 for each further item and 2 for the end,
  // so (size - 11) / 3 is the item count. At a limit of 1048576 bytes the body has 1048574, just
  // inside the body limit, and holds 349521 items.
  const std::string itemsReason =
      "Packing slip too large: " + std::to_string((items.size() - 11) / 3) + " items, at most 500";
  RawResponse many = post(items);
  EXPECT_EQ(many.status, 413);
  EXPECT_EQ(many.body, itemsReason + "\n");
  EXPECT_TRUE(spooler.Calls().empty());
  auto lines = log.Lines();
  // Twice, once for each form of reply: the log line is the same whichever one the client asked
  // for.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pack list request refused: " + reason), 2)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pack list request refused: " + itemsReason), 1);
  // ^XA opens a ZPL label, so no slip text was logged for a refused request. The lines were taken
  // before the accepted slip below, which does get logged.
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("^XA") != std::string::npos;
  }));

  const std::string atBound = fields(zpl::kMaxCustomFields);
  // Exactly 50 fields pass, and the key refused twice above now prints. The single job that
  // follows is the only one of the whole test.
  EXPECT_EQ(post(atBound, "Idempotency-Key: k-1\r\n").body, kOK);
  auto jobs = spooler.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, slipOf(atBound));
}

}  // namespace
