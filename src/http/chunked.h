// The strict decoder of chunked request bodies, fed bytes as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body.h"

namespace http {

// Decodes a chunked body strictly: hex sizes with optional extensions, CRLF after every line
// and every chunk, the last chunk and the trailer section (read and dropped). It takes bytes
// in any pieces and never takes a byte past the body's end, so what follows on the connection
// (the next request) stays with the caller.
class ChunkedDecoder {
 public:
  // `limit`: the most body bytes taken; a chunk that would pass it ends the body kTooLarge
  // before its data is read (limit and limitFor of the status are left for the caller).
  explicit ChunkedDecoder(uint64_t limit) : limit_(limit) {}

  // Decodes from `in`, appending body bytes to `out`; returns how many bytes of `in` it took.
  // Stops at the body's end or at the first fault (then Ended()).
  size_t Feed(std::string_view in, std::string& out);

  // True once the body is complete or refused; Status() says which.
  bool Ended() const { return status_.end != BodyEnd::kNone; }
  const BodyStatus& Status() const { return status_; }
  // Body bytes decoded so far.
  uint64_t Decoded() const { return decoded_; }

  // Bytes of the current chunk's data still to come; 0 outside chunk data. A caller may take
  // such bytes itself (TakeData) instead of passing them through Feed.
  uint64_t DataLeft() const { return where_ == Where::kData ? left_ : 0; }
  void TakeData(size_t n);

  // How the body ended when its data stops here (the connection closed or failed).
  BodyStatus CutHere() const;

 private:
  enum class Where : uint8_t { kSize, kData, kDataEnd, kTrailer, kDone };

  // One byte of a size line, of the CRLF after chunk data, or of the trailer.
  void framing(char c);
  void sizeLine();
  void trailerLine();

  const uint64_t limit_;
  Where where_ = Where::kSize;
  std::string line_;      // the line read so far (size line or trailer line)
  uint64_t left_ = 0;     // bytes left of the current chunk
  uint64_t decoded_ = 0;  // body bytes so far
  size_t trailer_ = 0;    // trailer bytes so far
  BodyStatus status_;
};

}  // namespace http
