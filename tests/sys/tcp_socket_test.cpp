// Outgoing sockets: never inherited by a child, keep-alive as asked, sends to a closed peer
// that fail with an error instead of a signal.
#include "sys/tcp_socket.h"

#include <Poco/Net/ServerSocket.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "sys/curl_socket.h"

namespace {

// Checks the socket helpers by asking the kernel for the state of real descriptors, and SendAll by
// sending over a loopback connection. The first two tests never connect, so nothing has to listen
// on port 9. The last one connects to its own listener and uses both ends, first with a live peer
// and then with a closed one.
bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

TEST(SocketTest, SocketsAreNotInheritedByChildren) {
  auto socket = sys::NewStreamSocket(Poco::Net::SocketAddress("127.0.0.1", 9));
  ASSERT_TRUE(socket.has_value()) << socket.error();
  EXPECT_TRUE(closeOnExec(socket->impl()->sockfd()));

  auto ipv6 = sys::NewStreamSocket(Poco::Net::SocketAddress("::1", 9));
  ASSERT_TRUE(ipv6.has_value()) << ipv6.error();
  EXPECT_TRUE(closeOnExec(ipv6->impl()->sockfd()));
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // An unconnected socket already has a family, so this shows that an IPv6 address gave an IPv6
  // socket and not an IPv4 one.
  ASSERT_EQ(::getsockname(ipv6->impl()->sockfd(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
  EXPECT_EQ(bound.ss_family, AF_INET6);

  curl_sockaddr curlAddress{};
  curlAddress.family = AF_INET;
  curlAddress.socktype = SOCK_STREAM;
  curlAddress.protocol = 0;
  // Called directly, as libcurl would call it to open a socket. The descriptor comes back raw, so
  // the test closes it itself, while the Poco sockets close their own.
  curl_socket_t fd = sys::OpenCurlSocket(nullptr, CURLSOCKTYPE_IPCXN, &curlAddress);
  ASSERT_NE(fd, CURL_SOCKET_BAD);
  EXPECT_TRUE(closeOnExec(fd));
  ::close(fd);
}

TEST(SocketTest, KeepAliveTakesTheGivenTimes) {
  auto socket = sys::NewStreamSocket(Poco::Net::SocketAddress("127.0.0.1", 9));
  ASSERT_TRUE(socket.has_value()) << socket.error();
  int fd = socket->impl()->sockfd();
  // Keep-alive must be off at first, or the later check would prove nothing. The three values
  // differ, so a mix-up between idle time, interval and count would show.
  ASSERT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  auto set = sys::SetKeepAlive(*socket, std::chrono::seconds(17), std::chrono::seconds(4), 6);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 17);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 4);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
}

TEST(SocketTest, SendAllDeliversEverythingAndFailsWithoutSignalOnClosedPeer) {
  Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
  auto socket = sys::NewStreamSocket(listener.address());
  ASSERT_TRUE(socket.has_value()) << socket.error();
  socket->connect(listener.address());
  Poco::Net::StreamSocket peer = listener.acceptConnection();

  // More than a socket buffer holds at once: several sends are needed.
  const std::string data(200000, 'x');
  std::string received;
  // The reader has to run alongside SendAll: with nobody reading, the buffers could fill and the
  // send would block. The received text belongs to this thread until the join.
  std::thread reader([&] {
    char buffer[65536];
    while (received.size() < data.size()) {
      int n = peer.receiveBytes(buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  auto sent = sys::SendAll(*socket, data);
  reader.join();
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(received, data);

  // The peer goes away: the first send may still be taken, a later one fails with an error
  // (SIGPIPE would end this test program instead).
  peer.close();
  // A default-made expected holds a value, so the loop starts as if the last send had worked. Up
  // to 50 rounds with 10 ms pauses give the peer's reset time to arrive.
  std::expected<void, std::string> failed;
  for (int i = 0; i < 50 && failed; ++i) {
    failed = sys::SendAll(*socket, data);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("write: ", 0), 0u) << failed.error();
}

}  // namespace
