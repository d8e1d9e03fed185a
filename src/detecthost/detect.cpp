// Finding an IPv4 address of this machine for the server to bind to and report.
#include "detecthost/detect.h"

#include <cstdio>
#include <string_view>

#include "logging/logger.h"

namespace detecthost {
namespace {

// IPv4, or IPv6 in the ::ffff:a.b.c.d form, seen as the four IPv4 bytes.
bool asIPv4(const InterfaceAddress& a, std::array<uint8_t, 4>& out) {
  if (a.family == InterfaceAddress::Family::IPv4) {
    std::copy_n(a.bytes.begin(), 4, out.begin());
    return true;
  }
  if (a.family != InterfaceAddress::Family::IPv6) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(std::begin(kMapped), std::end(kMapped), a.bytes.begin())) return false;
  std::copy_n(a.bytes.begin() + 12, 4, out.begin());
  return true;
}

std::string dotted(const std::array<uint8_t, 4>& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

std::string AddressText(const InterfaceAddress& address) {
  std::array<uint8_t, 4> v4;
  if (asIPv4(address, v4)) return dotted(v4);
  // RFC 5952: lower-case groups without leading zeros, the longest run of two or more zero
  // groups (the first of equal runs) written as "::".
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      text += "::";
      i += best_len - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    char group[8];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

std::string DetermineLocalIP() { return DetermineLocalIP(SystemPlatform()); }

std::string DetermineLocalIP(const Platform& platform) {
  logging::Println("Found these IP addresses for machine");
  std::vector<InterfaceAddress> addresses;
  if (auto listed = platform.interfaceAddresses()) addresses = std::move(*listed);

  std::string result = "0.0.0.0";
  for (const InterfaceAddress& a : addresses) {
    if (a.family == InterfaceAddress::Family::Other) continue;
    logging::Println(AddressText(a));
    std::array<uint8_t, 4> v4;
    if (!asIPv4(a, v4)) continue;
    logging::Println("found an ip4 addr");
    logging::Println(dotted(v4) + "/" + std::to_string(a.prefixLength));
    if (v4[0] == 127) continue;
    logging::Println("Setting host to");
    result = dotted(v4);
    logging::Println(result);
  }
  if (result != "0.0.0.0") return result;

  auto host = platform.hostName();
  if (!host) {
    logging::Println(host.error());
    return "0.0.0.0";
  }
  auto found = platform.lookupHost(*host);
  if (!found) {
    logging::Println(found.error());
    return "0.0.0.0";
  }
  for (const std::string& ip : *found) {
    logging::Println("Found ip");
    logging::Println(ip);
    // The loopback IPv4 address is acceptable here: it is what the name resolves to.
    if (ip != "::1" && ip.find(':') == std::string::npos) result = ip;
  }
  return result;
}

}  // namespace detecthost
