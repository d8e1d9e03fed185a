// Finding an IPv4 address of this machine for the server to bind to and report.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace detecthost {

// One address of a network interface, as the platform lists it.
struct InterfaceAddress {
  enum class Family { Other, IPv4, IPv6 };
  Family family = Family::Other;    // Other: not an IP network address (e.g. a link-layer entry)
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4
  int prefixLength = 0;
};

// The three platform queries the detection relies on; tests replace them.
struct Platform {
  // The machine's interface addresses in the platform's order.
  std::function<std::expected<std::vector<InterfaceAddress>, std::string>()> interfaceAddresses;
  std::function<std::expected<std::string, std::string>()> hostName;
  // Address texts of a host name through the system resolver, in the resolver's order.
  std::function<std::expected<std::vector<std::string>, std::string>(const std::string&)>
      lookupHost;
};

// The queries of the running system (getifaddrs, gethostname, getaddrinfo).
Platform SystemPlatform();

// Chooses this machine's address: the last non-loopback IPv4 interface address, else the last
// address of the host-name lookup that is neither "::1" nor holds a colon, else "0.0.0.0".
// Logs every address seen and the choice, one line each. Never fails.
std::string DetermineLocalIP();
std::string DetermineLocalIP(const Platform& platform);

// The address as text: dotted decimal for IPv4 (and IPv4-mapped IPv6), RFC 5952 for IPv6.
std::string AddressText(const InterfaceAddress& address);

}  // namespace detecthost
