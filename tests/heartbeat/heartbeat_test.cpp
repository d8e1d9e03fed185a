// The heartbeat client against a recording HTTP client and the fake spooler: the request it
// sends, what it does with failures, the loop, and how the labels of a reply are printed.
#include "heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "printroad/dispatch.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "util/base64.h"

namespace {

using heartbeat::HttpError;
using heartbeat::HttpRequest;
using heartbeat::HttpResponse;
using Result = std::expected<HttpResponse, HttpError>;

// Records every request and answers with `answer(index)`.
class RecordingHttp : public heartbeat::HttpClient {
 public:
  std::function<Result(size_t index)> answer = [](size_t) { return HttpResponse{200, "{}"}; };
  std::vector<HttpRequest> requests;
  std::vector<size_t> pausesBeforeRequest;  // pauses seen when each request went out
  const std::vector<std::chrono::seconds>* pauses = nullptr;

  Result Post(const HttpRequest& request) override {
    requests.push_back(request);
    if (pauses) pausesBeforeRequest.push_back(pauses->size());
    return answer(requests.size() - 1);
  }
};

// Thrown by the test's pause to leave the loop.
struct StopLoop {};

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    config.HeartBeatURL = "http://127.0.0.1:9/hb";
    config.Host = "127.0.0.1";
    config.Version = "0.2.71";
    config.New();
    http->pauses = &pauses;
    env.http = http;
    env.backend = &backend;
    env.getPrinters = [this] { return printers; };
    env.pause = [this](std::chrono::seconds s) {
      pauses.push_back(s);
      if (pauses.size() >= maxPauses) throw StopLoop{};
    };
    env.exitProcess = [this](int status) { exits.push_back(status); };
  }

  bool logged(std::string_view text) {
    auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  std::vector<std::string> printed(const std::string& printer = "zebra") {
    std::vector<std::string> out;
    for (const auto& job : spooler.Jobs()) {
      EXPECT_EQ(job.printer, printer);
      EXPECT_EQ(job.datatype, "RAW");
      out.push_back(job.data);
    }
    return out;
  }

  configuration::Config config;
  std::shared_ptr<RecordingHttp> http = std::make_shared<RecordingHttp>();
  std::vector<std::string> printers = {"zebra", "second"};
  std::vector<std::chrono::seconds> pauses;
  size_t maxPauses = 1;
  std::vector<int> exits;
  heartbeat::Env env;
  testsupport::LogCapture log;
  fake::FakeSpooler spooler{{"zebra", "second"}};
  printroad::Backend backend{&spooler};
};

TEST_F(HeartbeatTest, RequestCarriesTheRecordAndTheThreeHeaders) {
  struct Case {
    std::string name;
    std::vector<std::string> printers;
    std::map<std::string, std::string> params;
    std::string printer, online;
    std::string body;
  } cases[] = {
      {"printers and params, keys sorted by byte",
       {"zebra", "Label Printer"},
       {{"z", "1"}, {"a", "<b>&"}, {"B", "x"}},
       "zebra",
       "1",
       R"({"printer":{"printer":"zebra","available_printers":["zebra","Label Printer"],)"
       R"("port":"8080","online":"1","ip":"127.0.0.1","version":"0.2.71",)"
       R"("params":{"B":"x","a":"\u003cb\u003e\u0026","z":"1"}}})"},
      {"no printers and no params are null",
       {},
       {},
       "zebra",
       "1",
       R"({"printer":{"printer":"zebra","available_printers":null,"port":"8080","online":"1",)"
       R"("ip":"127.0.0.1","version":"0.2.71","params":null}})"},
      {"the printer and online as they stand now",
       {"a"},
       {},
       "Quote \"q\" \xC3\xBC",
       "0",
       R"({"printer":{"printer":"Quote \"q\" )"
       "\xC3\xBC"
       R"(","available_printers":["a"],"port":"8080","online":"0","ip":"127.0.0.1",)"
       R"("version":"0.2.71","params":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http->requests.clear();
    printers = c.printers;
    config.HeartBeatParams = c.params;
    config.SetPrinter(c.printer);
    config.SetOnline(c.online);
    (void)heartbeat::Send(config, env);
    ASSERT_EQ(http->requests.size(), 1u);
    const HttpRequest& r = http->requests[0];
    EXPECT_EQ(r.url, "http://127.0.0.1:9/hb");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"User-Agent", "Wexlow-PrintServer/1.1"},
                             {"Content-Type", "application/json"},
                             {"Accept", "application/json"}}));
  }
}

TEST_F(HeartbeatTest, SendReturnsTheReplyBodyOfAnyStatusAndLogsTheExchange) {
  http->answer = [](size_t) { return HttpResponse{500, "upstream broke"}; };
  EXPECT_EQ(heartbeat::Send(config, env), "upstream broke");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"start of heart beat",
                                                   "heartbeat result body: upstream broke",
                                                   "end of heart beat"}));
  EXPECT_TRUE(spooler.Jobs().empty());  // Send does not print
}

// The reply carries the labels: with log_labels off only its size is logged, and with it on, a
// reply whose lines read like the server's own cannot add lines of its own.
TEST_F(HeartbeatTest, TheReplyIsLoggedAsTheShopAllows) {
  const std::string reply = "{\"labels\": []}\n2026/01/01 00:00:00 Initiating regular shutdown";
  http->answer = [&](size_t) { return HttpResponse{200, reply}; };
  config.LogLabels = false;
  EXPECT_EQ(heartbeat::Send(config, env), reply);
  config.LogLabels = true;
  EXPECT_EQ(heartbeat::Send(config, env), reply);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "start of heart beat",
                "heartbeat result body: reply of " + std::to_string(reply.size()) +
                    " bytes, text not logged",
                "end of heart beat", "start of heart beat",
                "heartbeat result body: {\"labels\": []}\n2026/01/01 00:00:00 Initiating regular "
                "shutdown",
                "end of heart beat"}));
}

