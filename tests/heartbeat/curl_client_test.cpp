// The libcurl client and the heartbeat loop against a local receiver: what goes over the wire,
// replies of every kind, the time limits, and URLs that cannot be sent.
#include "heartbeat/curl_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "heartbeat/heartbeat.h"
#include "support/http_receiver.h"
#include "support/log_capture.h"
#include "support/server_process.h"

namespace {

using heartbeat::CurlClient;
using heartbeat::HttpError;
using heartbeat::HttpRequest;
using testsupport::HttpReceiver;
using Answer = HttpReceiver::Answer;

HttpRequest post(std::string url, std::string body = "{\"a\":1}") {
  return HttpRequest{
      .url = std::move(url), .headers = heartbeat::RequestHeaders(), .body = std::move(body)};
}

TEST(CurlClientTest, SendsThePostWithExactlyTheGivenHeaders) {
  struct Case {
    std::string path;    // as configured
    std::string target;  // as it must arrive
    size_t bodySize;
  } cases[] = {
      {"/hb?q=%zz&x=1", "/hb?q=%zz&x=1", 7},  // the query goes as it stands
      {"/a b/\xC3\xA9", "/a%20b/%c3%a9", 7},  // blanks and UTF-8 in the path are escaped
      {"/big", "/big", 2u << 20},             // no "Expect: 100-continue" round trip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReceiver receiver;
    std::string body(c.bodySize, 'x');
    auto reply = CurlClient().Post(post(receiver.URL(c.path), body));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{}");
    auto got = receiver.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].body, body);
    std::vector<std::pair<std::string, std::string>> headers = got[0].headers;
    std::erase_if(headers, [](const auto& h) { return h.first == "Host"; });
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"User-Agent", "Wexlow-PrintServer/1.1"},
                           {"Content-Type", "application/json"},
                           {"Accept", "application/json"},
                           {"Content-Length", std::to_string(body.size())}}))
        << got[0].head;
  }
}

TEST(CurlClientTest, AnyStatusIsAReplyAndACutBodyKeepsWhatArrived) {
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::string body;
  } cases[] = {
      {"error status", Answer::Reply(500, "broken"), 500, "broken"},
      {"cut off body", Answer::Cut(R"({"labels":["XlhB)", 100), 200, R"({"labels":["XlhB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver receiver;
    receiver.SetAnswer(c.answer);
    auto reply = CurlClient().Post(post(receiver.URL()));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST(CurlClientTest, RedirectsAreFollowed) {
  HttpReceiver receiver;
  receiver.SetAnswers([](size_t i) {
    if (i == 0) return Answer::Redirect(302, "/next");
    return Answer::Reply(200, "moved here");
  });
  auto reply = CurlClient().Post(post(receiver.URL("/hb")));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->body, "moved here");
  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].method, "GET");  // 302 after a POST continues as GET, as browsers do
  EXPECT_EQ(got[1].target, "/next");
}

TEST(CurlClientTest, ServiceThatNeverAnswersIsCutAtTheTimeLimit) {
  HttpReceiver receiver;
  receiver.SetAnswer(Answer::Hang());
  CurlClient client({std::chrono::milliseconds(500), std::chrono::milliseconds(1000)});
  auto reply = client.Post(post(receiver.URL()));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Failed);
  EXPECT_TRUE(reply.error().message.starts_with(
      "Post \"" + receiver.URL() +
      "\": no reply within the time limits (connect 0.5 s, whole exchange 1 s): "))
      << reply.error().message;
  EXPECT_EQ(receiver.Requests().size(), 1u);
}

TEST(CurlClientTest, RefusedConnectionIsAFailedRequest) {
  int port = testsupport::ServerProcess::FreePort();  // nothing listens there
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hb";
  auto reply = CurlClient().Post(post(url));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Failed);
  EXPECT_TRUE(reply.error().message.starts_with("Post \"" + url + "\": ")) << reply.error().message;
}

TEST(CurlClientTest, URLsThatCannotBeSent) {
  using Kind = HttpError::Kind;
  struct Case {
    std::string url;
    Kind kind;
    std::string message;
  } cases[] = {
      {"http://127.0.0.1:1/a%zzb", Kind::BadURL,
       R"(parse "http://127.0.0.1:1/a%zzb": invalid URL escape "%zz")"},
      {"http://127.0.0.1:1/a%4", Kind::BadURL,
       R"(parse "http://127.0.0.1:1/a%4": invalid URL escape "%4")"},
      {"http://127.0.0.1:1/a#%", Kind::BadURL,
       R"(parse "http://127.0.0.1:1/a#%": invalid URL escape "%")"},
      {"http://127.0.0.1:1/a\tb", Kind::BadURL,
       "parse \"http://127.0.0.1:1/a\tb\": invalid control character in URL"},
      {"http://127.0.0.1:99999/", Kind::BadURL, R"(parse "http://127.0.0.1:99999/": )"},
      {"http://[::1/", Kind::BadURL, R"(parse "http://[::1/": )"},
      {"http://user:secret@127.0.0.1:1/%zz", Kind::BadURL,
       R"(parse "http://user:xxxxx@127.0.0.1:1/%zz": invalid URL escape "%zz")"},
      {"ftp://127.0.0.1:1/hb", Kind::Failed,
       R"(Post "ftp://127.0.0.1:1/hb": unsupported protocol scheme "ftp")"},
      {"127.0.0.1:1/hb", Kind::Failed, R"(Post "127.0.0.1:1/hb": unsupported protocol scheme "")"},
      {"", Kind::Failed, R"(Post "": unsupported protocol scheme "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = CurlClient().Post(post(c.url));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_TRUE(reply.error().message.starts_with(c.message)) << reply.error().message;
    EXPECT_EQ(reply.error().message.find("secret"), std::string::npos);
  }
}

// Thrown by the test's pause to leave the loop.
struct StopLoop {};

TEST(HeartbeatLoopTest, NextHeartbeatGoesOutAfterAServiceThatNeverAnswered) {
  HttpReceiver receiver;
  receiver.SetAnswers([](size_t i) {
    if (i == 0) return Answer::Hang();
    return Answer::Reply(200, R"({"labels":[]})");
  });
  configuration::Config config;
  config.HeartBeatURL = receiver.URL("/hb");
  config.Host = "127.0.0.1";
  config.New();
  heartbeat::Env env;
  env.http = std::make_shared<CurlClient>(
      heartbeat::CurlLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)});
  env.getPrinters = [] { return std::vector<std::string>{"zebra"}; };
  int pauses = 0;
  env.pause = [&](std::chrono::seconds) {
    if (++pauses == 2) throw StopLoop{};
  };
  env.exitProcess = [](int status) { FAIL() << "exit " << status; };
  testsupport::LogCapture log;

  EXPECT_THROW(heartbeat::Start(1, config, env), StopLoop);

  EXPECT_EQ(receiver.Requests().size(), 2u);
  auto lines = log.Lines();
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(text); });
  };
  EXPECT_TRUE(has("Error sending heart beat json: Post \"" + config.HeartBeatURL +
                  "\": no reply within the time limits"));
  EXPECT_TRUE(has(R"(heartbeat result body: {"labels":[]})"));
}

}  // namespace
