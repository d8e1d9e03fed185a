// The secure listener's TLS side, kept out of the server's own code so that a server with TLS
// off never maps libssl and what it needs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http {

// One TLS connection seen as a filter between two byte buffers: what arrives from the socket
// goes in with Receive, the request bytes come out of Read; reply bytes go in with Write, and
// what must go to the socket (handshake messages, records, the closing alert) comes out of
// TakeOutput. It never touches a socket, so the event loop reads and writes without blocking
// and keeps its deadlines over the handshake too.
class TlsSession {
 public:
  enum class State : uint8_t {
    kOpen,    // working; Read may give more once more bytes arrive
    kClosed,  // the client ended the session cleanly (its closing alert)
    kFailed,  // a failed handshake or a damaged record: Error() says why
  };

  virtual ~TlsSession() = default;

  // Takes bytes received from the client.
  virtual void Receive(std::string_view cipher) = 0;
  // Runs the handshake as far as the received bytes allow and appends the decrypted bytes
  // to `plain`.
  virtual State Read(std::string& plain) = 0;
  // Encrypts `plain` (the handshake is done) into records waiting for TakeOutput.
  virtual State Write(std::string_view plain) = 0;
  // Queues the closing alert, sent after what was written before.
  virtual void Close() = 0;
  // Moves the bytes waiting to be sent to the end of `cipher`.
  virtual void TakeOutput(std::string& cipher) = 0;
  // Why the session failed, as the TLS library words it.
  virtual std::string Error() const = 0;
};

// Starts the server side of a new connection's session.
using TlsSessions = std::function<std::unique_ptr<TlsSession>()>;

// Reads the PEM certificate (chain) and private key files and checks that they belong
// together (a mismatched pair would fail every handshake). The error is the TLS library's
// reason, or "tls: private key does not match public key".
[[nodiscard]] std::expected<TlsSessions, std::string> OpenTls(const std::string& certFile,
                                                              const std::string& keyFile);

// OpenTls as a listener reaches it: linked in, or loaded on first use (ServerTls).
using TlsOpener =
    std::function<std::expected<TlsSessions, std::string>(const std::string&, const std::string&)>;

// The server's own way to OpenTls. Where TLS is a module of its own (printserver-tls.so on
// Linux), it is loaded from `folder` (the executable's folder; the working folder when empty)
// on the first call, once for the process; a module that cannot be loaded fails every call
// with "cannot load the TLS library: <reason>". Elsewhere it is OpenTls, linked in.
TlsOpener ServerTls(const std::string& folder);

}  // namespace http
