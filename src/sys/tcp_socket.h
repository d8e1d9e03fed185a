// Outgoing TCP sockets: never inherited by a child process, sends that never raise a signal,
// keep-alive tuning.
#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace sys {

// A TCP socket for `address`'s family, not inherited by child processes from its creation on.
// The error reads "socket: reason".
[[nodiscard]] std::expected<Poco::Net::StreamSocket, std::string> NewStreamSocket(
    const Poco::Net::SocketAddress& address);

// Switches TCP keep-alive on: probes after `idle` of silence, every `interval`, and the
// connection fails after `probes` unanswered probes (Windows always counts ten). The error
// reads "keep-alive: reason".
[[nodiscard]] std::expected<void, std::string> SetKeepAlive(Poco::Net::StreamSocket& socket,
                                                            std::chrono::seconds idle,
                                                            std::chrono::seconds interval,
                                                            int probes);

// Sends all of `data`; a peer that closed the connection gives an error ("write: reason"),
// never a signal.
[[nodiscard]] std::expected<void, std::string> SendAll(Poco::Net::StreamSocket& socket,
                                                       std::string_view data);

}  // namespace sys
