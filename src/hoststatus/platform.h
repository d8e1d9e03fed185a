// What the status query needs from the operating system: a socket that child processes never
// inherit and sends that never raise a signal.
#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <expected>
#include <string>
#include <string_view>

namespace hoststatus::platform {

// A TCP socket for `address`'s family, not inherited by child processes from its creation on.
[[nodiscard]] std::expected<Poco::Net::StreamSocket, std::string> NewStreamSocket(
    const Poco::Net::SocketAddress& address);

// Sends all of `data`; a peer that closed the connection gives an error, never a signal.
[[nodiscard]] std::expected<void, std::string> SendAll(Poco::Net::StreamSocket& socket,
                                                       std::string_view data);

}  // namespace hoststatus::platform
