// Where the SQS client finds its AWS credentials: the environment, the shared credentials file,
// then the EC2 instance role through the instance metadata service.
#include "queue/aws/credentials.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sys/file.h"
#include "sys/http_client.h"

namespace queue::aws {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string firstSet(const Environment& env, const char* name, const char* fallback) {
  std::string value = Lookup(env, name);
  return value.empty() ? Lookup(env, fallback) : value;
}

// Every line of `text` indented by a tab, as one cause under a summary line.
std::string indented(std::string_view text) {
  std::string out = "\t";
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.push_back('\t');
  }
  return out;
}

constexpr std::string_view kDefaultMetadataEndpoint = "http://169.254.169.254";

}  // namespace

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string Lookup(const Environment& env, const std::string& name) {
  return env(name).value_or("");
}

std::expected<Credentials, std::string> FromEnvironment(const Environment& env) {
  Credentials c;
  c.AccessKeyID = firstSet(env, "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
  c.SecretAccessKey = firstSet(env, "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
  c.SessionToken = Lookup(env, "AWS_SESSION_TOKEN");
  if (c.AccessKeyID.empty()) {
    return std::unexpected(
        "EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment");
  }
  if (c.SecretAccessKey.empty()) {
    return std::unexpected(
        "EnvSecretNotFound: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment");
  }
  return c;
}

std::expected<Credentials, std::string> ParseSharedCredentials(std::string_view text,
                                                               const std::string& profile,
                                                               const std::string& file) {
  bool found = false;
  bool inProfile = false;
  Credentials c;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      inProfile = close != std::string_view::npos && trim(line.substr(1, close - 1)) == profile;
      found = found || inProfile;
      continue;
    }
    if (!inProfile) continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    std::string value(trim(line.substr(equals + 1)));
    if (equalsFolded(key, "aws_access_key_id")) {
      c.AccessKeyID = value;
    } else if (equalsFolded(key, "aws_secret_access_key")) {
      c.SecretAccessKey = value;
    } else if (equalsFolded(key, "aws_session_token")) {
      c.SessionToken = value;
    }
  }
  if (!found) {
    return std::unexpected("SharedCredsLoad: failed to get profile\n\tcaused by: profile " +
                           profile + " not found in " + file);
  }
  if (c.AccessKeyID.empty()) {
    return std::unexpected("SharedCredsAccessKey: shared credentials " + profile + " in " + file +
                           " did not contain aws_access_key_id");
  }
  if (c.SecretAccessKey.empty()) {
    return std::unexpected("SharedCredsSecret: shared credentials " + profile + " in " + file +
                           " did not contain aws_secret_access_key");
  }
  return c;
}

std::expected<Credentials, std::string> FromSharedFile(const Environment& env) {
  std::filesystem::path file = Lookup(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty()) {
    std::string home = firstSet(env, "HOME", "USERPROFILE");
    if (home.empty()) {
      return std::unexpected(
          "SharedCredsLoad: failed to load shared credentials file\n\tcaused by: user home "
          "directory not found");
    }
    file = std::filesystem::path(home) / ".aws" / "credentials";
  }
  auto text = sys::ReadWholeFile(file);
  if (!text) {
    return std::unexpected(
        "SharedCredsLoad: failed to load shared credentials file\n\tcaused by: " + text.error());
  }
  std::string profile = Lookup(env, "AWS_PROFILE");
  if (profile.empty()) profile = "default";
  return ParseSharedCredentials(*text, profile, file.string());
}

