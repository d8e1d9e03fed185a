// The beanstalkd exchange against scripted server replies: the exact command lines, the reply
// parsing, and the error texts.
#include "queue/beanstalk_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Plays a server: hands out `replies` `chunk` bytes at a time, then end of stream; records what
// the client wrote.
class ScriptedConnection : public queue::beanstalk::Connection {
 public:
  // `chunk` must be above zero, since a read of zero bytes means end of stream to the client.
  ScriptedConnection(std::string replies, size_t chunk, bool failWrites = false)
      : replies_(std::move(replies)), chunk_(chunk), failWrites_(failWrites) {}

  std::expected<void, std::string> Write(std::string_view data) override {
    // Fails before anything is added to `written`, as if no byte had left the client.
    if (failWrites_) return std::unexpected("write: Broken pipe");
    written += data;
    return {};
  }
  std::expected<std::size_t, std::string> Read(char* buffer, std::size_t size) override {
    // The smallest of the caller's buffer, the chunk and what is left. `pos_` cannot pass the end,
    // so the subtraction does not wrap, and at the end it gives 0. With chunk 7 the 11 bytes of
    // "TIMED_OUT\r\n" arrive as 7, 4 and then 0.
    size_t n = std::min({size, chunk_, replies_.size() - pos_});
    std::copy_n(replies_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

  std::string written;

 private:
  std::string replies_;
  size_t pos_ = 0;
  size_t chunk_;
  bool failWrites_;
};

const std::string kReserve = "reserve-with-timeout 5\r\n";

struct Case {
  std::string name;
  std::string replies;
  // An empty `error` marks a case that must succeed, so an empty `body` beside it is a real
  // expected result.
  std::string body;   // expected body when `error` is empty
  std::string error;  // expected error text
  std::string written;
};

TEST(BeanstalkProtocolTest, RepliesAndCommandLines) {
  using namespace std::string_literals;
  // The `s` suffix keeps the bytes after the NUL; a plain literal would be cut there. The length
  // is 7, as announced in the case that uses it.
  const std::string binary = "a\r\nb\0c\xff"s;
  const std::string big(1 << 20, 'z');
  // Has no line end and is longer than the 4096 characters that the expected error quotes, so the
  // client must give up on the line instead of reading on.
  const std::string longLine(5000, 'A');
  // Ids reach up to 2^64 - 1, and one more is refused. A count of 2^64 - 1 is refused because
  // adding the 2 bytes of CR LF would wrap round to 1. Job id 0 succeeds with an empty body and
  // sends no delete, although a body was scripted. If the delete fails, the caller gets the error
  // and not the body, even though the body had arrived whole.
  const std::vector<Case> cases = {
      {"job", "RESERVED 7 5\r\nhello\r\nDELETED\r\n", "hello", "", kReserve + "delete 7\r\n"},
      {"binary body with line ends and NUL", "RESERVED 8 7\r\n" + binary + "\r\nDELETED\r\n",
       binary, "", kReserve + "delete 8\r\n"},
      {"large body", "RESERVED 9 1048576\r\n" + big + "\r\nDELETED\r\n", big, "",
       kReserve + "delete 9\r\n"},
      {"empty body is reserved and deleted", "RESERVED 3 0\r\n\r\nDELETED\r\n", "", "",
       kReserve + "delete 3\r\n"},
      {"largest job id", "RESERVED 18446744073709551615 1\r\nx\r\nDELETED\r\n", "x", "",
       kReserve + "delete 18446744073709551615\r\n"},
      {"job id 0 is no job", "RESERVED 0 1\r\nx\r\n", "", "", kReserve},
      {"bare LF line end", "TIMED_OUT\n", "", "reserve-with-timeout: timeout", kReserve},
      {"idle tube", "TIMED_OUT\r\n", "", "reserve-with-timeout: timeout", kReserve},
      {"delete not found", "RESERVED 9 2\r\nab\r\nNOT_FOUND\r\n", "", "delete: not found",
       kReserve + "delete 9\r\n"},
      {"delete garbage", "RESERVED 9 2\r\nab\r\nDELETED 9\r\n", "",
       "delete: unknown response: DELETED 9", kReserve + "delete 9\r\n"},
      {"delete never answered", "RESERVED 9 2\r\nab\r\n", "", "delete: unexpected EOF",
       kReserve + "delete 9\r\n"},
      {"garbage", "HELLO\r\n", "", "reserve-with-timeout: unknown response: HELLO", kReserve},
      {"id too large", "RESERVED 18446744073709551616 1\r\nx\r\n", "",
       "reserve-with-timeout: unknown response: RESERVED 18446744073709551616 1", kReserve},
      {"count without room for the line end", "RESERVED 1 18446744073709551615\r\n", "",
       "reserve-with-timeout: unknown response: RESERVED 1 18446744073709551615", kReserve},
      {"missing count", "RESERVED 1\r\n", "", "reserve-with-timeout: unknown response: RESERVED 1",
       kReserve},
      {"signed id", "RESERVED -1 2\r\nab\r\n", "",
       "reserve-with-timeout: unknown response: RESERVED -1 2", kReserve},
      {"signed count", "RESERVED 1 +2\r\nab\r\n", "",
       "reserve-with-timeout: unknown response: RESERVED 1 +2", kReserve},
      {"double blank", "RESERVED  1 2\r\nab\r\n", "",
       "reserve-with-timeout: unknown response: RESERVED  1 2", kReserve},
      {"body shorter than announced", "RESERVED 1 10\r\nabc", "",
       "reserve-with-timeout: unexpected EOF", kReserve},
      {"body not followed by CR LF", "RESERVED 1 3\r\nabcXY", "",
       "reserve-with-timeout: job body not followed by CR LF", kReserve},
      {"connection closed at once", "", "", "reserve-with-timeout: unexpected EOF", kReserve},
      {"endless line", longLine, "",
       "reserve-with-timeout: unknown response: " + longLine.substr(0, 4096), kReserve},
  };
  // One byte at a time splits each CR LF across two reads, 7 breaks lines and bodies at odd
  // places, and 65536 lets a single read hold the end of a line together with the body after it.
  // The result must be the same for all three.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", read in chunks of " + std::to_string(chunk));
      ScriptedConnection connection(c.replies, chunk);
      auto got = queue::beanstalk::Exchange(connection);
      if (c.error.empty()) {
        // A fatal check, because reading the value of a failed result below would be undefined. It
        // ends the whole test, so later cases and chunk sizes do not run.
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.body);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
      }
      // Compared after failures as well: a reserve that went wrong must not be followed by a
      // delete.
      EXPECT_EQ(connection.written, c.written);
    }
  }
}

