// TLS sessions on OpenSSL over memory buffers: one context per certificate and key, TLS 1.2
// with forward-secret suites or TLS 1.3.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <memory>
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

// Plain bytes taken out of the session per call.
constexpr int kPlainChunk = 16 << 10;

struct FreeContext {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct FreeSsl {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using ContextPtr = std::shared_ptr<SSL_CTX>;

// The oldest error OpenSSL queued on this thread (the cause), or `otherwise`; clears the queue.
std::string lastError(const std::string& otherwise) {
  unsigned long code = ERR_get_error();
  std::string text = otherwise;
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = buffer.data();
  }
  ERR_clear_error();
  return text;
}

class Session final : public TlsSession {
 public:
  // Takes over `in` and `out`, which `ssl` reads and writes.
  Session(std::unique_ptr<SSL, FreeSsl> ssl, BIO* in, BIO* out)
      : ssl_(std::move(ssl)), in_(in), out_(out) {}

  void Receive(std::string_view cipher) override {
    while (!cipher.empty()) {
      const int n = BIO_write(in_, cipher.data(), static_cast<int>(cipher.size()));
      if (n <= 0) return;  // memory ran out; the session then fails on a damaged record
      cipher.remove_prefix(static_cast<size_t>(n));
    }
  }

  State Read(std::string& plain) override {
    if (state_ != State::kOpen) return state_;
    std::array<char, kPlainChunk> buffer;
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (n > 0) {
        plain.append(buffer.data(), static_cast<size_t>(n));
        continue;
      }
      return settle(n);
    }
  }

  State Write(std::string_view plain) override {
    if (state_ != State::kOpen) return state_;
    while (!plain.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), plain.data(), static_cast<int>(plain.size()));
      if (n <= 0) {
        // A memory buffer takes every record: any failure here ends the session.
        if (settle(n) == State::kOpen) fail("the record could not be written");
        return state_;
      }
      plain.remove_prefix(static_cast<size_t>(n));
    }
    return state_;
  }

  void Close() override {
    if (state_ != State::kFailed && SSL_is_init_finished(ssl_.get()) == 1) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
  }

  void TakeOutput(std::string& cipher) override {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out_, &data);
    if (size <= 0) return;
    cipher.append(data, static_cast<size_t>(size));
    (void)BIO_reset(out_);
  }

  std::string Error() const override { return error_; }

 private:
  // The state after an SSL call returned `result` <= 0.
  State settle(int result) {
    switch (SSL_get_error(ssl_.get(), result)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return State::kOpen;
      case SSL_ERROR_ZERO_RETURN:
        state_ = State::kClosed;
        return state_;
      default:
        fail("the connection failed");
        return state_;
    }
  }

  void fail(const std::string& otherwise) {
    state_ = State::kFailed;
    error_ = lastError(otherwise);
  }

  std::unique_ptr<SSL, FreeSsl> ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  State state_ = State::kOpen;
  std::string error_;
};

// A new session on `context`; null when OpenSSL has no memory left.
std::unique_ptr<TlsSession> newSession(const ContextPtr& context) {
  std::unique_ptr<SSL, FreeSsl> ssl(SSL_new(context.get()));
  if (!ssl) return nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return nullptr;
  }
  // An empty input buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());
  return std::make_unique<Session>(std::move(ssl), in, out);
}

}  // namespace

std::expected<TlsSessions, std::string> OpenTls(const std::string& certFile,
                                                const std::string& keyFile) {
  ERR_clear_error();
  ContextPtr context(SSL_CTX_new(TLS_server_method()), FreeContext{});
  if (!context) return std::unexpected("tls: " + lastError("no TLS context"));
  SSL_CTX* ctx = context.get();
  // Never TLS 1.0 or 1.1, whatever the system's OpenSSL configuration would allow; no
  // renegotiation a client could start over and over; buffers of idle sessions given back.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return std::unexpected("tls: " + lastError("unsupported settings"));
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The key first: a certificate loaded after it that does not match drops it, which the
  // check below then reports.
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected("tls: private key " + keyFile + ": " + lastError("unreadable"));
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return std::unexpected("tls: certificate " + certFile + ": " + lastError("unreadable"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return std::unexpected("tls: private key does not match public key");
  }
  return TlsSessions([context] { return newSession(context); });
}

}  // namespace http
