// Request bodies read whole or not at all: bounded, strictly framed, with the reason when not.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "http/reply.h"

namespace http {

// How the reading of a request body ended.
enum class BodyEnd : uint8_t {
  kNone,       // no body was read (none was given to the reader)
  kComplete,   // the whole body as its head frames it, within the limit
  kTooLarge,   // more than the limit, announced or sent; not read further
  kCut,        // the data ended, stalled or failed before the body's end
  kMalformed,  // the framing (chunked encoding) or the content is broken
  kNotStored,  // the server could not hold it (no room on disk or in memory)
};

// The end of a body and, when it was not taken, why.
struct BodyStatus {
  BodyEnd end = BodyEnd::kNone;
  // kCut, kMalformed: a few words on what went wrong ("malformed chunk size").
  std::string why;
  // kTooLarge: the limit that was passed and what it bounds ("a URL-encoded form").
  uint64_t limit = 0;
  std::string limitFor;
  // kCut: reading failed on the connection (reset, broken), so no reply can reach the client.
  bool clientGone = false;
  // kCut: no data came within the connection's read timeout.
  bool timedOut = false;

  // True when the body must not be used: anything but a whole body or none.
  bool Refused() const { return end != BodyEnd::kComplete && end != BodyEnd::kNone; }
  // The reason in one phrase, for log lines and replies.
  std::string Reason() const;

  static BodyStatus Complete();
  static BodyStatus Cut(std::string why);
  static BodyStatus TooLarge(uint64_t limit, std::string limitFor);
  static BodyStatus Malformed(std::string why);
};

// True when the request's head cannot be trusted to frame its body: Content-Length headers
// that are not a plain decimal number or several that differ, a Transfer-Encoding other than
// one plain "chunked" (the only coding the body reader decodes; the server library would go
// by the first header alone), or both headers at once (which one a client meant is a guess).
// The server answers 400 and closes rather than guess where the next request starts.
bool BadFraming(const Poco::Net::HTTPServerRequest& request);

// True when the request announces a body (a positive Content-Length or chunked encoding).
// A request with neither has no body; its stream must not be read, as it would wait for the
// client to close the connection.
bool HasBody(const Poco::Net::HTTPServerRequest& request);

// True when the request's Content-Length announces more than `limit` bytes: such a body is
// refused unread (reading it only to throw it away is what the limit prevents).
bool AnnouncedOver(const Poco::Net::HTTPServerRequest& request, uint64_t limit);

// "10 MiB", "512 KiB" or "1000 bytes".
std::string FormatSize(uint64_t bytes);

// A request body as a stream buffer. It delivers the body's bytes as they arrive (a read never
// waits to fill a whole buffer) and ends at the body's end, at `limit`, or at the first fault.
// Once it has ended, Status() says how. A Content-Length body ends after exactly that many
// bytes; one that stops short is kCut. A chunked body is decoded here from the connection's
// raw bytes (the server library's own decoder ends silently on a broken size line or a closed
// connection, indistinguishable from the last chunk), strictly: hex sizes with optional
// extensions, CRLF after every line and every chunk, the last chunk and the trailer section.
// A request with neither header has no body (kComplete, empty).
//
// When the body was read to its end the request's own stream is marked ended, so the server
// does not look for more of it; when it was not (refused, cut, left half read), destroying
// the reader closes the connection after the reply, as the rest is still on it.
class BodyReader : public std::streambuf {
 public:
  // The body of `request`; `limitFor` names what `limit` bounds ("a pack list").
  BodyReader(Poco::Net::HTTPServerRequest& request, uint64_t limit, std::string limitFor);
  // A body that is all of `in`: for reading without a connection.
  BodyReader(std::istream& in, uint64_t limit, std::string limitFor);
  // A chunked body decoded from the raw bytes of `raw`, without a connection: for checking
  // the decoder alone.
  struct ChunkedFraming {};
  BodyReader(std::istream& raw, ChunkedFraming, uint64_t limit, std::string limitFor);
  ~BodyReader() override;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // True once the body has ended (by any of the ways above).
  bool Ended() const { return ended_; }
  // How the body ended; kNone while it has not.
  const BodyStatus& Status() const { return status_; }
  // Bytes handed on to the reader so far.
  uint64_t Delivered() const { return delivered_ - static_cast<uint64_t>(egptr() - gptr()); }
  // The body's announced length (Content-Length), 0 when unknown.
  uint64_t Announced() const { return announced_; }
  // Reads and drops the rest of the body; returns how it ended.
  const BodyStatus& Skip();

 protected:
  int_type underflow() override;

 private:
  class Source;
  class Identity;
  class Fixed;
  class Chunked;

  void finish(BodyStatus status);

  Poco::Net::HTTPServerRequest* request_ = nullptr;
  std::unique_ptr<Source> source_;
  std::string buffer_;
  const uint64_t limit_;
  const std::string limitFor_;
  uint64_t announced_ = 0;
  uint64_t delivered_ = 0;
  bool ended_ = false;
  BodyStatus status_;
};

// A body read whole into memory, or why not.
struct Body {
  BodyStatus status;
  std::string data;  // the body when status.end is kComplete, else empty
};

// Reads the body of `request` into memory: at most `limit` bytes (`limitFor` names it).
Body ReadBody(Poco::Net::HTTPServerRequest& request, uint64_t limit, std::string limitFor);

// Answers a request whose body is refused (status.Refused()): one log line naming `route` and
// the reason, then 413 naming the limit, 507 for one the server could not store, 400 with the
// reason for a cut or malformed body, 408 for one that stalled, or no reply at all when the
// connection failed; the connection is closed afterwards. Returns false and does nothing when the
// body is not refused.
bool RefuseBody(std::string_view route, const BodyStatus& status,
                Poco::Net::HTTPServerRequest& request, Reply& reply);

// Reads and drops the body of a request whose handler has no use for it, so that a route with
// side effects acts only on a request that arrived whole: true when it did (or had no body),
// else the request has been answered by RefuseBody.
bool RequireWholeBody(std::string_view route, uint64_t limit, Poco::Net::HTTPServerRequest& request,
                      Reply& reply);

// Skips what the handler left of the request body so the next request on the connection can
// be read. False when the connection must close instead: more than `limit` bytes remain, or
// the body is cut or malformed. A body the handler read to its end is already marked ended.
bool DrainBody(Poco::Net::HTTPServerRequest& request, uint64_t limit);

}  // namespace http
