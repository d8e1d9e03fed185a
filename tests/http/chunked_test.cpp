// The chunked decoder fed in pieces of every size: the same body, the same end and the same
// bytes left over for the next request, however the bytes arrive.
#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::BodyEnd;
using http::ChunkedDecoder;

struct Outcome {
  std::string body;
  BodyEnd end = BodyEnd::kNone;
  std::string why;
  std::string rest;  // what the decoder did not take
};

// Feeds `raw` in pieces of `piece` bytes; at the end of the data, a body not ended is cut.
Outcome decode(const std::string& raw, size_t piece, uint64_t limit) {
  ChunkedDecoder decoder(limit);
  Outcome out;
  size_t at = 0;
  while (at < raw.size() && !decoder.Ended()) {
    const std::string_view part = std::string_view(raw).substr(at, piece);
    at += decoder.Feed(part, out.body);
  }
  out.rest = raw.substr(at);
  const http::BodyStatus status = decoder.Ended() ? decoder.Status() : decoder.CutHere();
  out.end = status.end;
  out.why = status.why;
  return out;
}

TEST(ChunkedDecoderTest, PiecesOfAnySizeDecodeAlike) {
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    uint64_t limit;
    Outcome want;
  } cases[] = {
      {"whole, with extensions and a trailer",
       "5;a=b\r\nhello\r\n6 ; x\r\n world\r\n000\r\nX-Sum: 1\r\n\r\n" + next,
       100,
       {"hello world", BodyEnd::kComplete, "", next}},
      {"empty", "0\r\n\r\n" + next, 100, {"", BodyEnd::kComplete, "", next}},
      {"cut inside a chunk",
       "a\r\nhello",
       100,
       {"hello", BodyEnd::kCut, "chunked body cut inside a chunk", ""}},
      {"cut before the last chunk",
       "5\r\nhello\r\n",
       100,
       {"hello", BodyEnd::kCut, "chunked body cut before its last chunk", ""}},
      {"cut in the trailer",
       "5\r\nhello\r\n0\r\nX: 1\r\n",
       100,
       {"hello", BodyEnd::kCut, "chunked body cut in its trailer", ""}},
      {"chunk longer than its size",
       "3\r\nhello\r\n0\r\n\r\n",
       100,
       {"hel", BodyEnd::kMalformed, "chunk data not followed by CRLF", "\r\n0\r\n\r\n"}},
      {"size line without CR",
       "5\nhello\r\n0\r\n\r\n",
       100,
       {"", BodyEnd::kMalformed, "malformed chunk size", "hello\r\n0\r\n\r\n"}},
      {"control byte in the trailer",
       "0\r\nX: \x01\r\n\r\n",
       100,
       {"", BodyEnd::kMalformed, "malformed chunked trailer", "\r\n"}},
      {"chunks adding up past the limit",
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       4,
       {"abc", BodyEnd::kTooLarge, "", "de\r\n0\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.raw.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Outcome got = decode(c.raw, piece, c.limit);
      EXPECT_EQ(got.body, c.want.body);
      EXPECT_EQ(got.end, c.want.end);
      EXPECT_EQ(got.why, c.want.why);
      EXPECT_EQ(got.rest, c.want.rest);
    }
  }
}

}  // namespace
