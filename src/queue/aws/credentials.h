// Where the SQS client finds its AWS credentials: the environment, the shared credentials file,
// then the EC2 instance role through the instance metadata service.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "queue/aws/sigv4.h"

namespace queue::aws {

// Reads one environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment.
Environment ProcessEnvironment();

// A variable's value, or "" when it is unset.
std::string Lookup(const Environment& env, const std::string& name);

// AWS_ACCESS_KEY_ID (else AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (else AWS_SECRET_KEY) and the
// optional AWS_SESSION_TOKEN. Empty values count as unset.
[[nodiscard]] std::expected<Credentials, std::string> FromEnvironment(const Environment& env);

// The shared credentials file: AWS_SHARED_CREDENTIALS_FILE, else HOME (else USERPROFILE)
// joined with ".aws/credentials"; profile AWS_PROFILE, else "default"; keys aws_access_key_id,
// aws_secret_access_key and the optional aws_session_token. Error texts never quote the file.
[[nodiscard]] std::expected<Credentials, std::string> FromSharedFile(const Environment& env);

// The same reading of a file's text, for the profile named; `file` names it in error texts.
[[nodiscard]] std::expected<Credentials, std::string> ParseSharedCredentials(
    std::string_view text, const std::string& profile, const std::string& file);

// The EC2 instance role's temporary credentials, fetched from the instance metadata service
// (AWS_EC2_METADATA_SERVICE_ENDPOINT, else http://169.254.169.254; skipped when
// AWS_EC2_METADATA_DISABLED is "true" in any letter case) with a session token, and kept until
// five minutes before they expire. Safe for concurrent use.
class InstanceRoleCredentials {
 public:
  // Each request to the metadata service must finish within `timeout`.
  explicit InstanceRoleCredentials(std::chrono::milliseconds timeout = std::chrono::seconds(1))
      : timeout_(timeout) {}

  [[nodiscard]] std::expected<Credentials, std::string> Get(
      const Environment& env, std::chrono::system_clock::time_point now);

 private:
  [[nodiscard]] std::expected<std::pair<Credentials, std::chrono::system_clock::time_point>,
                              std::string>
  fetch(const std::string& endpoint);

  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::optional<Credentials> cached_;
  std::chrono::system_clock::time_point expires_{};
};

// The chain in its order; the first source with a complete key pair wins. When none has one,
// the error is "NoCredentialProviders: no valid providers in chain" followed by each source's
// reason on a line of its own.
[[nodiscard]] std::expected<Credentials, std::string> ResolveCredentials(
    const Environment& env, InstanceRoleCredentials& instanceRole,
    std::chrono::system_clock::time_point now);

// Parses "2006-01-02T15:04:05Z" (fractions of a second allowed and dropped). A time the system
// clock cannot represent is refused.
std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

}  // namespace queue::aws
