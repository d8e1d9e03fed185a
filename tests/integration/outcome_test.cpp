// The print outcome and idempotency keys end to end: the real server, the private CUPS
// scheduler and the sink, with answers read as a shipping program would read them.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/printer_stack.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

using nlohmann::json;
using testsupport::PrinterStack;
using testsupport::ServerProcess;

// One answer, copied out of the HTTP session so that it can be checked after the connection is
// gone. Header names are kept as the server wrote them and looked up case-sensitively. Reading an
// absent one with `[]` gives an empty string, so a comparison with a missing header fails the
// check instead of throwing.
struct Response {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;

  // Parses with exceptions off: a body that is not JSON marks the test as failed and shows the
  // text, and the caller gets a discarded value. The body is parsed anew on each call.
  json JSON() const {
    auto parsed = json::parse(body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << body;
    return parsed;
  }
};

// Leaves letters, digits and - _ . ~ alone and writes every other byte as % and two hex digits, so
// "=" becomes %3D and a newline %0A. Base64 text needs this: a bare "+" in a form body would be
// read as a blank.
std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a negative char would index outside `hex` and is not a valid
  // argument to isalnum.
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
using Headers = std::vector<std::pair<std::string, std::string>>;

// Opens a new connection for each call and shares nothing between calls, so several threads may
// post at the same time.
Response post(int port, const std::string& target, const std::string& contentType,
              const std::string& body, const Headers& headers) {
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setTimeout(Poco::Timespan(60, 0));
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, target,
                             Poco::Net::HTTPMessage::HTTP_1_1);
  req.setContentType(contentType);
  req.setContentLength(static_cast<std::streamsize>(body.size()));
  // add() keeps headers of the same name as separate lines, where set() would replace the earlier
  // one. The case with two Accept lines depends on this.
  for (const auto& [k, v] : headers) req.add(k, v);
  session.sendRequest(req) << body;
  Poco::Net::HTTPResponse res;
  std::istream& in = session.receiveResponse(res);
  Response out;
  out.status = res.getStatus();
  Poco::StreamCopier::copyToString(in, out.body);
  // A header the server sends twice keeps its last value here.
  for (const auto& [k, v] : res) out.headers[k] = v;
  return out;
}

// Posts to the label route. Fields are a list of pairs, not a map, because the tests repeat names
// such as "label" and check the order in which the server treats them.
Response postForm(int port, const Fields& fields, const Headers& headers = {}) {
  std::string body;
  for (const auto& [k, v] : fields) {
    // Each field adds at least its "=", so the body is empty for the first field alone and no "&"
    // leads or trails.
    if (!body.empty()) body += '&';
    body += percentEncode(k) + "=" + percentEncode(v);
  }
  return post(port, "/", "application/x-www-form-urlencoded", body, headers);
}

std::string b64(std::string_view s) { return util::EncodeBase64(s); }

// The media type that asks for the outcome as JSON.
const std::string kOutcomeType = "application/vnd.printserver.outcome+json";
// Must stay below kOutcomeType: namespace constants in one file are built in the order they are
// written, and this one copies the other.
const Headers kJSON = {{"Accept", kOutcomeType}};

// A 1 x 1 PNG, white: a picture that decodes.
const std::string kPNG = util::DecodeBase64(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGP4DwABAQEA"
                             "sTj2FAAAAABJRU5ErkJggg==")
                             .value_or("");

// Each test runs a server process of its own on a free port, while the CUPS scheduler and sink are
// shared by the whole suite. Jobs of earlier tests therefore stay counted, and tests must look at
// the jobs added since a mark, which jobsOf() does.
class OutcomeTest : public ::testing::Test {
 protected:
  // Keeps the address of the shared stack and does not own it, so there is no matching teardown.
  // Labels sent without a printer are expected on "zebra".
  static void SetUpTestSuite() { stack_ = &PrinterStack::Shared({"zebra", "second"}); }

  // The config carries the port, so it is written before the process starts. Other files the
  // server should find at startup must be written before this call as well.
  void startServer(ServerProcess& server, int port) {
    server.WriteConfig(ServerProcess::ConfigJSON(port));
    server.Start();
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout() << server.Stderr();
  }

