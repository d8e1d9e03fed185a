// The gates' decisions: the same-site gate over the headers a browser or a script sends, the
// host gate over the Host header alone, and the machine gate over the login and the peer.
#include "webserver/gate.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/IPAddress.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(GateTest, DecidesByHostSecFetchSiteAndOrigin) {
  const webserver::SiteNames names{"printhost.example", "MyBox"};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Headers headers;
    bool allowed;
    bool secure = false;
  } cases[] = {
      // Scripts and command-line clients.
      {{}, true},
      {{{"Host", "127.0.0.1:8080"}}, true},
      // Names of this machine.
      {{{"Host", "[::1]:8080"}}, true},
      {{{"Host", "localhost"}}, true},
      {{{"Host", "LocalHost.:8080"}}, true},
      {{{"Host", "app.localhost:8080"}}, true},
      {{{"Host", "mybox:8080"}}, true},
      {{{"Host", "MyBox.local:8080"}}, true},
      {{{"Host", "printhost.example"}}, true},
      {{{"Host", "192.168.1.20:8080"}}, true},
      // Names that only point here (DNS rebinding), or that cannot be read.
      {{{"Host", "evil.example:8080"}}, false},
      {{{"Host", "127.0.0.1.evil.example"}}, false},
      {{{"Host", "localhost.evil.example"}}, false},
      {{{"Host", "mybox.evil.example"}}, false},
      {{{"Host", "other.local"}}, false},
      {{{"Host", "127.1"}}, false},
      {{{"Host", "[::1"}}, false},
      {{{"Host", "[not-an-address]"}}, false},
      {{{"Host", "localhost:80x"}}, false},
      // What the browser says about the sender.
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "none"}}, true},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "Same-Site"}}, false},
      // Origins: scheme, host and port must all match the addressed server.
      {{{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, true},
      {{{"Host", "LOCALHOST:8080"}, {"Origin", "http://localhost:8080"}}, true},
      {{{"Host", "localhost"}, {"Origin", "http://localhost:80"}}, true},
      {{{"Host", "localhost:443"}, {"Origin", "https://localhost"}}, true, true},
      {{{"Host", "localhost:8443"}, {"Origin", "https://localhost:8443"}}, true, true},
      {{{"Host", "localhost:8443"}, {"Origin", "http://localhost:8443"}}, false, true},
      {{{"Host", "localhost:8080"}, {"Origin", "https://localhost:8080"}}, false},
      {{{"Host", "localhost:8080"}, {"Origin", "http://localhost:8081"}}, false},
      {{{"Host", "localhost:8080"}, {"Origin", "http://127.0.0.1:8080"}}, false},
      {{{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}}, false},
      {{{"Host", "localhost:8080"}, {"Origin", "null"}}, false},
      {{{"Origin", "http://localhost:8080"}}, false},
  };
  for (const auto& c : cases) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/shutdown",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    std::string trace;
    for (const auto& [name, value] : c.headers) {
      request.add(name, value);
      trace += name + ": " + value + "; ";
    }
    SCOPED_TRACE(trace + (c.secure ? "https" : "http"));
    auto verdict = webserver::CheckSameSite(request, c.secure, names);
    EXPECT_EQ(verdict.has_value(), c.allowed);
    if (!verdict) {
      EXPECT_FALSE(verdict.error().empty());
    }
  }
}

// The host gate takes the server's own names whatever else the request says about its sender.
TEST(GateTest, OwnNamesAreDecidedByTheHostAlone) {
  const webserver::SiteNames names{"printhost.example", "MyBox"};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Headers headers;
    bool own;
  } cases[] = {
      {{}, true},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "https://shop.example"}}, true},
      {{{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Host", "[::1]:8080"}, {"Origin", "null"}}, true},
      {{{"Host", "mybox.local"}}, true},
      {{{"Host", "rebind.test:8080"}}, false},
      {{{"Host", "rebind.test:8080"}, {"Origin", "http://rebind.test:8080"}}, false},
      {{{"Host", "localhost.rebind.test"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Host", "[::1"}}, false},
  };
  for (const auto& c : cases) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/jobs",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    std::string trace;
    for (const auto& [name, value] : c.headers) {
      request.add(name, value);
      trace += name + ": " + value + "; ";
    }
    SCOPED_TRACE(trace);
    auto verdict = webserver::CheckOwnName(request, names);
    EXPECT_EQ(verdict.has_value(), c.own);
    if (!verdict) {
      EXPECT_FALSE(verdict.error().empty());
    }
  }
}

// Without a login only this machine's loopback addresses pass; with one, every address (the
// login guards the route then).
TEST(MachineGateTest, DecidesByLoginAndPeerAddress) {
  struct Case {
    std::string peer;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.5.6.7", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.8.7", true},
      {"10.1.2.3", false},
      {"192.168.1.5", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"::2", false},
      {"2001:db8::127:0:0:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    const Poco::Net::IPAddress peer(c.peer);
    EXPECT_EQ(webserver::IsLoopback(peer), c.local);
    EXPECT_EQ(webserver::MachineGateAdmits(false, peer), c.local);
    EXPECT_TRUE(webserver::MachineGateAdmits(true, peer));
  }
}

}  // namespace
