// The same-site gate's decisions over the headers a browser or a script sends.
#include "webserver/gate.h"

#include <Poco/Net/HTTPRequest.h>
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

}  // namespace
