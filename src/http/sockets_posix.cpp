// Socket settings of the listeners with the POSIX calls.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/sockets.h"

namespace http {

void markNoInherit(const Poco::Net::Socket& socket) {
  int fd = socket.impl()->sockfd();
  if (fd < 0) return;
  // The flags are read first so that adding FD_CLOEXEC keeps the others; when that read fails
  // (-1), nothing is set.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void bindListening(Poco::Net::ServerSocket& socket, const Poco::Net::SocketAddress& address,
                   bool ipv6Only) {
  // In both calls the true allows address reuse and the false keeps port sharing off.
  if (address.family() == Poco::Net::SocketAddress::IPv6) {
    socket.bind6(address, true, false, ipv6Only);
  } else {
    socket.bind(address, true, false);
  }
}

int sendFlags() { return MSG_NOSIGNAL; }

}  // namespace http