  // The jobs that reached the sink for `send` (waiting for `expected`, then until the
  // scheduler is idle so that no extra job is missed).
  std::vector<std::string> jobsOf(const std::function<void()>& send, size_t expected) {
    // The mark is taken before sending, so that a job that reaches the sink while `send` still
    // runs is counted.
    size_t before = stack_->JobCount();
    send();
    auto jobs = stack_->WaitForJobs(before, expected);
    EXPECT_TRUE(stack_->WaitUntilIdle());
    // Reads again from the same mark now that the scheduler is idle. With `expected` 0, a label
    // printed by mistake turns up in this second list and fails the caller's check for an empty
    // one.
    return stack_->WaitForJobs(before, jobs.size(), std::chrono::milliseconds(200));
  }

  // Static because GoogleTest builds a new fixture object for each test, while the stack has to
  // outlive them all.
  static PrinterStack* stack_;
};

PrinterStack* OutcomeTest::stack_ = nullptr;

// Goes through all labels printed, none printed, and a mixture, then the packing slip. One failed
// label is enough to turn the status of the whole answer into 502; the records tell which labels
// did print.
TEST_F(OutcomeTest, EachLabelIsReportedWithItsRoadJobIdOrError) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  startServer(server, port);

  // Every label reaches the spooler: 200, one record per label in print order.
  Response res;
  auto jobs = jobsOf(
      [&] {
        res = postForm(port, {{"label", b64("^XA^FDraw^XZ")}, {"label[]", b64(kPNG)}}, kJSON);
      },
      2);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers["Content-Type"], "application/json");
  ASSERT_EQ(jobs.size(), 2u);
  json body = res.JSON();
  EXPECT_EQ(body["repeated"], false);
  ASSERT_EQ(body["labels"].size(), 2u) << res.body;
  // Records follow print order, not the order of sending: "label" was posted first, yet "label[]"
  // is printed and reported first.
  EXPECT_EQ(body["labels"][0]["field"], "label[]");
  EXPECT_EQ(body["labels"][0]["road"], "image");
  EXPECT_EQ(body["labels"][1]["field"], "label");
  EXPECT_EQ(body["labels"][1]["road"], "raw");
  for (const auto& label : body["labels"]) {
    EXPECT_EQ(label["printer"], "zebra");
    EXPECT_EQ(label["ok"], true);
    EXPECT_EQ(label["error"], "");
    // CUPS numbers its jobs; a spooler without ids would give null.
    if (!label["job_id"].is_null()) {
      EXPECT_GT(label["job_id"].get<int64_t>(), 0);
    }
  }
  if (!body["labels"][0]["job_id"].is_null() && !body["labels"][1]["job_id"].is_null()) {
    // The ids confirm the print order from the spooler's side: the picture was handed over before
    // the raw label.
    EXPECT_LT(body["labels"][0]["job_id"].get<int64_t>(),
              body["labels"][1]["job_id"].get<int64_t>());
  }

  // A printer the spooler does not know: 502, its own message for each label.
  jobs = jobsOf(
      [&] {
        res = postForm(
            port,
            {{"label", b64("^XA^FDlost^XZ")}, {"label", b64(kPNG)}, {"printer", "no_such_printer"}},
            kJSON);
      },
      0);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(res.status, 502) << res.body;
  body = res.JSON();
  ASSERT_EQ(body["labels"].size(), 2u) << res.body;
  for (const auto& label : body["labels"]) {
    EXPECT_EQ(label["printer"], "no_such_printer");
    EXPECT_EQ(label["ok"], false);
    EXPECT_TRUE(label["job_id"].is_null());
    EXPECT_NE(label["error"].get<std::string>(), "");
  }
  // Ties the record to the log: the error text in the JSON must be the very text logged after
  // "failed: ", not a reworded one.
  EXPECT_NE(server.Log().find("Open printer, \"no_such_printer\" failed: " +
                              body["labels"][0]["error"].get<std::string>()),
            std::string::npos)
      << "the record carries the spooler's message as logged";

  // A good label beside a document Ghostscript cannot print, beside bad base64 and a picture
  // that does not decode: 502; the good label is still reported as printed.
  jobs = jobsOf(
      [&] {
        // All four labels use the same field name, so the records come back in the order sent and
        // the indexes 0 to 3 below match this list.
        res = postForm(port,
                       {{"label", b64("^XA^FDgood^XZ")},
                        {"label", b64("%PDF-1.4\nnot a document at all\n")},
                        {"label", "not base64!"},
                        {"label", b64("GIF89a broken")}},
                       kJSON);
      },
      1);
  // Exactly one job: the three bad labels neither stop the good one nor send anything themselves.
  EXPECT_EQ(jobs, std::vector<std::string>{"^XA^FDgood^XZ"});
  EXPECT_EQ(res.status, 502) << res.body;
  body = res.JSON();
  ASSERT_EQ(body["labels"].size(), 4u) << res.body;
  EXPECT_EQ(body["labels"][0]["ok"], true);
  EXPECT_EQ(body["labels"][0]["road"], "raw");
  EXPECT_EQ(body["labels"][1]["road"], "document");
  EXPECT_EQ(body["labels"][1]["ok"], false);
  EXPECT_NE(body["labels"][1]["error"].get<std::string>(), "");
  // The road is chosen from the decoded bytes. Here decoding failed, so there is no road to report
  // and the field is null.
  EXPECT_TRUE(body["labels"][2]["road"].is_null());
  EXPECT_EQ(body["labels"][2]["error"], "Label was not valid base64");
  EXPECT_EQ(body["labels"][3]["road"], "image");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message comes from the decoder and is left unchecked.
  EXPECT_EQ(
      body["labels"][3]["error"].get<std::string>().rfind("Unable to decode uploaded image: ", 0),
      0u)
      << body["labels"][3]["error"];

  // The packing slip adds its record beside Status and Message.
  std::string slip = R"({"order_number":"7","printer":"no_such_printer"})";
  res = post(port, "/packlist", "application/json", slip, kJSON);
  EXPECT_EQ(res.status, 502) << res.body;
  body = res.JSON();
  // Status stays "OK" although the slip failed. Only the HTTP status and the added "labels" tell
  // of the failure.
  EXPECT_EQ(body["Status"], "OK");
  EXPECT_EQ(body["Message"], "");
  ASSERT_EQ(body["labels"].size(), 1u);
  EXPECT_EQ(body["labels"][0]["field"], "packlist");
  EXPECT_EQ(body["labels"][0]["ok"], false);
  // The same failing slip without the Accept header: status 200 and the two plain fields, byte for
  // byte, with no trace of the outcome.
  res = post(port, "/packlist", "application/json", slip, {});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"Status":"OK","Message":""})");
}

