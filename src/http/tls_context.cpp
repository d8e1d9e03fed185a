// TLS server sockets on Poco's TLS layer (OpenSSL): one context per certificate and key, TLS 1.2
// with forward-secret suites or TLS 1.3.
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <openssl/ssl.h>

#include <mutex>
#include <utility>

#include "http/tls.h"

namespace http {
namespace {

// TLS 1.2 suites with forward secrecy (ECDHE) and authenticated encryption only: a recorded
// session stays unreadable even when the key leaks later, and no CBC padding oracle exists.
// TLS 1.3 keeps the library's suites, which all qualify.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A listening socket whose connections speak TLS. The listening socket itself is a plain one:
// the listener sets options on it before binding (the exclusive claim of a port on Windows),
// which Poco's own secure server socket, making its system socket only inside bind, does not
// allow. Each accepted connection is wrapped as Poco's secure server socket would wrap it; the
// handshake runs at its first read, on the connection's own thread, never in the acceptor.
class TlsServerSocketImpl final : public Poco::Net::ServerSocketImpl {
 public:
  explicit TlsServerSocketImpl(Poco::Net::Context::Ptr context) : context_(std::move(context)) {}

  Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& client) override {
    Poco::Net::StreamSocket plain(ServerSocketImpl::acceptConnection(client));
    Poco::Net::SecureStreamSocket secure = Poco::Net::SecureStreamSocket::attach(plain, context_);
    // The caller takes over one reference, as from the plain accept.
    Poco::Net::SocketImpl* impl = secure.impl();
    impl->duplicate();
    return impl;
  }

  bool secure() const override { return true; }

 private:
  Poco::Net::Context::Ptr context_;
};

class TlsServerSocket final : public Poco::Net::ServerSocket {
 public:
  explicit TlsServerSocket(Poco::Net::Context::Ptr context)
      : ServerSocket(new TlsServerSocketImpl(std::move(context)), true) {}
};

}  // namespace

std::expected<TlsSockets, std::string> OpenTls(const std::string& certFile,
                                               const std::string& keyFile) {
  static std::once_flag sslInit;
  std::call_once(sslInit, [] { Poco::Net::initializeSSL(); });
  Poco::Net::Context::Ptr context;
  try {
    Poco::Net::Context::Params params;
    params.certificateFile = certFile;
    params.privateKeyFile = keyFile;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    params.loadDefaultCAs = false;
    params.cipherList = kTls12Ciphers;
    context = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, params);
    // Never TLS 1.0 or 1.1, whatever the system's OpenSSL configuration would allow.
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
  } catch (const Poco::Exception& e) {
    return std::unexpected(e.displayText());
  }
  // Loading does not compare the two files; a mismatched pair would fail every handshake.
  if (SSL_CTX_check_private_key(context->sslContext()) != 1) {
    return std::unexpected("tls: private key does not match public key");
  }
  return TlsSockets([context] { return Poco::Net::ServerSocket(TlsServerSocket(context)); });
}

}  // namespace http
