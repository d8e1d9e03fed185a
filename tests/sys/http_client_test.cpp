// The HTTP client against a local receiver: methods and bodies as asked, options that do not
// leak from one request into the next on the same client, and each kind of failure.
#include "sys/http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "support/http_receiver.h"
#include "support/server_process.h"

namespace {

using sys::HttpError;
using sys::HttpRequest;
using testsupport::HttpReceiver;
using Answer = HttpReceiver::Answer;

// Sends requests through sys::HttpClient and compares both ends: the reply or HttpError that the
// client returns, and the requests that a local HttpReceiver recorded. The three tests that use
// the network each keep one client for several sends, so anything left over from an earlier
// request would show up in a later one. A receiver's answers are set before the first send to it;
// where none are set, status 200 with the body "{}" is expected. The last test checks UrlScheme
// alone and needs neither client nor receiver.
TEST(HttpClientTest, EachRequestGoesAsAskedOnOneClient) {
  struct Case {
    std::string method;
    std::string body;
    std::string wantMethod;
    std::string wantBody;
  } cases[] = {
      {"PUT", "token please", "PUT", "token please"},
      {"GET", "not sent", "GET", ""},  // a GET after a request with a body sends none
      {"POST", "Action=ReceiveMessage", "POST", "Action=ReceiveMessage"},
      {"DELETE", "", "DELETE", ""},
      {"GET", "", "GET", ""},
  };
  HttpReceiver receiver;
  sys::HttpClient client;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + std::to_string(i));
    auto reply = client.Send(HttpRequest{.method = c.method,
                                         .url = receiver.URL("/r" + std::to_string(i)),
                                         .headers = {{"X-Number", std::to_string(i)}},
                                         .body = c.body});
    ASSERT_TRUE(reply.has_value()) << reply.error().MessageWithDetail();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{}");
    // Requests() returns all requests received so far, so after send number i there must be
    // exactly i + 1. A larger count would mean that the client sent something twice.
    auto got = receiver.Requests();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].method, c.wantMethod);
    EXPECT_EQ(got[i].target, "/r" + std::to_string(i));
    EXPECT_EQ(got[i].body, c.wantBody);
    EXPECT_EQ(got[i].Header("X-Number"), std::to_string(i));
    // libcurl can add "Expect: 100-continue" on its own to a request with a body and then wait for
    // an interim reply. No request may carry that header.
    EXPECT_EQ(got[i].Header("Expect"), std::nullopt);
  }
}

TEST(HttpClientTest, RedirectIsTheReplyUnlessAskedToFollow) {
  HttpReceiver receiver;
  // The index counts requests over the receiver's whole life, not per send: 0 is /a and 1 is /b,
  // both redirected, and 2 is the followed /next, which gets the 200.
  receiver.SetAnswers([](size_t i) {
    return i < 2 ? Answer::Redirect(303, "/next") : Answer::Reply(200, "moved here");
  });
  sys::HttpClient client;
  auto stay = client.Send(HttpRequest{.method = "POST", .url = receiver.URL("/a"), .body = "x"});
  ASSERT_TRUE(stay.has_value()) << stay.error().MessageWithDetail();
  EXPECT_EQ(stay->status, 303);
  EXPECT_EQ(receiver.Requests().size(), 1u);

  auto follow = client.Send(HttpRequest{
      .method = "POST", .url = receiver.URL("/b"), .body = "x", .followRedirects = true});
  ASSERT_TRUE(follow.has_value()) << follow.error().MessageWithDetail();
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "moved here");
  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 3u);
  // A 303 tells the client to fetch the new place with GET, so the followed request must not
  // repeat the POST.
  EXPECT_EQ(got[2].method, "GET");
  EXPECT_EQ(got[2].target, "/next");
}

TEST(HttpClientTest, FailuresSayWhatKindTheyAre) {
  HttpReceiver cut;
  // The status line and five bytes of body arrive before the connection is cut, so the error has
  // to carry status 200 and the partial body.
  cut.SetAnswer(Answer::Cut("{\"par", 100));
  HttpReceiver hang;
  hang.SetAnswer(Answer::Hang());
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testsupport::ServerProcess::FreePort()) + "/";

  // A cut, a timeout and a refused connection may pass, so they are expected to be retryable. A
  // bad URL or an unsupported scheme fails the same way each time and is not. Port 99999 is above
  // 65535, the highest there is.
  struct Case {
    std::string name;
    std::string url;
    HttpError::Kind kind;
    bool retryable;
    bool timedOut;
    int status;
    std::string body;
    std::string message;  // empty: libcurl's own text, with a detail
  } cases[] = {
      {"cut reply", cut.URL(), HttpError::Kind::Failed, true, false, 200, "{\"par", ""},
      {"no reply in time", hang.URL(), HttpError::Kind::Failed, true, true, 0, "", ""},
      {"refused", refused, HttpError::Kind::Failed, true, false, 0, "", ""},
      {"bad port", "http://127.0.0.1:99999/", HttpError::Kind::BadURL, false, false, 0, "", "*"},
      {"other scheme", "ftp://127.0.0.1:1/", HttpError::Kind::Failed, false, false, 0, "",
       "unsupported protocol scheme \"ftp\""},
      {"no scheme", "127.0.0.1:1/", HttpError::Kind::BadURL, false, false, 0, "", "*"},
  };
  sys::HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The short limits keep the hanging receiver from stalling the test. Only that row may report
    // timedOut, as the others fail for their own reasons.
    auto reply = client.Send(HttpRequest{.url = c.url,
                                         .timeout = std::chrono::milliseconds(700),
                                         .connectTimeout = std::chrono::milliseconds(700)});
    ASSERT_FALSE(reply.has_value()) << reply->status;
    const HttpError& e = reply.error();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_EQ(e.timedOut, c.timedOut);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
    // An empty message expects both a message and a detail, joined as "message (detail)". A "*"
    // leaves the text unchecked. Other texts must match exactly and have no detail added.
    if (c.message.empty()) {
      EXPECT_FALSE(e.message.empty());
      EXPECT_FALSE(e.detail.empty());
      EXPECT_EQ(e.MessageWithDetail(), e.message + " (" + e.detail + ")");
    } else if (c.message != "*") {
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.MessageWithDetail(), c.message);
    }
  }
}

// A scheme starts with a letter, goes on with letters, digits, "+", "-" or ".", and ends at a
// colon. A leading digit, a missing colon or a blank before the colon therefore gives the empty
// string.
TEST(HttpClientTest, SchemeIsReadInLowerCase) {
  EXPECT_EQ(sys::UrlScheme("HTTPS://example/"), "https");
  EXPECT_EQ(sys::UrlScheme("svn+ssh://x"), "svn+ssh");
  EXPECT_EQ(sys::UrlScheme("1http://x"), "");
  EXPECT_EQ(sys::UrlScheme("no scheme"), "");
  EXPECT_EQ(sys::UrlScheme("a b:c"), "");
}

}  // namespace