// The text after `prefix` on the first log line that holds it.
// `text` with every "journal_id":<number> written as "journal_id":N.
std::string journalIds(std::string text) {
  const std::string key = "\"journal_id\":";
  // `at` lies before the digits being replaced, so it remains a valid place to search on from even
  // when the text gets shorter.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t start = at + key.size();
    size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // For "journal_id":12 the digits span two characters and become N. A value with no digits,
    // such as null, is left as it is, so a record without a number still differs from the expected
    // text.
    if (end > start) text.replace(start, end - start, "N");
  }
  return text;
}

// Returns what follows the first `prefix` up to the end of that line, or an empty string when the
// prefix is absent.
std::string loggedAfter(const std::string& log, const std::string& prefix) {
  size_t at = log.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  // On a last line without a newline, find() gives npos. The length is then larger than what is
  // left, and substr() stops at the end of the log.
  return log.substr(at, log.find('\n', at) - at);
}

// Sends one failing label and one failing slip under many Accept headers. Only the exact media
// type, in either case of letters and with a quality above 0, may change the reply; wildcards and
// plain application/json must not.
TEST_F(OutcomeTest, OnlyTheOutcomeMediaTypeAsksForJSON) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  startServer(server, port);
  // A printer the spooler does not know: the outcome differs from the plain reply in status
  // too, so a caller that did not ask would see its success handler skipped.
  const Fields form = {{"label", b64("^XA^FDaccept^XZ")}, {"printer", "no_such_printer"}};
  const std::string slip = R"({"order_number":"7","printer":"no_such_printer"})";

  // What the spooler says about that printer, as the log has it.
  postForm(port, form);
  // This first request only serves to get the spooler's wording into the log. The expected bodies
  // are then built from it, so the test does not fix a message that belongs to CUPS.
  ASSERT_TRUE(server.WaitForLog("Open printer, \"no_such_printer\" failed: "));
  const std::string error = loggedAfter(server.Log(), "Open printer, \"no_such_printer\" failed: ");
  ASSERT_NE(error, "");
  // Each label's journal record has its own number: journalIds() writes each as N.
  const std::string labelRecord =
      R"({"field":"label","road":"raw","printer":"no_such_printer","job_id":null,"ok":false,)"
      R"("error":")" +
      error + R"(","journal_id":N,"state":"failed"})";
  const std::string slipRecord =
      R"({"field":"packlist","road":"raw","printer":"no_such_printer","job_id":null,"ok":false,)"
      R"("error":")" +
      error + R"(","journal_id":N,"state":"failed"})";
  // Bodies are compared as whole strings, so the order of the fields and the lack of blanks are
  // part of what is checked.
  const std::string labelOutcome = R"({"repeated":false,"labels":[)" + labelRecord + "]}";
  const std::string slipOutcome =
      R"({"repeated":false,"Status":"OK","Message":"","labels":[)" + slipRecord + "]}";
  const std::string slipPlain = R"({"Status":"OK","Message":""})";

  // `headers` is a list, so a case can send Accept twice; `name` shows in the trace when a check
  // fails.
  struct Case {
    std::string name;
    Headers headers;
    bool outcome;  // true: the JSON outcome; false: the plain replies
  } cases[] = {
      {"no Accept (curl, a shipping program)", {}, false},
      {"curl's and fetch's default", {{"Accept", "*/*"}}, false},
      {"a browser's form post",
       {{"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"}},
       false},
      {"jQuery's dataType json",
       {{"Accept", "application/json, text/javascript, */*; q=0.01"}},
       false},
      {"application/json alone", {{"Accept", "application/json"}}, false},
      {"a wildcard of the type", {{"Accept", "application/*"}}, false},
      {"the name without +json", {{"Accept", "application/vnd.printserver.outcome"}}, false},
      {"asked for with quality 0", {{"Accept", kOutcomeType + ";q=0"}}, false},
      {"asked for with quality 0.000", {{"Accept", kOutcomeType + " ; Q=0.000"}}, false},
      {"asked for", {{"Accept", kOutcomeType}}, true},
      {"asked for in upper case", {{"Accept", "APPLICATION/VND.PRINTSERVER.OUTCOME+JSON"}}, true},
      {"asked for with parameters", {{"Accept", kOutcomeType + "; charset=utf-8; q=0.5"}}, true},
      {"asked for among others", {{"Accept", "text/html, " + kOutcomeType + ";q=0.1, */*"}}, true},
      {"asked for on a second Accept line",
       {{"Accept", "application/json"}, {"Accept", kOutcomeType}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response label, packlist;
    auto jobs = jobsOf(
        [&] {
          // No idempotency key is sent, so each case is handled afresh and "repeated" stays false
          // throughout the loop.
          label = postForm(port, form, c.headers);
          packlist = post(port, "/packlist", "application/json", slip, c.headers);
        },
        0);
    EXPECT_TRUE(jobs.empty());
    if (c.outcome) {
      EXPECT_EQ(label.status, 502);
      EXPECT_EQ(journalIds(label.body), labelOutcome);
      EXPECT_EQ(label.headers["Content-Type"], "application/json");
      EXPECT_EQ(packlist.status, 502);
      EXPECT_EQ(journalIds(packlist.body), slipOutcome);
    } else {
      EXPECT_EQ(label.status, 200);
      EXPECT_EQ(label.body, "");
      EXPECT_EQ(packlist.status, 200);
      EXPECT_EQ(packlist.body, slipPlain);
    }
    // The slip route answers with JSON in both forms, so its content type is the same for every
    // case.
    EXPECT_EQ(packlist.headers["Content-Type"], "application/json");
  }

  // A repeated request is answered in the form its caller reads: jQuery's Accept gets the
  // plain repeat, the media type the earlier outcome.
  const Headers jquery = {{"Accept", "application/json, text/javascript, */*; q=0.01"},
                          {"Idempotency-Key", "accept-1"}};
  auto jobs = jobsOf(
      [&] {
        // Slip and label carry the same key, yet two jobs are expected: a key counts per route.
        post(port, "/packlist", "application/json", R"({"order_number":"8"})", jquery);
        postForm(port, {{"label", b64("^XA^FDonce^XZ")}}, jquery);
      },
      2);
  EXPECT_EQ(jobs.size(), 2u);
  Response slipAgain, labelAgain, slipAsked;
  jobs = jobsOf(
      [&] {
        slipAgain = post(port, "/packlist", "application/json", R"({"order_number":"8"})", jquery);
        labelAgain = postForm(port, {{"label", b64("^XA^FDonce^XZ")}}, jquery);
        // Same key as the slip above but asking for the outcome. What is remembered does not
        // depend on the form of the first reply, so a request first answered plainly can be
        // repeated as JSON.
        slipAsked = post(port, "/packlist", "application/json", R"({"order_number":"8"})",
                         {{"Accept", kOutcomeType}, {"Idempotency-Key", "accept-1"}});
      },
      0);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(slipAgain.status, 200);
  EXPECT_EQ(slipAgain.headers["Idempotent-Replayed"], "true");
  // Two members means Status and Message alone: "repeated" and "labels" must not leak into the
  // plain form.
  EXPECT_EQ(slipAgain.JSON().size(), 2u) << slipAgain.body;
  EXPECT_EQ(slipAgain.JSON()["Status"], "OK");
  EXPECT_EQ(slipAgain.JSON()["Message"].get<std::string>().rfind("Not printed again: ", 0), 0u);
  EXPECT_EQ(labelAgain.status, 200);
  // A first plain label reply is empty; the repeat carries a sentence, sent as text.
  EXPECT_EQ(labelAgain.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(labelAgain.body.rfind("Not printed again: ", 0), 0u) << labelAgain.body;
  EXPECT_EQ(slipAsked.status, 200);
  EXPECT_EQ(slipAsked.JSON()["repeated"], true) << slipAsked.body;
  EXPECT_EQ(slipAsked.JSON()["labels"][0]["ok"], true) << slipAsked.body;
}

// Checks that a key holds whether it comes as a form field or as a header, and that it still holds
// in a second process given the first one's journal.
TEST_F(OutcomeTest, RepeatedKeyPrintsOnceAcrossARestart) {
  auto server = std::make_unique<ServerProcess>();
  int port = ServerProcess::FreePort();
  startServer(*server, port);

  const Fields form = {{"label", b64("^XA^FDonce^XZ")}, {"idempotency_key", "order-7781"}};
  Response first;
  auto jobs = jobsOf([&] { first = postForm(port, form, kJSON); }, 1);
  EXPECT_EQ(jobs, std::vector<std::string>{"^XA^FDonce^XZ"});
  ASSERT_EQ(first.status, 200) << first.body;

  // The retry, by header this time, answers with the first outcome and prints nothing.
  Response again;
  jobs = jobsOf(
      [&] {
        again = postForm(port, {{"label", b64("^XA^FDonce^XZ")}},
                         {{"Accept", kOutcomeType}, {"Idempotency-Key", "order-7781"}});
      },
      0);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.headers["Idempotent-Replayed"], "true");
  json a = again.JSON();
  EXPECT_EQ(a["repeated"], true);
  // Equal records include the job and journal ids, which shows that the stored outcome is returned
  // and not one of a new print.
  EXPECT_EQ(a["labels"], first.JSON()["labels"]);

  // A slip with a key prints once too; keys of the two routes are apart.
  std::string slip = R"({"order_number":"order-7781"})";
  // Two equal slips give one job. The key is the one the label already used, so that one job also
  // shows the routes do not block each other.
  jobs = jobsOf(
      [&] {
        post(port, "/packlist", "application/json", slip, {{"Idempotency-Key", "order-7781"}});
        post(port, "/packlist", "application/json", slip, {{"Idempotency-Key", "order-7781"}});
      },
      1);
  EXPECT_EQ(jobs.size(), 1u);

  // The process must end before its files are copied: the journal must no longer change, and the
  // second server needs the same port.
  server->Stop();
  ServerProcess restarted;
  // The new process runs from a folder of its own: the old folder's files move over (the keys
  // are in the job journal, whose last writes may still be in its WAL file).
  for (const auto& name : {"config.json", "journal.db"}) {
    std::string text = server->ReadFile(name);
    ASSERT_FALSE(text.empty()) << name;
    restarted.WriteFile(name, text);
  }
  // The WAL file may be absent or empty after the stop. When it has content it must travel with
  // the database, or the newest keys would be lost.
  if (std::string wal = server->ReadFile("journal.db-wal"); !wal.empty()) {
    restarted.WriteFile("journal.db-wal", wal);
  }
  // The server does not create this file for its keys; they are in the journal copied above.
  EXPECT_FALSE(std::filesystem::exists(server->Path("idempotency-keys.jsonl")));
  // The old server object is kept until here because the files are read through it.
  server.reset();
  // Started without WriteConfig: the copied config.json already names the same port.
  restarted.Start();
  ASSERT_TRUE(restarted.WaitForPort(port)) << restarted.Stdout() << restarted.Stderr();

  Response plain, packlist;
  jobs = jobsOf(
      [&] {
        // The same key is repeated in three ways: label with outcome, label with the plain reply,
        // and slip with the plain reply. None may print.
        again = postForm(port, form, kJSON);
        plain = postForm(port, form);
        packlist =
            post(port, "/packlist", "application/json", slip, {{"Idempotency-Key", "order-7781"}});
      },
      0);
  EXPECT_TRUE(jobs.empty()) << "a restart must not forget the keys";
  EXPECT_EQ(again.JSON()["repeated"], true);
  EXPECT_EQ(again.JSON()["labels"], first.JSON()["labels"]);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers["Idempotent-Replayed"], "true");
  EXPECT_NE(plain.body.find("Not printed again"), std::string::npos) << plain.body;
  auto p = packlist.JSON();
  EXPECT_EQ(p["Status"], "OK");
  EXPECT_NE(p["Message"].get<std::string>().find("Not printed again"), std::string::npos);

  // A new key prints.
  jobs = jobsOf(
      [&] {
        postForm(port, {{"label", b64("^XA^FDnew^XZ")}, {"idempotency_key", "order-7782"}});
      },
      1);
  EXPECT_EQ(jobs, std::vector<std::string>{"^XA^FDnew^XZ"});
}

