// The router over a real loopback connection: which handler a request reaches, and redirects.
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/raw_http.h"
#include "test_server.h"

namespace {

using testsupport::RawExchange;
using testsupport::RawRequest;

// The route table's patterns, each answered by a handler that names its pattern.
const std::vector<std::string> kPatterns = {
    "/login", "/packlist", "/printer/", "/printers", "/heartbeat", "/shutdown",
    "/info",  "/config",   "/test",     "/static/",  "/",
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& pattern : kPatterns) {
      ts.router.Handle(pattern, [pattern](Poco::Net::HTTPServerRequest& req, http::Reply& reply) {
        reply.SetHeader("X-Route", pattern);
        reply.Write("route " + pattern + " uri " + req.getURI());
      });
    }
    // Redirects to the target given in the query, to check how targets are resolved.
    ts.router.Handle("/go/", [](Poco::Net::HTTPServerRequest& req, http::Reply& reply) {
      std::string uri = req.getURI();
      http::Redirect(req, reply, uri.substr(uri.find('?') + 1), 302);
    });
    ts.Start();
  }
  httptest::TestServer ts;
};

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string expect;  // the pattern reached (200) or the Location (301/302)
};

TEST_F(RouterTest, RoutesTable) {
  const std::vector<Case> cases = {
      // Exact and subtree patterns; the longest match wins.
      {"GET", "/printers", 200, "/printers"},
      {"GET", "/printer/Label%20Printer", 200, "/printer/"},
      {"GET", "/printer/Label", 200, "/printer/"},
      {"GET", "/printer/", 200, "/printer/"},
      {"GET", "/static/", 200, "/static/"},
      {"GET", "/static/css/style.css", 200, "/static/"},
      {"GET", "/login", 200, "/login"},
      {"GET", "/info?x=1", 200, "/info"},
      // Paths no other pattern takes go to "/", an exact pattern does not take its subtree.
      {"GET", "/", 200, "/"},
      {"GET", "/?a=b", 200, "/"},
      {"GET", "/nothing/here", 200, "/"},
      {"GET", "/favicon.ico", 200, "/"},
      {"GET", "/printers/", 200, "/"},
      {"GET", "/login/", 200, "/"},
      {"GET", "/loginx", 200, "/"},
      {"GET", "/info/more", 200, "/"},
      // Methods take no part, and there is no separate preflight answer.
      {"POST", "/", 200, "/"},
      {"DELETE", "/shutdown", 200, "/shutdown"},
      {"OPTIONS", "/config", 200, "/config"},
      {"PUT", "/heartbeat", 200, "/heartbeat"},
      {"POST", "/nothing/here", 200, "/"},
      // A subtree pattern without its slash.
      {"GET", "/printer", 301, "/printer/"},
      {"GET", "/static", 301, "/static/"},
      {"GET", "/printer?x=1&y=%2F", 301, "/printer/?x=1&y=%2F"},
      {"POST", "/static", 301, "/static/"},
      // Unclean paths: answered with the cleaned path, query kept, no handler runs.
      {"GET", "/static/../login", 301, "/login"},
      {"GET", "/static/%2e%2e/login", 301, "/login"},
      {"GET", "/static/../login?a=1&b=%2F", 301, "/login?a=1&b=%2F"},
      {"GET", "/a//b", 301, "/a/b"},
      {"GET", "//printers", 301, "/printers"},
      {"GET", "/printer/./x/", 301, "/printer/x/"},
      {"GET", "/printer//", 301, "/printer/"},
      {"GET", "/./static/x", 301, "/static/x"},
      {"GET", "/../../etc/passwd", 301, "/etc/passwd"},
      {"GET", "/x/..", 301, "/"},
      {"GET", "/x/../", 301, "/"},
      {"GET", "/x/../a%20b?q", 301, "/a%20b?q"},
      {"GET", "/x/../a%3Fb", 301, "/a%3Fb"},
      {"GET", "/x/./?", 301, "/x/?"},
      {"PUT", "/static/./a", 301, "/static/a"},
      // An unclean path to a subtree pattern without its slash needs one redirect, not two.
      {"GET", "/./printer?q=1", 301, "/printer/?q=1"},
      // Absolute-form targets keep their scheme and authority in the cleaned location.
      {"GET", "http://example.test/a/../printers", 301, "http://example.test/printers"},
      {"GET", "http://example.test/printers", 200, "/printers"},
      // Targets that cannot be parsed.
      {"GET", "/%zz", 400, ""},
      {"GET", "/a%2", 400, ""},
      {"GET", "printers", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = RawExchange(ts.port, RawRequest(c.method, c.target));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->Header("X-Route").value_or("(none)"), c.expect);
    } else if (c.status == 301) {
      EXPECT_EQ(r->Header("Location").value_or("(none)"), c.expect);
      EXPECT_FALSE(r->Header("X-Route").has_value()) << "a handler ran";
      if (c.method == "GET") {
        std::string href = c.expect;
        for (size_t i = 0; (i = href.find('&', i)) != std::string::npos; i += 5) {
          href.replace(i, 1, "&amp;");
        }
        EXPECT_EQ(r->body, "<a href=\"" + href + "\">Moved Permanently</a>.\n");
      } else {
        EXPECT_EQ(r->body, "");
      }
    }
  }
}

TEST_F(RouterTest, HeadGetsRedirectWithoutBody) {
  auto r = RawExchange(ts.port, RawRequest("HEAD", "/printer"), /*head=*/true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("Location").value_or(""), "/printer/");
}

TEST_F(RouterTest, AsteriskOptionsIsAnsweredEmpty) {
  auto r = RawExchange(ts.port, RawRequest("OPTIONS", "*"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->Header("X-Route").has_value());
}

TEST_F(RouterTest, HandlerSeesTheRawTarget) {
  auto r = RawExchange(ts.port, RawRequest("GET", "/printer/Label%20Printer?x=%41"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "route /printer/ uri /printer/Label%20Printer?x=%41");
}

// Redirect targets of handlers: relative ones resolve against the request path and are
// cleaned like browsers would, a trailing slash and the query kept.
TEST_F(RouterTest, RedirectTargetsResolveAgainstTheRequestPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/go/a/b?/", "/"},
      {"/go/a/b?next", "/go/a/next"},
      {"/go/a/b?../up/", "/go/up/"},
      {"/go/a/b?/x/../y?q=1", "/y?q=1"},
      {"/go/a/b?https://example.test/x/../y", "https://example.test/x/../y"},
      {"/go/a/b?//example.test/x", "//example.test/x"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    auto r = RawExchange(ts.port, RawRequest("GET", target));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->Header("Location").value_or(""), location);
    EXPECT_EQ(r->body, "<a href=\"" + location + "\">Found</a>.\n");
  }
  auto post = RawExchange(ts.port, RawRequest("POST", "/go/a?/"));
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 302);
  EXPECT_EQ(post->body, "");
}

TEST(CleanPath, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"///", "/"},
      {"/a///b//", "/a/b/"},
      {"/.../x", "/.../x"},
      {"/a/..b", "/a/..b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::CleanPath(in), out) << in;
}

}  // namespace
