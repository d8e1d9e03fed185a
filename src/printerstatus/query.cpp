// Asking several printers for their ~HS reply at once, each within the same time limit.
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "printerstatus/status.h"
#include "sys/tcp_socket.h"

namespace printerstatus {
namespace {

using Clock = std::chrono::steady_clock;

// The largest reply read: three short strings are well under 200 bytes; a device that keeps
// sending is not a printer answering ~HS.
constexpr size_t kMaxReply = 4096;

Poco::Timespan remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  return Poco::Timespan(std::max<long long>(left.count(), 1000));
}

// One exchange: connect, send ~HS, read until three framed strings arrived, all before
// `deadline`.
std::string whereOf(const Device& device) {
  return device.host + ":" + std::to_string(device.port);
}

std::string noReply(const Device& device, std::chrono::milliseconds limit) {
  return whereOf(device) + ": no reply within " + std::to_string(limit.count()) + " ms";
}

QueryResult ask(const Device& device, Clock::time_point deadline, std::chrono::milliseconds limit) {
  std::string where = whereOf(device);
  try {
    // A name is resolved here, on this query's own thread, so a slow resolver holds up no one.
    Poco::Net::SocketAddress address(device.host, device.port);
    auto socket = sys::NewStreamSocket(address);
    if (!socket) return {std::nullopt, where + ": " + socket.error()};
    socket->connect(address, remaining(deadline));
    socket->setSendTimeout(remaining(deadline));
    if (auto sent = sys::SendAll(*socket, "~HS\r\n"); !sent)
      return {std::nullopt, where + ": " + sent.error()};
    std::string reply;
    char buf[512];
    while (!IsCompleteReply(reply)) {
      if (Clock::now() >= deadline) return {std::nullopt, noReply(device, limit)};
      socket->setReceiveTimeout(remaining(deadline));
      int n = socket->receiveBytes(buf, sizeof buf);
      if (n <= 0) return {std::nullopt, where + ": the device closed the connection"};
      reply.append(buf, static_cast<size_t>(n));
      if (reply.size() > kMaxReply) return {std::nullopt, where + ": the reply is too long"};
    }
    socket->close();
    auto status = ParseHostStatus(reply);
    if (!status) return {std::nullopt, where + ": the reply is not a host status"};
    return {status, ""};
  } catch (const Poco::TimeoutException&) {
    return {std::nullopt, noReply(device, limit)};
  } catch (const Poco::Exception& e) {
    return {std::nullopt, where + ": " + e.displayText()};
  }
}

// What the waiting caller and the query threads share; outlives whichever ends last.
struct Shared {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::optional<QueryResult>> results;
  size_t pending = 0;
};

}  // namespace

std::vector<QueryResult> QueryAll(const std::vector<Device>& devices,
                                  std::chrono::milliseconds limit) {
  auto shared = std::make_shared<Shared>();
  shared->results.resize(devices.size());
  shared->pending = devices.size();
  const Clock::time_point deadline = Clock::now() + limit;
  for (size_t i = 0; i < devices.size(); ++i) {
    // Detached: a name lookup cannot be cut short, so the caller never waits for a thread
    // past the deadline; the thread ends on its own and only touches `shared`.
    std::thread([shared, device = devices[i], i, deadline, limit] {
      QueryResult result = ask(device, deadline, limit);
      std::lock_guard lock(shared->mutex);
      shared->results[i] = std::move(result);
      if (--shared->pending == 0) shared->done.notify_all();
    }).detach();
  }
  std::unique_lock lock(shared->mutex);
  // A few milliseconds of grace so a reply read just at the deadline is not lost.
  shared->done.wait_until(lock, deadline + std::chrono::milliseconds(20),
                          [&] { return shared->pending == 0; });
  std::vector<QueryResult> out;
  out.reserve(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    if (shared->results[i]) {
      out.push_back(std::move(*shared->results[i]));
    } else {
      out.push_back({std::nullopt, noReply(devices[i], limit)});
    }
  }
  return out;
}

}  // namespace printerstatus
