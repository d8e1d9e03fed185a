// Reading a ~HS reply and the raw TCP device of a spooler's device URI.
#include "printerstatus/status.h"

#include <charconv>

namespace printerstatus {
namespace {

constexpr char kSTX = '\x02';
constexpr char kETX = '\x03';

// The framed strings of a reply, without their STX and ETX, at most `wanted` of them.
std::vector<std::string_view> frames(std::string_view reply, size_t wanted) {
  // Each pass takes one string and cuts the reply just after its ETX, so bytes between two strings
  // are skipped. An STX with no ETX behind it ends the search: a half-received string is never
  // counted.
  std::vector<std::string_view> out;
  while (out.size() < wanted) {
    size_t start = reply.find(kSTX);
    if (start == std::string_view::npos) break;
    size_t end = reply.find(kETX, start + 1);
    if (end == std::string_view::npos) break;
    std::string_view frame = reply.substr(start + 1, end - start - 1);
    // A printer that restarted mid-reply may send a new STX before the ETX: the last STX counts.
    if (size_t again = frame.rfind(kSTX); again != std::string_view::npos)
      frame.remove_prefix(again + 1);
    out.push_back(frame);
    reply.remove_prefix(end + 1);
  }
  return out;
}

// Splits at every comma and trims blanks, keeping empty fields so that positions stay true: "030,
// 0,,1" gives "030", "0", "" and "1". An empty frame still gives one empty field.
std::vector<std::string_view> fields(std::string_view frame) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = frame.find(',');
    std::string_view field = frame.substr(0, comma);
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t'))
      field.remove_prefix(1);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    out.push_back(field);
    if (comma == std::string_view::npos) break;
    frame.remove_prefix(comma + 1);
  }
  return out;
}

// The whole field must be a number that fits a long and is not negative: "0035" gives 35, while
// "", "12a" and "-1" fail. `out` may already be overwritten when this returns false, as with "-1".
bool number(std::string_view field, long& out) {
  if (field.empty()) return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size() && out >= 0;
}

bool flag(std::string_view field, bool& out) {
  long value = 0;
  if (!number(field, value)) return false;
  out = value != 0;
  return true;
}

}  // namespace

// Checks the framing only, so a reply that passes here can still be refused by ParseHostStatus.
bool IsCompleteReply(std::string_view reply) { return frames(reply, 3).size() == 3; }

std::optional<HostStatus> ParseHostStatus(std::string_view reply) {
  auto strings = frames(reply, 3);
  if (strings.size() < 3) return std::nullopt;
  auto first = fields(strings[0]);
  auto second = fields(strings[1]);
  // These minimums keep every index below in range; the highest used are first[11] and second[8].
  if (first.size() < 12 || second.size() < 11) return std::nullopt;
  HostStatus s;
  bool ok = flag(first[1], s.paper_out) && flag(first[2], s.paused) &&
            number(first[3], s.label_length) && number(first[4], s.formats_in_buffer) &&
            flag(first[5], s.buffer_full) && flag(first[9], s.corrupt_ram) &&
            flag(first[10], s.under_temperature) && flag(first[11], s.over_temperature) &&
            flag(second[2], s.head_open) && flag(second[3], s.ribbon_out) &&
            flag(second[7], s.label_waiting) && number(second[8], s.labels_remaining);
  if (!ok) return std::nullopt;
  return s;
}

std::optional<Device> SocketDevice(std::string_view uri) {
  constexpr std::string_view kScheme = "socket://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  // Cut before looking for '@', so one in the path is not taken for the end of a user name:
  // "h:9100/a@b" leaves "h:9100".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  Device device;
  std::string_view port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    // A closing bracket at position 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    device.host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets is refused: "fe80::1" splits into host "fe80" and port
    // ":1", which is no number, and "::1" leaves the host empty.
    size_t colon = rest.find(':');
    device.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (device.host.empty()) return std::nullopt;
  }
  for (char c : device.host) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == ':' || c == '_' || c == '%';
    if (!plain) return std::nullopt;
  }
  // A colon with nothing after it, as in "host:", keeps the default port.
  if (!port.empty()) {
    long value = 0;
    if (!number(port, value) || value < 1 || value > 65535) return std::nullopt;
    device.port = static_cast<uint16_t>(value);
  }
  return device;
}

std::string WithoutCredentials(std::string_view uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  size_t start = scheme + 3;
  size_t end = uri.find_first_of("/?#", start);
  std::string_view authority = uri.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start));
  out += uri.substr(start + at + 1);
  return out;
}

}  // namespace printerstatus
