// The beanstalkd exchange of one Get, apart from the socket so it can be tested and fuzzed.
#include "queue/beanstalk_protocol.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace queue::beanstalk {
namespace {

constexpr std::string_view kReserve = "reserve-with-timeout";
constexpr std::string_view kDelete = "delete";

// Reads lines and counted bodies from a connection through one buffer.
class Reader {
 public:
  explicit Reader(Connection& connection) : connection_(connection) {}

  // One reply line without its line end (CR LF, or a bare LF).
  std::expected<std::string, std::string> Line() {
    std::string line;
    while (true) {
      for (; pos_ < end_; ++pos_) {
        char c = buffer_[pos_];
        if (c == '\n') {
          ++pos_;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return line;
        }
        if (line.size() >= kMaxLineLength) {
          return std::unexpected(ReasonFor(line));
        }
        line.push_back(c);
      }
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
    }
  }

  // Exactly `count` bytes. The string grows as data arrives, so a count the server announces
  // but never sends costs no memory up front.
  std::expected<std::string, std::string> Bytes(std::uint64_t count) {
    std::string out;
    while (out.size() < count) {
      if (pos_ == end_) {
        if (auto filled = fill(); !filled) return std::unexpected(filled.error());
      }
      std::size_t take = std::min<std::uint64_t>(end_ - pos_, count - out.size());
      out.append(buffer_.data() + pos_, take);
      pos_ += take;
    }
    return out;
  }

 private:
  std::expected<void, std::string> fill() {
    auto got = connection_.Read(buffer_.data(), buffer_.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected("unexpected EOF");
    pos_ = 0;
    end_ = *got;
    return {};
  }

  Connection& connection_;
  std::array<char, 65536> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

std::string failure(std::string_view command, std::string_view reason) {
  std::string text(command);
  text += ": ";
  text += reason;
  return text;
}

// A decimal number of the protocol: digits only, no sign, within 64 bits.
bool parseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// "RESERVED <id> <bytes>" with single blanks.
bool parseReserved(std::string_view line, std::uint64_t& id, std::uint64_t& bytes) {
  constexpr std::string_view prefix = "RESERVED ";
  if (!line.starts_with(prefix)) return false;
  line.remove_prefix(prefix.size());
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  return parseNumber(line.substr(0, blank), id) && parseNumber(line.substr(blank + 1), bytes);
}

}  // namespace

std::string ReasonFor(std::string_view line) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kReasons{{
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
  }};
  for (const auto& [reply, reason] : kReasons) {
    if (line == reply) return std::string(reason);
  }
  return "unknown response: " + std::string(line);
}

std::expected<std::string, std::string> Exchange(Connection& connection) {
  Reader reader(connection);

  if (auto sent = connection.Write("reserve-with-timeout 5\r\n"); !sent) {
    return std::unexpected(failure(kReserve, sent.error()));
  }
  auto line = reader.Line();
  if (!line) return std::unexpected(failure(kReserve, line.error()));
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  if (!parseReserved(*line, id, size)) return std::unexpected(failure(kReserve, ReasonFor(*line)));
  if (size > UINT64_MAX - 2) return std::unexpected(failure(kReserve, ReasonFor(*line)));
  auto data = reader.Bytes(size + 2);
  if (!data) return std::unexpected(failure(kReserve, data.error()));
  if (!data->ends_with("\r\n")) {
    return std::unexpected(failure(kReserve, "job body not followed by CR LF"));
  }
  data->resize(size);

  // Job id 0 names no job: nothing to delete, nothing to hand on.
  if (id == 0) return std::string();

  if (auto sent = connection.Write("delete " + std::to_string(id) + "\r\n"); !sent) {
    return std::unexpected(failure(kDelete, sent.error()));
  }
  auto deleted = reader.Line();
  if (!deleted) return std::unexpected(failure(kDelete, deleted.error()));
  if (*deleted != "DELETED") return std::unexpected(failure(kDelete, ReasonFor(*deleted)));
  return std::move(*data);
}

}  // namespace queue::beanstalk