// One key is posted by six threads at once, then the limits of a key are tried: one whose print
// failed, and keys the server refuses.
TEST_F(OutcomeTest, ConcurrentPostsWithOneKeyPrintOnceAndBadKeysPrintNothing) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  startServer(server, port);

  // Sized before the threads start, so the references they hold stay valid. Each thread writes
  // only its own element and needs no lock.
  std::vector<Response> replies(6);
  auto jobs = jobsOf(
      [&] {
        std::vector<std::thread> threads;
        for (auto& r : replies) {
          threads.emplace_back([&r, port] {
            r = postForm(port, {{"label", b64("^XA^FDconcurrent^XZ")}},
                         {{"Accept", kOutcomeType}, {"Idempotency-Key", "same-key"}});
          });
        }
        // Joined inside `send`, so jobsOf() starts waiting only when all replies are in, and no
        // running thread is destroyed.
        for (auto& t : threads) t.join();
      },
      1);
  EXPECT_EQ(jobs, std::vector<std::string>{"^XA^FDconcurrent^XZ"});
  int fresh = 0;
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body;
    json body = r.JSON();
    if (body["repeated"] == false) ++fresh;
    // The five repeats carry the full records of the one print, so they cannot have been answered
    // before its outcome was known.
    EXPECT_EQ(body["labels"], replies[0].JSON()["labels"]);
  }
  EXPECT_EQ(fresh, 1);

  // A key that fails nothing printed keeps no hold: the retry after fixing the printer prints.
  Response failed = postForm(port, {{"label", b64("^XA^FDretry^XZ")}, {"printer", "nope"}},
                             {{"Idempotency-Key", "retry-1"}});
  EXPECT_EQ(failed.status, 200);
  jobs = jobsOf(
      [&] {
        postForm(port, {{"label", b64("^XA^FDretry^XZ")}}, {{"Idempotency-Key", "retry-1"}});
      },
      1);
  EXPECT_EQ(jobs, std::vector<std::string>{"^XA^FDretry^XZ"});

  // An empty key, one with a blank and one of 129 characters. Each is answered with 400 and prints
  // nothing, rather than printing as if no key had been sent.
  for (const std::string& bad :
       {std::string(""), std::string("with blank"), std::string(129, 'k')}) {
    Response r;
    jobs = jobsOf(
        [&] {
          r = postForm(port, {{"label", b64("^XA^FDbadkey^XZ")}}, {{"Idempotency-Key", bad}});
        },
        0);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(jobs.empty()) << bad;
  }
}

