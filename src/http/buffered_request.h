// Requests read whole before a handler runs, and their replies buffered whole: the request and
// response interfaces the handlers use, over memory (or a private temporary file) instead of a
// connection.
#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

#include "http/body.h"

namespace http {

// The body of a buffered reply, kept apart from its head so that a large body is never copied
// on its way to the socket: `bytes` stay valid while `owner` lives (no owner: bytes in static
// storage, such as a stored file). `owned` counts the bytes that belong to this reply alone
// (a shared stored file counts 0), which the event loop bounds across replies not yet sent.
struct ReplyBody {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
  size_t owned = 0;

  // A body that owns `text`.
  static ReplyBody Own(std::string text);
};

// A reply as bytes: status line, headers and body, written by send() into memory (a body may
// also be handed over whole with SetBody). A reply to HEAD keeps its headers and drops its body.
class BufferedResponse : public Poco::Net::HTTPServerResponse {
 public:
  BufferedResponse() : discard_(nullptr) {}

  // Set when the request is a HEAD: the body written is dropped.
  void SetToHead(bool toHead) { toHead_ = toHead; }

  // The event loop answers "Expect: 100-continue" itself before it reads the body.
  void sendContinue() override {}
  std::ostream& send() override;
  void sendFile(const std::string& path, const std::string& mediaType) override;
  void sendBuffer(const void* buffer, std::size_t length) override;
  void redirect(const std::string& uri, HTTPStatus status = HTTP_FOUND) override;
  void requireAuthentication(const std::string& realm) override;
  bool sent() const override { return sent_; }

  // The reply's body, after what send() wrote; dropped for a HEAD request. Its length is the
  // caller's to announce before send().
  void SetBody(ReplyBody body) {
    if (!toHead_) body_ = std::move(body);
  }

  // The whole reply sent so far, moved out: what send() wrote (the head, perhaps a body)...
  std::string Take() { return std::move(out_).str(); }
  // ...and the body handed over with SetBody, which goes out after it.
  ReplyBody TakeBody() { return std::move(body_); }

 private:
  bool toHead_ = false;
  bool sent_ = false;
  std::ostringstream out_;
  ReplyBody body_;
  std::ostream discard_;  // a HEAD reply's body goes nowhere
};

// A request whose head and body the event loop has read. The body is what the request's head
// framed (already decoded from chunks), held in memory or in a private temporary file that goes
// with the request; when it did not arrive whole, BodyEnd() says why and the body is empty.
class BufferedRequest : public Poco::Net::HTTPServerRequest {
 public:
  // `secure`: the request came over TLS.
  BufferedRequest(const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& server,
                  Poco::Net::HTTPServerParams::Ptr params, bool secure = false);
  ~BufferedRequest() override;
  BufferedRequest(const BufferedRequest&) = delete;
  BufferedRequest& operator=(const BufferedRequest&) = delete;

  // Set by the event loop once the body has ended. `file`: a private temporary file holding
  // the body instead of `memory`; the request removes it when it goes.
  void SetBody(BodyStatus status, std::string memory, std::filesystem::path file, uint64_t size);
  const BodyStatus& BodyEnd() const { return bodyEnd_; }
  uint64_t BodySize() const { return bodySize_; }

  std::istream& stream() override;
  const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
  const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
  const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
  Poco::Net::HTTPServerResponse& response() const override { return *response_; }
  bool secure() const override { return secure_; }

  BufferedResponse& Response() { return *response_; }

  // Set by the event loop: sends what the response holds now and waits until it is written
  // (or the connection failed), after which the connection only closes.
  std::function<void()> handOver;

 private:
  class MemoryBuf;

  Poco::Net::SocketAddress client_;
  Poco::Net::SocketAddress server_;
  Poco::Net::HTTPServerParams::Ptr params_;
  bool secure_;
  std::unique_ptr<BufferedResponse> response_;
  BodyStatus bodyEnd_;
  std::string memory_;
  std::filesystem::path file_;
  uint64_t bodySize_ = 0;
  std::unique_ptr<std::streambuf> buf_;
  std::unique_ptr<std::istream> stream_;
};

// Hands the reply written so far (Reply::Finish) completely to the client and closes the
// sending side of the connection: for a handler that ends the process right after its reply.
void HandOverReply(Poco::Net::HTTPServerRequest& request);

}  // namespace http