TEST_F(HeartbeatTest, FailedExchangeIsLoggedAndGivesNoBody) {
  http->answer = [](size_t) {
    return std::unexpected(HttpError{HttpError::Kind::Failed, "Post \"x\": refused"});
  };
  EXPECT_EQ(heartbeat::Send(config, env), "");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"start of heart beat",
                                                   "Error sending heart beat json: Post \"x\": "
                                                   "refused"}));
  EXPECT_TRUE(exits.empty());
}

TEST_F(HeartbeatTest, URLThatCannotBeMadeIntoARequestEndsTheProcessWithStatus1) {
  http->answer = [](size_t) {
    return std::unexpected(
        HttpError{HttpError::Kind::BadURL, "parse \"http://x/%zz\": invalid URL escape \"%zz\""});
  };
  EXPECT_EQ(heartbeat::Send(config, env), "");
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_TRUE(logged("parse \"http://x/%zz\": invalid URL escape \"%zz\""));
  EXPECT_FALSE(logged("Error sending heart beat json"));
}

TEST_F(HeartbeatTest, NoHeartbeatForAZeroOrNegativeInterval) {
  struct Case {
    int32_t interval;
    std::string line;
  } cases[] = {
      {0, "Interval was set to 0, skipping heart beat"},
      {-5, "Interval was set to -5 (negative), skipping heart beat"},
      {INT32_MIN, "Interval was set to -2147483648 (negative), skipping heart beat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    heartbeat::Start(c.interval, config, env);  // returns
    EXPECT_TRUE(logged(c.line));
  }
  EXPECT_TRUE(http->requests.empty());
  EXPECT_TRUE(pauses.empty());
}

TEST_F(HeartbeatTest, LoopSendsAtOnceThenPausesAndOutlivesFailures) {
  maxPauses = 3;
  http->answer = [this](size_t i) -> Result {
    if (i == 0) return std::unexpected(HttpError{HttpError::Kind::Failed, "refused"});
    if (i == 1) throw std::runtime_error("boom");
    return HttpResponse{200, R"({"labels":[")" + util::EncodeBase64("^XA^FDthird^XZ") + "\"]}"};
  };
  EXPECT_THROW(heartbeat::Start(7, config, env), StopLoop);
  EXPECT_EQ(http->requests.size(), 3u);
  EXPECT_EQ(http->pausesBeforeRequest, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(3, std::chrono::seconds(7)));
  EXPECT_TRUE(logged("Error sending heart beat json: refused"));
  EXPECT_TRUE(logged("heartbeat: boom"));
  EXPECT_EQ(printed(), std::vector<std::string>{"^XA^FDthird^XZ"});
}

TEST_F(HeartbeatTest, ReplyLabelsArePrintedRawOnTheDefaultPrinter) {
  const std::string a = util::EncodeBase64("^XA^FDa^XZ");
  const std::string b = util::EncodeBase64("^XA^FDb^XZ");
  const std::string wrapped = a.substr(0, 4) + "\\r\\n" + a.substr(4);  // JSON escapes
  const std::string badBase64 =
      "Found labels in heartbeat, but unable to base64 decode:  "
      "illegal base64 data at input byte ";
  const std::string unmarshal = "Unable to unmarshal heartbeat body from remote:  ";
  struct Case {
    std::string body;
    std::vector<std::string> jobs;
    std::vector<std::string> lines;  // each must be logged
    bool decodeError = false;        // whether the unmarshal line appears
  } cases[] = {
      {R"({"labels":[")" + a + R"(","not base64!"]})", {"^XA^FDa^XZ"}, {badBase64}},
      {R"({"LABELS":[")" + a + R"("],"other":1})", {"^XA^FDa^XZ"}, {}},
      {R"({"labels":[")" + wrapped + R"("]})", {"^XA^FDa^XZ"}, {}},
      {R"({"labels":[")" + a + R"(",5,")" + b + R"("]})", {"^XA^FDa^XZ", "^XA^FDb^XZ"}, {}, true},
      {"{}", {}, {}},
      {R"({"labels":[]})", {}, {}},
      {R"({"labels":null})", {}, {}},
      {"", {}, {}},
      {"<html>502</html>", {}, {}, true},
      {R"({"labels":"abc"})", {}, {}, true},
      {R"({"labels":[")" + a + R"("]} trailing)", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    spooler.ClearCalls();
    auto before = log.Lines().size();
    heartbeat::processHeartbeatResp(c.body, config, &backend);
    EXPECT_EQ(printed(), c.jobs);
    auto lines = log.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    auto has = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(text); });
    };
    for (const auto& line : c.lines) EXPECT_TRUE(has(line)) << line;
    EXPECT_EQ(has(unmarshal), c.decodeError);
  }
}

TEST_F(HeartbeatTest, ReplyLabelsFollowTheDefaultPrinterOfTheMoment) {
  config.SetPrinter("second");
  heartbeat::processHeartbeatResp(R"({"labels":[")" + util::EncodeBase64("^XA^FDs^XZ") + "\"]}",
                                  config, &backend);
  EXPECT_EQ(printed("second"), std::vector<std::string>{"^XA^FDs^XZ"});
}

}  // namespace
