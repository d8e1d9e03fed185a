// The status query's operating-system calls on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <windows.h>

#include "hoststatus/platform.h"

namespace hoststatus::platform {

// Opens the status query's socket and writes its data, turning Winsock error codes and Poco
// exceptions into error texts that the caller gets as return values.
std::expected<Poco::Net::StreamSocket, std::string> NewStreamSocket(
    const Poco::Net::SocketAddress& address) {
  SOCKET s = WSASocketW(address.af(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return std::unexpected("socket: Winsock error " + std::to_string(WSAGetLastError()));
  // The socket object takes over the new implementation, which closes the handle with its last
  // owner.
  return Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(s));
}

std::expected<void, std::string> SendAll(Poco::Net::StreamSocket& socket, std::string_view data) {
  try {
    while (!data.empty()) {
      int sent = socket.sendBytes(data.data(), static_cast<int>(data.size()), 0);
      if (sent <= 0) return std::unexpected("write: connection closed");
      // One send may take only part: if 600 of 1000 bytes went out, the next round sends the
      // remaining 400.
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  } catch (const Poco::Exception& e) {
    return std::unexpected("write: " + e.displayText());
  }
  return {};
}

}  // namespace hoststatus::platform
