// The access gate: protected routes refuse clients without an open session; the home handler.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/raw_http.h"
#include "test_server.h"
#include "webserver/handlers.h"
#include "webserver/routes.h"

namespace {

using testsupport::RawExchange;
using testsupport::RawRequest;

// Every route of the table with whether it requires admission. Handlers other than "/" are
// stand-ins that gate the way the real ones do (RequireLogin first on protected routes).
struct RouteCase {
  std::string pattern;
  std::string path;  // a path the pattern takes
  bool protectedRoute;
};
const std::vector<RouteCase> kRoutes = {
    {"/login", "/login", false},
    {"/packlist", "/packlist", false},
    {"/printer/", "/printer/Zebra", true},
    {"/printers", "/printers", true},
    {"/heartbeat", "/heartbeat", false},
    {"/shutdown", "/shutdown", true},
    {"/info", "/info", false},
    {"/config", "/config", true},
    {"/test", "/test", false},
    {"/static/", "/static/style.css", false},
    {"/", "/", true},
    {"/", "/nothing/here", true},
};

class AccessGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts.config.Username = username();
    ts.config.Version = "9.8.7";  // the pages show the record's version
    ts.config.Password = "secret";
    webserver::RegisterRoutes(ts.server);  // the real "/"
    auto& s = ts.server;
    std::set<std::string> done{"/"};
    for (const auto& route : kRoutes) {
      if (!done.insert(route.pattern).second) continue;
      bool gated = route.protectedRoute;
      s.router.Handle(route.pattern,
                      [&s, gated](Poco::Net::HTTPServerRequest& req, http::Reply& reply) {
                        if (gated && !webserver::RequireLogin(s, req, reply)) return;
                        reply.Write("served");
                      });
    }
    ts.Start();
  }

  // Requests every route with the given extra header lines; returns the paths refused with
  // a 302 to /login (and checks the others were served).
  std::set<std::string> refused(const std::string& headers) {
    std::set<std::string> out;
    for (const auto& route : kRoutes) {
      for (std::string method : {"GET", "POST"}) {
        auto r = RawExchange(ts.port, RawRequest(method, route.path, headers));
        EXPECT_TRUE(r.has_value()) << route.path;
        if (!r) continue;
        if (r->status == 302) {
          EXPECT_EQ(r->Header("Location").value_or(""), "/login") << route.path;
          out.insert(method + " " + route.path);
        } else {
          EXPECT_EQ(r->status, 200) << method << " " << route.path;
        }
      }
    }
    return out;
  }

  std::set<std::string> allProtected() const {
    std::set<std::string> out;
    for (const auto& route : kRoutes) {
      if (!route.protectedRoute) continue;
      out.insert("GET " + route.path);
      out.insert("POST " + route.path);
    }
    return out;
  }

  virtual std::string username() const { return "admin"; }

  webtest::TestServer ts;
};

// The same routes with no user name configured.
class OpenServerTest : public AccessGateTest {
 protected:
  std::string username() const override { return ""; }
};

TEST_F(AccessGateTest, ProtectedRoutesRefuseClientsWithoutSession) {
  EXPECT_EQ(refused(""), allProtected());
  // Cookies that name no open session, or not exactly "session", admit nobody.
  EXPECT_EQ(refused("Cookie: session=0123456789abcdef\r\n"), allProtected());
  std::string id = ts.server.OpenSession().value();
  EXPECT_EQ(refused("Cookie: Session=" + id + "\r\n"), allProtected());
  EXPECT_EQ(refused("Cookie: session=" + id + "x\r\n"), allProtected());
}

TEST_F(AccessGateTest, SessionAdmitsOnlyTheClientHoldingIt) {
  std::string a = ts.server.OpenSession().value();
  std::string b = ts.server.OpenSession().value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 64u);  // 256 bits as hex
  EXPECT_EQ(refused("Cookie: session=" + a + "\r\n"), std::set<std::string>{});
  EXPECT_EQ(refused("Cookie: theme=dark; session=\"" + b + "\"\r\n"), std::set<std::string>{});
  // A second client without the cookie is still refused.
  EXPECT_EQ(refused(""), allProtected());
}

TEST_F(OpenServerTest, NoUserNameOpensEveryRoute) {
  EXPECT_EQ(refused(""), std::set<std::string>{});
}

TEST_F(AccessGateTest, HomeSetsCorsHeadersEvenWhenRefused) {
  for (std::string method : {"GET", "POST", "OPTIONS"}) {
    auto r = RawExchange(ts.port, RawRequest(method, "/"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 302) << method;
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin").value_or(""), "*");
    EXPECT_EQ(r->Header("Access-Control-Allow-Methods").value_or(""), "PUT, POST, GET, OPTIONS");
    EXPECT_EQ(r->Header("Access-Control-Allow-Headers").value_or(""),
              "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With, "
              "Accept");
  }
}

TEST_F(OpenServerTest, HomePageOnEveryMethodButPost) {
  for (std::string method : {"GET", "PUT", "DELETE"}) {
    auto page = RawExchange(ts.port, RawRequest(method, "/nothing/here"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->Header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("9.8.7"), std::string::npos);
    EXPECT_EQ(page->Header("Access-Control-Allow-Origin").value_or(""), "*");
  }
  // POST goes to the label endpoint: a form without labels prints nothing, empty 200.
  auto post = RawExchange(ts.port, RawRequest("POST", "/", "", ""));
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "");
  EXPECT_EQ(ts.server.labelsPrinted.load(), 0);
}

}  // namespace
