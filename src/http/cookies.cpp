// Reading request cookies by exact (case-sensitive) name.
#include "http/cookies.h"

#include <Poco/String.h>

namespace http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Strips one pair of surrounding quotes; false when a byte is not allowed in a cookie value.
bool parseValue(std::string_view raw, std::string& out) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  out.assign(raw);
  return true;
}

}  // namespace

std::optional<std::string> Cookie(const Poco::Net::HTTPRequest& request, std::string_view name) {
  // The header collection folds the case of header names; it is the cookie names that must
  // match exactly, so walk every Cookie line ourselves.
  for (auto it = request.find("Cookie"); it != request.end(); ++it) {
    if (Poco::icompare(it->first, "Cookie") != 0) break;
    std::string_view line = it->second;
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      std::string_view key = part;
      std::string_view raw;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        key = part.substr(0, eq);
        raw = part.substr(eq + 1);
      }
      if (!validName(key) || key != name) continue;
      std::string value;
      if (!parseValue(raw, value)) continue;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace http
