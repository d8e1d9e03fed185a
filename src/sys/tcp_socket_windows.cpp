// Outgoing TCP sockets with Winsock: sockets without handle inheritance, keep-alive through
// SIO_KEEPALIVE_VALS (Windows sends no signal on a closed connection).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>

#include "sys/tcp_socket.h"

namespace sys {
namespace {

std::string lastSocketError(const char* what) {
  return std::string(what) + ": Winsock error " + std::to_string(WSAGetLastError());
}

}  // namespace

std::expected<Poco::Net::StreamSocket, std::string> NewStreamSocket(
    const Poco::Net::SocketAddress& address) {
  SOCKET s = WSASocketW(address.af(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(lastSocketError("socket"));
  return Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(s));
}

std::expected<void, std::string> SetKeepAlive(Poco::Net::StreamSocket& socket,
                                              std::chrono::seconds idle,
                                              std::chrono::seconds interval, int probes) {
  // Windows counts ten probes before it gives up; the idle time and interval are ours.
  (void)probes;
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
  settings.keepaliveinterval = static_cast<ULONG>(interval.count() * 1000);
  DWORD returned = 0;
  if (WSAIoctl(socket.impl()->sockfd(), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
               &returned, nullptr, nullptr) != 0) {
    return std::unexpected(lastSocketError("keep-alive"));
  }
  return {};
}

std::expected<void, std::string> SendAll(Poco::Net::StreamSocket& socket, std::string_view data) {
  try {
    while (!data.empty()) {
      int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
      int sent = socket.sendBytes(data.data(), chunk);
      if (sent <= 0) return std::unexpected("write: connection closed");
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  } catch (const Poco::Exception& e) {
    return std::unexpected("write: " + e.displayText());
  }
  return {};
}

}  // namespace sys
