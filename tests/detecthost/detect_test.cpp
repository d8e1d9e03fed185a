// Address detection through its platform seam: the choice and every log line.
#include "detecthost/detect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "support/log_capture.h"

namespace {

using detecthost::InterfaceAddress;

InterfaceAddress ip(const std::string& text, int prefix) {
  InterfaceAddress a;
  a.prefixLength = prefix;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = InterfaceAddress::Family::IPv4;
  } else if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = InterfaceAddress::Family::IPv6;
  } else {
    ADD_FAILURE() << "bad test address " << text;
  }
  return a;
}

InterfaceAddress linkLayer() { return InterfaceAddress{}; }

struct Case {
  std::string name;
  std::optional<std::vector<InterfaceAddress>> interfaces;  // nullopt: the query fails
  std::optional<std::string> host;                          // nullopt: the query fails
  std::optional<std::vector<std::string>> lookup;           // nullopt: the lookup fails
  std::string want;
  std::vector<std::string> log;
};

std::vector<std::string> runCase(const Case& c, std::string& got, std::vector<std::string>& asked) {
  detecthost::Platform p;
  p.interfaceAddresses = [&]() -> std::expected<std::vector<InterfaceAddress>, std::string> {
    if (!c.interfaces) return std::unexpected(std::string("interfaces unavailable"));
    return *c.interfaces;
  };
  p.hostName = [&]() -> std::expected<std::string, std::string> {
    if (!c.host) return std::unexpected(std::string("no host name"));
    return *c.host;
  };
  p.lookupHost = [&](const std::string& h) -> std::expected<std::vector<std::string>, std::string> {
    asked.push_back(h);
    if (!c.lookup) return std::unexpected("lookup " + h + ": no such host");
    return *c.lookup;
  };
  testsupport::LogCapture log;
  got = detecthost::DetermineLocalIP(p);
  return log.Lines();
}

TEST(DetermineLocalIPTest, TableOfMachines) {
  const std::string head = "Found these IP addresses for machine";
  const std::vector<Case> cases = {
      {"loopbacks, link-local and one private address",
       std::vector{ip("127.0.0.1", 8), ip("::1", 128), ip("fe80::1c2b:3cff:fe4d:5e6f", 64),
                   ip("192.168.1.20", 24)},
       "box",
       std::vector<std::string>{"10.9.9.9"},
       "192.168.1.20",
       {head, "127.0.0.1", "found an ip4 addr", "127.0.0.1/8", "::1", "fe80::1c2b:3cff:fe4d:5e6f",
        "192.168.1.20", "found an ip4 addr", "192.168.1.20/24", "Setting host to", "192.168.1.20"}},
      {"the last of two private addresses wins; link-layer entries make no line",
       std::vector{linkLayer(), ip("10.0.0.5", 8), linkLayer(), ip("172.16.4.2", 12)},
       "box",
       std::nullopt,
       "172.16.4.2",
       {head, "10.0.0.5", "found an ip4 addr", "10.0.0.5/8", "Setting host to", "10.0.0.5",
        "172.16.4.2", "found an ip4 addr", "172.16.4.2/12", "Setting host to", "172.16.4.2"}},
      {"an IPv4-mapped IPv6 address counts as IPv4",
       std::vector{ip("::ffff:10.1.2.3", 96)},
       "box",
       std::nullopt,
       "10.1.2.3",
       {head, "10.1.2.3", "found an ip4 addr", "10.1.2.3/96", "Setting host to", "10.1.2.3"}},
      {"only loopback and IPv6: the lookup decides, and IPv6 answers do not count",
       std::vector{ip("127.0.0.1", 8), ip("2001:db8::7", 64)},
       "box",
       std::vector<std::string>{"2001:db8::7", "::1"},
       "0.0.0.0",
       {head, "127.0.0.1", "found an ip4 addr", "127.0.0.1/8", "2001:db8::7", "Found ip",
        "2001:db8::7", "Found ip", "::1"}},
      {"the lookup may give the loopback address, and its last IPv4 answer wins",
       std::vector<InterfaceAddress>{},
       "box",
       std::vector<std::string>{"10.0.0.1", "::1", "127.0.1.1"},
       "127.0.1.1",
       {head, "Found ip", "10.0.0.1", "Found ip", "::1", "Found ip", "127.0.1.1"}},
      {"a failed interface query is an empty list and is not reported",
       std::nullopt,
       "box",
       std::vector<std::string>{"192.168.7.7"},
       "192.168.7.7",
       {head, "Found ip", "192.168.7.7"}},
      {"a failed host name query is logged",
       std::vector{ip("127.0.0.1", 8)},
       std::nullopt,
       std::vector<std::string>{"10.0.0.1"},
       "0.0.0.0",
       {head, "127.0.0.1", "found an ip4 addr", "127.0.0.1/8", "no host name"}},
      {"a failed lookup is logged",
       std::vector<InterfaceAddress>{},
       "box",
       std::nullopt,
       "0.0.0.0",
       {head, "lookup box: no such host"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    std::vector<std::string> asked;
    auto lines = runCase(c, got, asked);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(lines, c.log);
    bool interfacesDecided = false;
    if (c.interfaces) {
      for (const auto& line : c.log) interfacesDecided |= line == "Setting host to";
    }
    if (interfacesDecided || !c.host) {
      EXPECT_TRUE(asked.empty()) << "no lookup once the interfaces decided";
    } else {
      EXPECT_EQ(asked, std::vector<std::string>{*c.host});
    }
  }
}

TEST(AddressTextTest, IPv4AndShortIPv6Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.20", "192.168.1.20"},
      {"::1", "::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"fe80::", "fe80::"},
      {"::", "::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longest run of zeros
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},     // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // one zero group stays
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(detecthost::AddressText(ip(in, 0)), want) << in;
  }
}

// The system's own interface list always holds the loopback address with its /8 prefix.
TEST(SystemPlatformTest, ListsTheLoopbackInterface) {
  auto list = detecthost::SystemPlatform().interfaceAddresses();
  ASSERT_TRUE(list.has_value()) << list.error();
  bool loopback = false;
  for (const auto& a : *list) {
    loopback |= a.family == InterfaceAddress::Family::IPv4 &&
                detecthost::AddressText(a) == "127.0.0.1" && a.prefixLength == 8;
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