std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, optional fraction, Z
  auto number = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!number(0, 4, y) || text.size() < 20 || text[4] != '-' || !number(5, 2, mo) ||
      text[7] != '-' || !number(8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !number(11, 2, h) || text[13] != ':' || !number(14, 2, mi) || text[16] != ':' ||
      !number(17, 2, s)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (text[pos] == '.') {
    ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  if (pos + 1 != text.size() || (text[pos] != 'Z' && text[pos] != 'z')) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const sys_seconds when = sys_days(date) + hours(h) + minutes(mi) + seconds(s);
  // The clock may count in units too fine to reach every year of the format (nanoseconds reach
  // 1677 to 2262): a time it cannot hold is refused, not wrapped around.
  if (when < time_point_cast<seconds>(system_clock::time_point::min()) ||
      when > time_point_cast<seconds>(system_clock::time_point::max())) {
    return std::nullopt;
  }
  return time_point_cast<system_clock::duration>(when);
}

std::expected<Credentials, std::string> InstanceRoleCredentials::Get(
    const Environment& env, std::chrono::system_clock::time_point now) {
  std::string disabled = Lookup(env, "AWS_EC2_METADATA_DISABLED");
  if (equalsFolded(disabled, "true")) {
    return std::unexpected(
        "EC2RoleRequestError: instance metadata is disabled by AWS_EC2_METADATA_DISABLED");
  }
  std::string endpoint = Lookup(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = kDefaultMetadataEndpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();

  std::lock_guard lock(mutex_);
  if (cached_ && now < expires_ - std::chrono::minutes(5)) return *cached_;
  auto fetched = fetch(endpoint);
  if (!fetched) return std::unexpected(fetched.error());
  cached_ = fetched->first;
  expires_ = fetched->second;
  return *cached_;
}

std::expected<std::pair<Credentials, std::chrono::system_clock::time_point>, std::string>
InstanceRoleCredentials::fetch(const std::string& endpoint) {
  sys::HttpClient http;
  auto request = [&](std::string method, std::string path, HeaderList headers) {
    sys::HttpRequest r;
    r.method = std::move(method);
    r.url = endpoint + path;
    r.headers = std::move(headers);
    r.timeout = timeout_;
    r.connectTimeout = timeout_;
    r.direct = true;
    return http.Send(r);
  };
  auto failed = [](const std::string& cause) {
    return std::unexpected("EC2RoleRequestError: no EC2 instance role found\n\tcaused by: " +
                           cause);
  };

  // The session token of the metadata service (its second version). A service that does not
  // know tokens answers other than 200 or 403 and is asked without one.
  std::string token;
  auto tokenReply =
      request("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  if (!tokenReply) return failed("metadata token: " + tokenReply.error().MessageWithDetail());
  if (tokenReply->status == 403) return failed("metadata token: access forbidden (403)");
  if (tokenReply->status == 200) token = std::string(trim(tokenReply->body));
  HeaderList tokenHeader;
  if (!token.empty()) tokenHeader.emplace_back("X-aws-ec2-metadata-token", token);

  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = request("GET", base, tokenHeader);
  if (!roles) return failed("role list: " + roles.error().MessageWithDetail());
  if (roles->status != 200) return failed("role list: status " + std::to_string(roles->status));
  std::string_view list = roles->body;
  std::string role(trim(list.substr(0, list.find('\n'))));
  if (role.empty()) return failed("role list: empty");

  auto document = request("GET", base + UriEncode(role), tokenHeader);
  if (!document)
    return failed("credentials of role " + role + ": " + document.error().MessageWithDetail());
  if (document->status != 200) {
    return failed("credentials of role " + role + ": status " + std::to_string(document->status));
  }
  // The document holds the secret: nothing of it goes into an error text.
  auto json = nlohmann::json::parse(document->body, nullptr, false);
  auto text = [&](const char* key) -> std::string {
    if (!json.is_object() || !json.contains(key) || !json[key].is_string()) return "";
    return json[key].get<std::string>();
  };
  if (json.is_discarded() || !json.is_object()) {
    return failed("credentials of role " + role + ": not a JSON object");
  }
  if (std::string code = text("Code"); code != "Success") {
    return failed("credentials of role " + role + ": code " + code);
  }
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token")};
  auto expires = ParseTimestamp(text("Expiration"));
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty() || !expires) {
    return failed("credentials of role " + role + ": incomplete document");
  }
  return std::pair{c, *expires};
}

std::expected<Credentials, std::string> ResolveCredentials(
    const Environment& env, InstanceRoleCredentials& instanceRole,
    std::chrono::system_clock::time_point now) {
  auto fromEnv = FromEnvironment(env);
  if (fromEnv) return fromEnv;
  auto fromFile = FromSharedFile(env);
  if (fromFile) return fromFile;
  auto fromRole = instanceRole.Get(env, now);
  if (fromRole) return fromRole;
  return std::unexpected("NoCredentialProviders: no valid providers in chain\n" +
                         indented(fromEnv.error()) + "\n" + indented(fromFile.error()) + "\n" +
                         indented(fromRole.error()));
}

}  // namespace queue::aws
