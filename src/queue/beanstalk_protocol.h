// The beanstalkd exchange of one Get, apart from the socket so it can be tested and fuzzed.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace queue::beanstalk {

// A byte stream to a beanstalkd server. Errors carry the transport's own text.
class Connection {
 public:
  virtual ~Connection() = default;
  // Writes all of `data`.
  [[nodiscard]] virtual std::expected<void, std::string> Write(std::string_view data) = 0;
  // Reads up to `size` bytes into `buffer`; 0 means the peer closed the connection.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> Read(char* buffer,
                                                                     std::size_t size) = 0;
};

// The longest reply line read; beanstalkd's own lines are far shorter.
inline constexpr std::size_t kMaxLineLength = 4096;

// Sends "reserve-with-timeout 5" and, for a reserved job with a non-zero id, "delete <id>".
// Returns the job body ("" when the job id was 0 or the body was empty), or the error text
// "<command>: <reason>", where the reason is the text of the server's error reply (see
// ReasonFor) or the transport's error text.
[[nodiscard]] std::expected<std::string, std::string> Exchange(Connection& connection);

// The reason text of a reply line that is not the expected one: the readable name of one of
// beanstalkd's error replies ("NOT_FOUND" -> "not found", "TIMED_OUT" -> "timeout", ...), else
// "unknown response: " followed by the line.
std::string ReasonFor(std::string_view line);

}  // namespace queue::beanstalk
