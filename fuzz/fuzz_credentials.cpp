// Fuzzes the reading of the shared AWS credentials file and of the instance role's expiry
// times. The first byte picks the profile, the rest is the file. A key pair read is complete,
// trimmed and written in the file; a failure says which part is missing in a fixed text that
// quotes nothing of the file; an expiry time that reads writes back to the same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "queue/aws/credentials.h"

namespace {

// Ends the run with the line of the property that failed.
void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed\n", where.file_name(), where.line());
  std::abort();
}

bool trimmedLine(std::string_view s) {
  if (s.find('\n') != std::string_view::npos) return false;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

// "YYYY-MM-DDTHH:MM:SSZ".
std::string timestamp(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss time(t - day);
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string kProfiles[] = {"default", "prod", "a b", "[x]"};
  const std::string& profile = kProfiles[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string file = "/home/u/.aws/credentials";

  auto read = queue::aws::ParseSharedCredentials(text, profile, file);
  if (read) {
    check(!read->AccessKeyID.empty() && !read->SecretAccessKey.empty());
    for (const std::string* value :
         {&read->AccessKeyID, &read->SecretAccessKey, &read->SessionToken}) {
      check(trimmedLine(*value) && text.find(*value) != std::string_view::npos);
    }
  } else {
    const std::string& e = read.error();
    check(e == "SharedCredsLoad: failed to get profile\n\tcaused by: profile " + profile +
                   " not found in " + file ||
          e == "SharedCredsAccessKey: shared credentials " + profile + " in " + file +
                   " did not contain aws_access_key_id" ||
          e == "SharedCredsSecret: shared credentials " + profile + " in " + file +
                   " did not contain aws_secret_access_key");
  }

  // (Compared in seconds: a clock of nanoseconds cannot hold the far end of the format. A leap
  // second at the very end of year 9999 would write a five-digit year.)
  auto when = queue::aws::ParseTimestamp(text);
  if (when && std::chrono::floor<std::chrono::seconds>(*when) <
                  std::chrono::sys_days(std::chrono::year(9999) / 12 / 31)) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(*when);
    check(seconds == *when);
    std::string written = timestamp(seconds);
    auto again = queue::aws::ParseTimestamp(written);
    check(again && *again == *when);
  }
  return 0;
}