// Keys are held apart by the request's Origin header, and a request without one forms a group of
// its own. The same key "shop-42" therefore prints three times here, once for each sender.
TEST_F(OutcomeTest, KeyOfAnotherOriginNeitherAnswersNorBlocksTheShop) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  startServer(server, port);
  const Headers evil = {{"Origin", "https://evil.example"}, {"Accept", kOutcomeType}};

  // A page of another site claims the shop's predictable key with a one-byte label.
  Response claimed;
  auto jobs = jobsOf(
      [&] {
        claimed = postForm(port, {{"label", b64("x")}, {"idempotency_key", "shop-42"}}, evil);
      },
      1);
  EXPECT_EQ(jobs, std::vector<std::string>{"x"});
  EXPECT_EQ(claimed.JSON()["repeated"], false);

  // The shop's program (no Origin) and the shop's own page each print their label.
  Response program, page;
  jobs = jobsOf(
      [&] {
        program = postForm(port, {{"label", b64("^XA^FDshop^XZ")}, {"idempotency_key", "shop-42"}},
                           kJSON);
        page = postForm(port, {{"label", b64("^XA^FDpage^XZ")}, {"idempotency_key", "shop-42"}},
                        {{"Origin", "https://shop.example"}, {"Accept", kOutcomeType}});
      },
      2);
  // The two posts run one after the other, so the order of the jobs can be compared as well.
  EXPECT_EQ(jobs, (std::vector<std::string>{"^XA^FDshop^XZ", "^XA^FDpage^XZ"}));
  EXPECT_EQ(program.JSON()["repeated"], false);
  EXPECT_EQ(page.JSON()["repeated"], false);

  // Each origin's retry is answered from its own first request.
  jobs = jobsOf(
      [&] {
        // Each sender repeats its own label and must see "repeated" true, even though others used
        // the key in between.
        EXPECT_EQ(postForm(port, {{"label", b64("x")}, {"idempotency_key", "shop-42"}}, evil)
                      .JSON()["repeated"],
                  true);
        EXPECT_EQ(
            postForm(port, {{"label", b64("^XA^FDshop^XZ")}, {"idempotency_key", "shop-42"}}, kJSON)
                .JSON()["repeated"],
            true);
      },
      0);
  EXPECT_TRUE(jobs.empty());
}

