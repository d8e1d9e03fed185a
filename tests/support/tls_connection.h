// RawConnection over TLS: byte-exact requests and replies to an HTTPS listener, each Send one
// or more TLS records, so a test can trickle a request record by record.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "support/raw_http.h"

namespace testsupport {

class TlsConnection : public RawConnection {
 public:
  // Connects and completes the handshake (the certificate is not checked); Connected() is
  // false when either failed.
  explicit TlsConnection(int port) : RawConnection(port) {
    if (!Connected()) return;
    ssl_.reset(SSL_new(context()));
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) {
      ERR_clear_error();
      ::close(fd_);
      fd_ = -1;
    }
  }
  TlsConnection(TlsConnection&&) noexcept = default;

  // True once the server ended the session with its closing alert.
  bool Alerted() const { return alerted_; }

  // The first flight of a client handshake (its ClientHello records), for tests that send it
  // themselves, a byte at a time say.
  static std::string ClientHello() {
    std::unique_ptr<SSL, Free> ssl(SSL_new(context()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_connect(ssl.get());  // wants the server's answer
    ERR_clear_error();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<size_t>(size));
  }

 protected:
  ssize_t sendSome(const char* data, size_t size) override {
    const int n = SSL_write(ssl_.get(), data, static_cast<int>(size));
    if (n <= 0) ERR_clear_error();
    return n <= 0 ? -1 : n;
  }
  ssize_t receiveSome(char* data, size_t size) override {
    const int n = SSL_read(ssl_.get(), data, static_cast<int>(size));
    if (n > 0) return n;
    const int error = SSL_get_error(ssl_.get(), n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) return kNothingYet;
    // A clean end (the server's closing alert) reads as the end of the stream; an end
    // without the alert as an error, which also counts as closed.
    if (error != SSL_ERROR_ZERO_RETURN) return -1;
    alerted_ = true;
    return 0;
  }
  bool buffered() const override { return ssl_ && SSL_pending(ssl_.get()) > 0; }

 private:
  struct Free {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  static SSL_CTX* context() {
    static SSL_CTX* const shared = [] {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      return c;
    }();
    return shared;
  }

  std::unique_ptr<SSL, Free> ssl_;
  bool alerted_ = false;
};

}  // namespace testsupport
