// TLS server sockets on Poco's TLS layer (OpenSSL): one context per certificate and key, TLS 1.2
// with forward-secret suites or TLS 1.3.
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <openssl/ssl.h>

#include <mutex>

#include "webserver/tls.h"

namespace webserver {
namespace {

// TLS 1.2 suites with forward secrecy (ECDHE) and authenticated encryption only: a recorded
// session stays unreadable even when the key leaks later, and no CBC padding oracle exists.
// TLS 1.3 keeps the library's suites, which all qualify.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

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
  return TlsSockets(
      [context] { return Poco::Net::ServerSocket(Poco::Net::SecureServerSocket(context)); });
}

}  // namespace webserver
