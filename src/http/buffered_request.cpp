// Requests read whole before a handler runs, and their buffered replies.
#include "http/buffered_request.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace http {

ReplyBody ReplyBody::Own(std::string text) {
  auto held = std::make_shared<const std::string>(std::move(text));
  ReplyBody body;
  // The view is taken from the string already in shared storage, so moving the pointer below
  // leaves it valid. It must be read before that move, which empties `held`.
  body.bytes = *held;
  body.owned = held->size();
  body.owner = std::move(held);
  return body;
}

// The head is written from the headers as they stand at this call, so status and headers must be
// set before it, and a second call would write the head again. For a HEAD request the caller gets
// a stream with no buffer, which drops whatever is written.
std::ostream& BufferedResponse::send() {
  sent_ = true;
  write(out_);
  if (toHead_) return discard_;
  return out_;
}

void BufferedResponse::sendFile(const std::string& path, const std::string& mediaType) {
  std::ifstream in(path, std::ios::binary);
  // Thrown before anything is sent, so the caller can still answer with another status.
  if (!in) throw Poco::OpenFileException(path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  setContentType(mediaType);
  sendBuffer(data.data(), data.size());
}

void BufferedResponse::sendBuffer(const void* buffer, std::size_t length) {
  // The length goes in before send() writes the head; a HEAD reply thus still announces it.
  setContentLength(static_cast<std::streamsize>(length));
  setChunkedTransferEncoding(false);
  send().write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
}

void BufferedResponse::redirect(const std::string& uri, HTTPStatus status) {
  setContentLength(0);
  setChunkedTransferEncoding(false);
  setStatusAndReason(status);
  set("Location", uri);
  send();
}

void BufferedResponse::requireAuthentication(const std::string& realm) {
  setContentLength(0);
  setStatusAndReason(HTTP_UNAUTHORIZED);
  set("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
  send();
}

// The body held in memory, read in place.
class BufferedRequest::MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(std::string& data) {
    // The whole string is the read area, so the inherited underflow() reports the end after its
    // last byte. The string must not change while it is read.
    setg(data.data(), data.data(), data.data() + data.size());
  }
};

BufferedRequest::BufferedRequest(const Poco::Net::SocketAddress& client,
                                 const Poco::Net::SocketAddress& server,
                                 Poco::Net::HTTPServerParams::Ptr params, bool secure)
    : client_(client),
      server_(server),
      params_(std::move(params)),
      secure_(secure),
      response_(std::make_unique<BufferedResponse>()) {}

BufferedRequest::~BufferedRequest() {
  // The stream points into the buffer, so it goes first; dropping the buffer closes the file
  // before it is removed.
  stream_.reset();
  buf_.reset();
  if (!file_.empty()) {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(file_, ec);
  }
}

void BufferedRequest::SetBody(BodyStatus status, std::string memory, std::filesystem::path file,
                              uint64_t size) {
  bodyEnd_ = std::move(status);
  memory_ = std::move(memory);
  file_ = std::move(file);
  bodySize_ = size;
  // The method must be parsed by now, and the reply not yet begun.
  response_->SetToHead(getMethod() == HTTP_HEAD);
}

std::istream& BufferedRequest::stream() {
  // Built on first use, after SetBody; later calls return the same stream, at the position already
  // reached.
  if (!stream_) {
    if (!file_.empty()) {
      auto file = std::make_unique<std::filebuf>();
      file->open(file_, std::ios::in | std::ios::binary);
      buf_ = std::move(file);
    } else {
      buf_ = std::make_unique<MemoryBuf>(memory_);
    }
    stream_ = std::make_unique<std::istream>(buf_.get());
  }
  return *stream_;
}

void HandOverReply(Poco::Net::HTTPServerRequest& request) {
  if (auto* buffered = dynamic_cast<BufferedRequest*>(&request)) {
    if (buffered->handOver) buffered->handOver();
    return;
  }
  if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request)) {
    try {
      // Ends only the sending direction, so the client sees the end of the reply.
      impl->socket().shutdownSend();
    } catch (const std::exception&) {
      // The client is gone; nothing more to hand over.
    }
  }
}

}  // namespace http
