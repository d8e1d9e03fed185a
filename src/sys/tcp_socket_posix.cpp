// Outgoing TCP sockets with the POSIX calls: SOCK_CLOEXEC, MSG_NOSIGNAL, TCP_KEEP* options.
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "sys/tcp_socket.h"

namespace sys {

std::expected<Poco::Net::StreamSocket, std::string> NewStreamSocket(
    const Poco::Net::SocketAddress& address) {
  int fd = ::socket(address.af(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // The Poco socket owns the descriptor from here on and closes it.
  return Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(fd));
}

std::expected<void, std::string> SetKeepAlive(Poco::Net::StreamSocket& socket,
                                              std::chrono::seconds idle,
                                              std::chrono::seconds interval, int probes) {
  try {
    socket.setKeepAlive(true);
    socket.setOption(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()));
    socket.setOption(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()));
    socket.setOption(IPPROTO_TCP, TCP_KEEPCNT, probes);
  } catch (const Poco::Exception& e) {
    return std::unexpected("keep-alive: " + e.displayText());
  }
  return {};
}

std::expected<void, std::string> SendAll(Poco::Net::StreamSocket& socket, std::string_view data) {
  try {
    while (!data.empty()) {
      int sent = socket.sendBytes(data.data(), static_cast<int>(data.size()), MSG_NOSIGNAL);
      if (sent <= 0) return std::unexpected("write: connection closed");
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  } catch (const Poco::Exception& e) {
    return std::unexpected("write: " + e.displayText());
  }
  return {};
}

}  // namespace sys
