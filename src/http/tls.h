// The secure listener's TLS side, kept out of the server's own code so that a server with TLS
// off never maps Poco's TLS layer, libssl and what they need.
#pragma once

#include <Poco/Net/ServerSocket.h>

#include <expected>
#include <functional>
#include <string>

namespace http {

// Makes unbound server sockets that speak TLS with one certificate and key.
using TlsSockets = std::function<Poco::Net::ServerSocket()>;

// Reads the PEM certificate (chain) and private key files and checks that they belong
// together (a mismatched pair would fail every handshake). The error is the TLS library's
// reason, or "tls: private key does not match public key".
[[nodiscard]] std::expected<TlsSockets, std::string> OpenTls(const std::string& certFile,
                                                             const std::string& keyFile);

// OpenTls as a listener reaches it: linked in, or loaded on first use (ServerTls).
using TlsOpener =
    std::function<std::expected<TlsSockets, std::string>(const std::string&, const std::string&)>;

// The server's own way to OpenTls. Where TLS is a module of its own (printserver-tls.so on
// Linux), it is loaded from `folder` (the executable's folder; the working folder when empty)
// on the first call, once for the process; a module that cannot be loaded fails every call
// with "cannot load the TLS library: <reason>". Elsewhere it is OpenTls, linked in.
TlsOpener ServerTls(const std::string& folder);

}  // namespace http