// Puts a key file in the server's folder before it starts. Lines with an impossible time or status
// must be dropped, leaving their keys free, while a good line next to them still counts.
TEST_F(OutcomeTest, KeyLinesOutOfRangeAreSkippedAndTheKeyPrintsAfresh) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  // Builds one line of the file. The key is stored behind "/ ", the label route and a blank; `at`
  // is in seconds. line("kept", "1700000000", "200") gives {"key":"/
  // kept","at":1700000000,"status":200,"body":"{\"labels\":[]}"}.
  auto line = [](const std::string& key, const std::string& at, const std::string& status) {
    return R"({"key":"/ )" + key + R"(","at":)" + at + R"(,"status":)" + status +
           R"(,"body":"{\"labels\":[]}"})" + "\n";
  };
  // The first line has the largest 64-bit time, the next two a status of -1 and of 1000. Only
  // "kept" has both values in range.
  server.WriteFile("idempotency-keys.jsonl", line("at-max", "9223372036854775807", "200") +
                                                 line("status-negative", now, "-1") +
                                                 line("status-1000", now, "1000") +
                                                 line("kept", now, "200"));
  startServer(server, port);

  for (const std::string key : {"at-max", "status-negative", "status-1000"}) {
    SCOPED_TRACE(key);
    const std::string label = "^XA^FD" + key + "^XZ";
    // The variable `json` hides the type of that name inside this loop.
    Response plain, json;
    auto jobs = jobsOf(
        [&] {
          plain = postForm(port, {{"label", b64(label)}}, {{"Idempotency-Key", key}});
          json = postForm(port, {{"label", b64(label)}},
                          {{"Idempotency-Key", key}, {"Accept", kOutcomeType}});
        },
        1);
    EXPECT_EQ(jobs, std::vector<std::string>{label});
    EXPECT_EQ(plain.status, 200) << plain.body;
    // Uses count(), because the header must be absent from a fresh print, not merely different.
    EXPECT_EQ(plain.headers.count("Idempotent-Replayed"), 0u);
    // The second is answered from the first, with a status this server gave.
    EXPECT_EQ(json.status, 200) << json.body;
    EXPECT_EQ(json.JSON()["repeated"], true);
  }
  // A line in range still answers.
  Response kept;
  auto jobs = jobsOf(
      [&] {
        kept = postForm(port, {{"label", b64("^XA^XZ")}}, {{"Idempotency-Key", "kept"}});
      },
      0);
  // This process never received "kept" before, so the empty job list shows that the line from the
  // file was used.
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(kept.headers["Idempotent-Replayed"], "true");
  // Three skipped lines, one for each key of the loop. The blank after the 3 keeps a number such
  // as 30 from matching.
  EXPECT_NE(server.Log().find("idempotency keys: skipped 3 "), std::string::npos) << server.Log();
}

