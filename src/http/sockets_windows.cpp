// Socket settings of the listeners with the Winsock calls.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include "http/sockets.h"

namespace http {

void markNoInherit(const Poco::Net::Socket& socket) {
  SOCKET s = socket.impl()->sockfd();
  if (s == INVALID_SOCKET) return;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

void bindListening(Poco::Net::ServerSocket& socket, const Poco::Net::SocketAddress& address,
                   bool ipv6Only) {
  // The option must be set on the system socket before bind, so make it first.
  socket.init(address.af());
  socket.impl()->setOption(SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  if (address.family() == Poco::Net::SocketAddress::IPv6) {
    socket.bind6(address, false, false, ipv6Only);
  } else {
    socket.bind(address, false, false);
  }
}

// Winsock raises no signal for a closed peer.
int sendFlags() { return 0; }

}  // namespace http
