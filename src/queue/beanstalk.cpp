// The beanstalkd job source: one connection per Get, reserve with a 5 second time-out, delete.
#include "queue/beanstalk.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <memory>

#include "logging/logger.h"
#include "queue/beanstalk_protocol.h"
#include "sys/tcp_socket.h"

namespace queue {
namespace {

// A connected socket; closed when the object goes, so every path of Get closes it.
class SocketConnection : public beanstalk::Connection {
 public:
  explicit SocketConnection(Poco::Net::StreamSocket socket) : socket_(std::move(socket)) {}
  ~SocketConnection() override {
    try {
      socket_.close();
    } catch (const Poco::Exception&) {
      // Nothing left to do with a socket that cannot even be closed.
    }
  }

  std::expected<void, std::string> Write(std::string_view data) override {
    return sys::SendAll(socket_, data);
  }

  std::expected<std::size_t, std::string> Read(char* buffer, std::size_t size) override {
    try {
      int got =
          socket_.receiveBytes(buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (got < 0) return std::unexpected("read: connection error");
      return static_cast<std::size_t>(got);
    } catch (const Poco::TimeoutException&) {
      return std::unexpected("read: no reply in time");
    } catch (const Poco::Exception& e) {
      return std::unexpected("read: " + e.displayText());
    }
  }

 private:
  Poco::Net::StreamSocket socket_;
};

std::expected<std::unique_ptr<SocketConnection>, std::string> connect(
    const std::string& endpoint, const BeanstalkTimeouts& timeouts) {
  try {
    Poco::Net::SocketAddress address(endpoint);
    auto socket = sys::NewStreamSocket(address);
    if (!socket) return std::unexpected(socket.error());
    auto connection = std::make_unique<SocketConnection>(*socket);
    socket->connect(address);
    // Without keep-alive a host that vanished mid-reserve would hold this poller for ever.
    if (auto alive = sys::SetKeepAlive(*socket, timeouts.keepAliveIdle, timeouts.keepAliveInterval,
                                       timeouts.keepAliveProbes);
        !alive) {
      return std::unexpected(alive.error());
    }
    socket->setReceiveTimeout(Poco::Timespan(
        std::chrono::duration_cast<std::chrono::microseconds>(timeouts.replySilence).count()));
    return connection;
  } catch (const Poco::Exception& e) {
    return std::unexpected(e.displayText());
  }
}

}  // namespace

std::string BeanstalkJobs::Get() {
  auto connection = connect(Endpoint, timeouts_);
  if (!connection) {
    logging::Printf("connect {}: {}", Endpoint, connection.error());
    return "";
  }
  auto body = beanstalk::Exchange(**connection);
  if (!body) {
    logging::Println(body.error());
    return "";
  }
  return std::move(*body);
}

}  // namespace queue
