// The platform queries of address detection on Windows: GetAdaptersAddresses and GetAddrInfoW
// (the host name comes from sys).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "detecthost/detect.h"
#include "sys/host_name.h"
#include "sys/wide_windows.h"

namespace detecthost {
namespace {

// The resolver needs Winsock started; the count it keeps makes a second start harmless.
bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

[[nodiscard]] std::expected<std::vector<InterfaceAddress>, std::string> systemInterfaceAddresses() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = 16 << 10;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the call: retry a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != NO_ERROR) return std::unexpected("route ip+net: " + sys::ErrorText(rc));
  std::vector<InterfaceAddress> out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      InterfaceAddress a;
      if (sa != nullptr && sa->sa_family == AF_INET) {
        a.family = InterfaceAddress::Family::IPv4;
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa != nullptr && sa->sa_family == AF_INET6) {
        a.family = InterfaceAddress::Family::IPv6;
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      }
      a.prefixLength = u->OnLinkPrefixLength;
      out.push_back(a);
    }
  }
  return out;
}

[[nodiscard]] std::expected<std::vector<std::string>, std::string> systemLookupHost(
    const std::string& host) {
  if (!startWinsock()) return std::unexpected("lookup " + host + ": Winsock did not start");
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  ADDRINFOW* res = nullptr;
  int rc = ::GetAddrInfoW(sys::Widen(host).c_str(), nullptr, &hints, &res);
  if (rc != 0)
    return std::unexpected("lookup " + host + ": " + sys::ErrorText(static_cast<DWORD>(rc)));
  std::vector<std::string> out;
  for (ADDRINFOW* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) {
      src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    if (src != nullptr && ::inet_ntop(a->ai_family, src, text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  }
  ::FreeAddrInfoW(res);
  return out;
}

}  // namespace

Platform SystemPlatform() {
  return Platform{systemInterfaceAddresses, sys::HostName, systemLookupHost};
}

}  // namespace detecthost