TEST(BeanstalkProtocolTest, EveryErrorReplyHasItsReason) {
  // The last three rows show that a reply is matched as a whole line and by exact case: lower
  // case, an added argument or an empty line is reported as unknown, with the line quoted.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"BAD_FORMAT", "bad command format"},
      {"BURIED", "buried"},
      {"DEADLINE_SOON", "deadline soon"},
      {"DRAINING", "draining"},
      {"EXPECTED_CRLF", "expected CR LF"},
      {"INTERNAL_ERROR", "internal error"},
      {"JOB_TOO_BIG", "job too big"},
      {"NOT_FOUND", "not found"},
      {"NOT_IGNORED", "not ignored"},
      {"OUT_OF_MEMORY", "server is out of memory"},
      {"TIMED_OUT", "timeout"},
      {"UNKNOWN_COMMAND", "unknown command"},
      {"timed_out", "unknown response: timed_out"},
      {"TIMED_OUT 5", "unknown response: TIMED_OUT 5"},
      {"", "unknown response: "},
  };
  for (const auto& [reply, reason] : table) {
    SCOPED_TRACE(reply);
    ScriptedConnection onReserve(reply + "\r\n", 64);
    EXPECT_EQ(queue::beanstalk::Exchange(onReserve).error(), "reserve-with-timeout: " + reason);
    // A valid one-byte job comes first, so the same reply now answers the delete. The reason stays
    // the same and only the command in front of it changes.
    ScriptedConnection onDelete("RESERVED 4 1\r\nq\r\n" + reply + "\r\n", 64);
    EXPECT_EQ(queue::beanstalk::Exchange(onDelete).error(), "delete: " + reason);
  }
}

TEST(BeanstalkProtocolTest, AFailedWriteEndsTheCallWithTheTransportText) {
  // The scripted replies would make a complete exchange, so the failed write is the one possible
  // cause of the error. The command name is put in front of the transport's own text.
  ScriptedConnection connection("RESERVED 1 1\r\nx\r\nDELETED\r\n", 64, /*failWrites=*/true);
  auto got = queue::beanstalk::Exchange(connection);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "reserve-with-timeout: write: Broken pipe");
}

}  // namespace
