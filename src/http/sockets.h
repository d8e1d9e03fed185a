// Socket settings of the listeners on this platform.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketAddress.h>

namespace http {

// Marks the socket so no child process (a browser, Ghostscript) inherits it. Called right
// after the socket is created or accepted; children are also started with nothing but their
// standard streams, which covers the moment in between.
void markNoInherit(const Poco::Net::Socket& socket);

// Binds the unbound listening `socket` to `address` so that no other socket can listen on the
// same port while it does; `ipv6Only` is for IPv6 addresses (false: IPv4 too, where the system
// allows). On Linux with SO_REUSEADDR, which there only lets a restarted server bind again over
// connections of the last run still in TIME_WAIT. On Windows the port is claimed with
// SO_EXCLUSIVEADDRUSE and without SO_REUSEADDR, which there would let a second program bind a
// port in use and take a share of its connections. Throws Poco's exception on failure (a port
// in use: "Address already in use").
void bindListening(Poco::Net::ServerSocket& socket, const Poco::Net::SocketAddress& address,
                   bool ipv6Only);

// The flags for sending on a connection: a peer that went away must fail the send, not raise
// a signal that ends the process.
int sendFlags();

}  // namespace http
