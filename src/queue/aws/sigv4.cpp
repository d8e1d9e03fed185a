// AWS Signature Version 4 for requests signed in the Authorization header.
#include "queue/aws/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "queue/aws/digest.h"

namespace queue::aws {
namespace {

// Builds a Signature Version 4 signature in stages, each made from the text of the one before.
// SignV4 fixes the timestamp, merges the request's headers with those it adds, and reduces
// headers, query and path to one canonical text. It hashes that text into the string to sign and
// runs a chain of HMACs whose last link is the signature. The helpers are pure functions, so calls
// share no state. The request must then go out with the same headers and body that were signed,
// plus the headers returned in the result.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values are signed trimmed, with runs of blanks inside reduced to one.
std::string canonicalValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written when a later character follows, so trailing
      // blanks vanish; leading ones are never remembered because out is still empty. " a \t b "
      // becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view text, bool keepSlash) {
  std::string out;
  out.reserve(text.size());
  // Bytes are taken as unsigned because isalnum is undefined for negative values. Multi-byte
  // characters are encoded byte by byte: a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  auto day = floor<days>(seconds);
  year_month_day date(day);
  hh_mm_ss time(seconds - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::expected<Signed, std::string> SignV4(const SignableRequest& request, const Credentials& credentials,
              std::string_view region, std::string_view service,
              std::chrono::system_clock::time_point when) {
  Signed out;
  const std::string amzDate = AmzDate(when);
  // Cut from the timestamp instead of being computed again, so the day in the scope cannot differ
  // from X-Amz-Date around midnight.
  const std::string date = amzDate.substr(0, 8);
  out.headers.emplace_back("X-Amz-Date", amzDate);
  if (!credentials.SessionToken.empty()) {
    out.headers.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  }

  // Headers: lower-case names, sorted; a name given twice is signed once with its values joined.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const HeaderList* list :
       std::initializer_list<const HeaderList*>{&request.headers, &out.headers}) {
    for (const auto& [name, value] : *list)
      headers.emplace_back(lower(name), canonicalValue(value));
  }
  // The sort must be stable: values of a repeated name are joined in the order given, the
  // request's own first.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonicalHeaders;
  std::string signedHeaders;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // With "x-a:1\n" already written, a second x-a of 2 gives "x-a:1,2\n", and the name is not
      // listed again in signedHeaders.
      canonicalHeaders.pop_back();  // the line end of the same name
      canonicalHeaders += "," + headers[i].second + "\n";
      continue;
    }
    canonicalHeaders += headers[i].first + ":" + headers[i].second + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += headers[i].first;
  }

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query)
    query.emplace_back(UriEncode(name), UriEncode(value));
  // Sorted after encoding, by name and then by value, since the order has to be that of the
  // encoded text.
  std::sort(query.begin(), query.end());
  std::string canonicalQuery;
  for (const auto& [name, value] : query) {
    if (!canonicalQuery.empty()) canonicalQuery += '&';
    canonicalQuery += name + "=" + value;
  }

  const std::string path = request.path.empty() ? "/" : request.path;
  auto bodyHash = Sha256(request.body);
  if (!bodyHash) return std::unexpected(bodyHash.error());
  // The path is encoded here even if it already holds escapes, so "%20" is signed as "%2520".
  // canonicalHeaders ends in its own line end, so the next "\n" leaves the blank line the format
  // requires.
  out.canonicalRequest = request.method + "\n" + UriEncode(path, true) + "\n" + canonicalQuery +
                         "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + Hex(*bodyHash);

  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  auto requestHash = Sha256(out.canonicalRequest);
  if (!requestHash) return std::unexpected(requestHash.error());
  out.stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + Hex(*requestHash);

  // The signing key: the secret, then the date, region, service and terminator, each the key
  // of the next HMAC.
  std::expected<std::string, std::string> key = "AWS4" + credentials.SecretAccessKey;
  // The last part is the string to sign, so after the loop key holds the raw signature, not a
  // signing key.
  for (std::string_view part : {std::string_view(date), region, service,
                                std::string_view("aws4_request"), std::string_view(out.stringToSign)}) {
    key = HmacSha256(*key, part);
    if (!key) return std::unexpected(key.error());
  }
  out.signature = Hex(*key);
  out.authorization =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  credentials.AccessKeyID, scope, signedHeaders, out.signature);
  // Added after the headers were merged, so Authorization is not itself among the signed headers.
  out.headers.emplace_back("Authorization", out.authorization);
  return out;
}

}  // namespace queue::aws
