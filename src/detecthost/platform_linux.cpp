// The platform queries of address detection on POSIX systems.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "detecthost/detect.h"
#include "sys/host_name.h"

namespace detecthost {
namespace {

int prefixOf(const sockaddr* mask, int family) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes;
  size_t n;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

[[nodiscard]] std::expected<std::vector<InterfaceAddress>, std::string> systemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(std::string("route ip+net: ") + std::strerror(errno));
  }
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    InterfaceAddress a;
    if (i->ifa_addr == nullptr) {
      // Listed without an address: not an IP network address.
    } else if (i->ifa_addr->sa_family == AF_INET) {
      a.family = InterfaceAddress::Family::IPv4;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      a.prefixLength = prefixOf(i->ifa_netmask, AF_INET);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.family = InterfaceAddress::Family::IPv6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      a.prefixLength = prefixOf(i->ifa_netmask, AF_INET6);
    }
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

[[nodiscard]] std::expected<std::vector<std::string>, std::string> systemLookupHost(
    const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected("lookup " + host + ": " + why);
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) {
      src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    if (src != nullptr && ::inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr) {
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

Platform SystemPlatform() {
  return Platform{systemInterfaceAddresses, sys::HostName, systemLookupHost};
}

}  // namespace detecthost
