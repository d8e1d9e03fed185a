// TLS server sockets on Poco's TLS layer (OpenSSL): one context per certificate and key.
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <openssl/ssl.h>

#include <mutex>

#include "webserver/tls.h"

namespace webserver {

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
    context = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, params);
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