// A printer name holding a newline is sent by form, by JSON and in a path. It has to reach the log
// with the newline escaped, so that its second half cannot pass for a log line of its own.
TEST_F(OutcomeTest, RequestValuesStayOnOneLogLine) {
  ServerProcess server;
  int port = ServerProcess::FreePort();
  startServer(server, port);
  const std::string forged = "zebra\n2026/01/01 00:00:00 forged";
  // The text expected in the log: a backslash and the letter n in place of the newline.
  const std::string escaped = "zebra\\n2026/01/01 00:00:00 forged";

  auto jobs = jobsOf(
      [&] {
        EXPECT_EQ(postForm(port, {{"label", b64("^XA^XZ")}, {"printer", forged}}).status, 200);
        post(port, "/packlist", "application/json",
             R"({"order_number":"1","printer":"zebra\n2026/01/01 00:00:00 forged"})", {});
        // The path is encoded twice: %250A becomes %0A after one decoding and a newline after the
        // second, and %252F becomes a slash in the same way.
        post(port, "/printer/zebra%250A2026%252F01%252F01%2000:00:00%20forged",
             "application/x-www-form-urlencoded", "", {});
      },
      0);
  EXPECT_TRUE(jobs.empty());
  // This message belongs to the last request. Waiting for it first means the copy of the log taken
  // next holds the lines of all three.
  ASSERT_TRUE(server.WaitForLog("Set printer to: ")) << server.Log();
  const std::string log = server.Log();
  // Matches only if the forged text stands at the start of a line. The escaped form has no real
  // newline before it and is not found.
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00 forged"), std::string::npos) << log;
  // Checking that nothing was forged would also pass on an empty log, so each of the three
  // messages must be there with the escaped name.
  for (const std::string& line :
       {"Open printer, \"" + escaped + "\" failed",
        "Sending print job to: printer: `" + escaped + "`", "Set printer to: " + escaped}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
