// Request bodies read whole or not at all: bounded, strictly framed, with the reason when not.
#include "http/body.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/HTTPStream.h>
#include <Poco/String.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "http/buffered_request.h"
#include "http/chunked.h"
#include "logging/logger.h"

namespace http {
namespace {

using traits = std::char_traits<char>;

// Bytes delivered per read: what a read takes from the connection at most.
constexpr size_t kBufferSize = 64 << 10;
// Reads what `in` has ready, at most `max` bytes, waiting only when nothing is ready. 0 at
// the end of the data. Throws what the connection throws.
size_t readReady(std::streambuf& in, char* out, size_t max) {
  if (traits::eq_int_type(in.sgetc(), traits::eof())) return 0;
  std::streamsize ready = std::max<std::streamsize>(in.in_avail(), 1);
  ready = std::min(ready, static_cast<std::streamsize>(max));
  const std::streamsize n = in.sgetn(out, ready);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

// Where the body's bytes come from. Read fills `out` with up to `max` bytes (max > 0), waiting
// only for the first; 0 means the body ended there, and `end` says how.
class BodyReader::Source {
 public:
  virtual ~Source() = default;
  virtual size_t Read(char* out, size_t max, BodyStatus& end) = 0;
  // True when bytes beyond the body were taken off the connection (a next request's start).
  virtual bool OverRead() const { return false; }
};

// All of a stream: its end is the body's end.
class BodyReader::Identity : public Source {
 public:
  explicit Identity(std::streambuf& in) : in_(in) {}
  size_t Read(char* out, size_t max, BodyStatus& end) override {
    const size_t n = readReady(in_, out, max);
    if (n == 0) end = BodyStatus::Complete();
    return n;
  }

 private:
  std::streambuf& in_;
};

// A Content-Length body, from the server library's stream of exactly that many bytes (which
// ends silently when the connection does).
class BodyReader::Fixed : public Source {
 public:
  Fixed(std::streambuf& in, uint64_t length) : in_(in), left_(length) {}
  size_t Read(char* out, size_t max, BodyStatus& end) override {
    if (left_ == 0) {
      end = BodyStatus::Complete();
      return 0;
    }
    const size_t n = readReady(in_, out, static_cast<size_t>(std::min<uint64_t>(max, left_)));
    if (n == 0) end = BodyStatus::Cut("body ended before its Content-Length");
    left_ -= n;
    return n;
  }

 private:
  std::streambuf& in_;
  uint64_t left_;
};

// A chunked body decoded from the connection's raw bytes. The raw stream reads ahead in
// blocks, so it may take the start of a next request off the connection: OverRead tells. The
// decoder is given the framing byte by byte, so it never takes more than the body.
class BodyReader::Chunked : public Source {
 public:
  Chunked(Poco::Net::HTTPSession& session, uint64_t limit)
      : session_(std::make_unique<Poco::Net::HTTPInputStream>(session)),
        raw_(*session_->rdbuf()),
        decoder_(limit) {}
  // The raw bytes of a chunked body without a connection (for checking the decoder alone).
  Chunked(std::streambuf& raw, uint64_t limit) : raw_(raw), decoder_(limit) {}

  size_t Read(char* out, size_t max, BodyStatus& end) override {
    std::string none;
    while (!decoder_.Ended()) {
      if (const uint64_t left = decoder_.DataLeft(); left > 0) {
        const size_t n = readReady(raw_, out, static_cast<size_t>(std::min<uint64_t>(max, left)));
        if (n == 0) break;
        decoder_.TakeData(n);
        return n;
      }
      const int c = raw_.sbumpc();
      if (traits::eq_int_type(c, traits::eof())) break;
      const char byte = traits::to_char_type(c);
      decoder_.Feed(std::string_view(&byte, 1), none);
    }
    end = decoder_.Ended() ? decoder_.Status() : decoder_.CutHere();
    return 0;
  }

  bool OverRead() const override { return raw_.in_avail() > 0; }

 private:
  std::unique_ptr<Poco::Net::HTTPInputStream> session_;  // the connection's, when there is one
  std::streambuf& raw_;
  ChunkedDecoder decoder_;
};

std::string BodyStatus::Reason() const {
  if (end == BodyEnd::kTooLarge) {
    return "larger than the limit for " + limitFor + " (" + FormatSize(limit) + ")";
  }
  return why;
}

BodyStatus BodyStatus::TooLarge(uint64_t limit, std::string limitFor) {
  BodyStatus s;
  s.end = BodyEnd::kTooLarge;
  s.limit = limit;
  s.limitFor = std::move(limitFor);
  return s;
}

BodyStatus BodyStatus::Complete() {
  BodyStatus s;
  s.end = BodyEnd::kComplete;
  return s;
}

BodyStatus BodyStatus::Cut(std::string why) {
  BodyStatus s;
  s.end = BodyEnd::kCut;
  s.why = std::move(why);
  return s;
}

BodyStatus BodyStatus::Malformed(std::string why) {
  BodyStatus s;
  s.end = BodyEnd::kMalformed;
  s.why = std::move(why);
  return s;
}

namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool BadFraming(const Poco::Net::HTTPServerRequest& request) {
  int codings = 0;
  for (auto it = request.find("Transfer-Encoding"); it != request.end(); ++it) {
    if (Poco::icompare(it->first, "Transfer-Encoding") != 0) break;
    if (++codings > 1 || Poco::icompare(Poco::trim(it->second), "chunked") != 0) return true;
  }
  if (codings > 0 && request.has("Content-Length")) return true;
  std::string first;
  for (auto it = request.find("Content-Length"); it != request.end(); ++it) {
    if (Poco::icompare(it->first, "Content-Length") != 0) break;
    std::string value = Poco::trim(it->second);
    if (!allDigits(value) || value.size() > 18) return true;
    if (first.empty()) {
      first = value;
    } else if (value != first) {
      return true;
    }
  }
  return false;
}

bool HasBody(const Poco::Net::HTTPServerRequest& request) {
  if (request.getChunkedTransferEncoding()) return true;
  return request.hasContentLength() && request.getContentLength64() > 0;
}

bool AnnouncedOver(const Poco::Net::HTTPServerRequest& request, uint64_t limit) {
  return request.hasContentLength() && static_cast<uint64_t>(request.getContentLength64()) > limit;
}

std::string FormatSize(uint64_t bytes) {
  if (bytes != 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

BodyReader::BodyReader(Poco::Net::HTTPServerRequest& request, uint64_t limit, std::string limitFor)
    : request_(&request), limit_(limit), limitFor_(std::move(limitFor)) {
  if (!HasBody(request)) {
    finish(BodyStatus::Complete());
    return;
  }
  if (auto* buffered = dynamic_cast<BufferedRequest*>(&request)) {
    // Read whole (or refused) before the handler ran; the body is decoded already.
    announced_ = buffered->BodySize();
    if (buffered->BodyEnd().Refused()) {
      finish(buffered->BodyEnd());
    } else if (announced_ > limit_) {
      finish(BodyStatus::TooLarge(limit_, limitFor_));
    } else {
      source_ = std::make_unique<Identity>(*request.stream().rdbuf());
    }
    return;
  }
  if (request.getChunkedTransferEncoding()) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (impl == nullptr) {
      // Only the server's own requests carry a connection to decode from.
      finish(BodyStatus::Malformed("chunked body without a connection"));
      return;
    }
    source_ = std::make_unique<Chunked>(impl->session(), limit_);
    return;
  }
  announced_ = static_cast<uint64_t>(request.getContentLength64());
  if (AnnouncedOver(request, limit_)) {
    finish(BodyStatus::TooLarge(limit_, limitFor_));
    return;
  }
  source_ = std::make_unique<Fixed>(*request.stream().rdbuf(), announced_);
}

BodyReader::BodyReader(std::istream& in, uint64_t limit, std::string limitFor)
    : source_(std::make_unique<Identity>(*in.rdbuf())),
      limit_(limit),
      limitFor_(std::move(limitFor)) {}

BodyReader::BodyReader(std::istream& raw, ChunkedFraming, uint64_t limit, std::string limitFor)
    : source_(std::make_unique<Chunked>(*raw.rdbuf(), limit)),
      limit_(limit),
      limitFor_(std::move(limitFor)) {}

BodyReader::~BodyReader() {
  // A body not read to its end leaves its rest on the connection, where it must not be taken
  // for the next request.
  if (request_ != nullptr && !ended_) request_->response().setKeepAlive(false);
}

void BodyReader::finish(BodyStatus status) {
  ended_ = true;
  status_ = std::move(status);
  if (status_.end == BodyEnd::kTooLarge && status_.limitFor.empty()) {
    status_.limit = limit_;
    status_.limitFor = limitFor_;
  }
  if (request_ == nullptr || !HasBody(*request_)) return;
  if (status_.end == BodyEnd::kComplete && !(source_ && source_->OverRead())) {
    // Read to its end: the server need not skip anything before the next request.
    request_->stream().setstate(std::ios::eofbit);
  } else {
    request_->response().setKeepAlive(false);
  }
}

BodyReader::int_type BodyReader::underflow() {
  if (gptr() < egptr()) return traits::to_int_type(*gptr());
  if (ended_) return traits::eof();
  try {
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    // One byte more than the limit allows shows that the body is longer.
    const uint64_t left = limit_ - delivered_;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), left + 1));
    BodyStatus end;
    const size_t n = source_->Read(buffer_.data(), want, end);
    if (n == 0) {
      finish(std::move(end));
      return traits::eof();
    }
    if (n > left) {
      finish(BodyStatus::TooLarge(limit_, limitFor_));
      return traits::eof();
    }
    delivered_ += n;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits::to_int_type(*gptr());
  } catch (const Poco::TimeoutException&) {
    BodyStatus s = BodyStatus::Cut("no data within the read timeout");
    s.timedOut = true;
    finish(std::move(s));
  } catch (const Poco::Exception& e) {
    BodyStatus s = BodyStatus::Cut("connection failed: " + e.displayText());
    s.clientGone = true;
    finish(std::move(s));
  } catch (const std::exception& e) {
    BodyStatus s = BodyStatus::Cut(std::string("connection failed: ") + e.what());
    s.clientGone = true;
    finish(std::move(s));
  }
  return traits::eof();
}

const BodyStatus& BodyReader::Skip() {
  char scratch[16 << 10];
  while (sgetn(scratch, sizeof scratch) > 0) {
  }
  return status_;
}

Body ReadBody(Poco::Net::HTTPServerRequest& request, uint64_t limit, std::string limitFor) {
  Body body;
  BodyReader reader(request, limit, std::move(limitFor));
  if (reader.Announced() > 0) body.data.reserve(static_cast<size_t>(reader.Announced()));
  std::string piece(kBufferSize, '\0');
  for (;;) {
    const std::streamsize n =
        reader.sgetn(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (n <= 0) break;
    body.data.append(piece.data(), static_cast<size_t>(n));
  }
  body.status = reader.Status();
  if (body.status.Refused()) std::string().swap(body.data);
  return body;
}

bool RefuseBody(std::string_view route, const BodyStatus& status,
                Poco::Net::HTTPServerRequest& request, Reply& reply) {
  if (!status.Refused()) return false;
  logging::Printf("{}: request body refused: {}", route, status.Reason());
  request.response().setKeepAlive(false);
  if (status.clientGone) {
    // Nothing can reach the client; closing the connection is all that is left.
    reply.Abandon();
    return true;
  }
  int code = 400;
  std::string text;
  switch (status.end) {
    case BodyEnd::kTooLarge:
      code = 413;
      text = "Request body too large: the limit for " + status.limitFor + " is " +
             FormatSize(status.limit);
      break;
    case BodyEnd::kNotStored:
      // The server's own trouble: the reply names no file and no reason.
      code = 507;
      text = "Request body could not be stored";
      break;
    case BodyEnd::kCut:
      code = status.timedOut ? 408 : 400;
      text = "Request body incomplete: " + status.why;
      break;
    default:
      text = "Malformed request body: " + status.why;
      break;
  }
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  reply.SetHeader("Connection", "close");
  reply.WriteHeader(code);
  reply.Write(text + "\n");
  return true;
}

bool RequireWholeBody(std::string_view route, uint64_t limit, Poco::Net::HTTPServerRequest& request,
                      Reply& reply) {
  BodyReader reader(request, limit, "a request body here");
  return !RefuseBody(route, reader.Skip(), request, reply);
}

bool DrainBody(Poco::Net::HTTPServerRequest& request, uint64_t limit) {
  if (!HasBody(request)) return true;
  if (request.stream().eof()) return !request.stream().bad();
  BodyReader rest(request, limit, "a skipped request body");
  return rest.Skip().end == BodyEnd::kComplete;
}

}  // namespace http
