// A small Amazon SQS client: ReceiveMessage and DeleteMessage over the query protocol (API
// version 2012-11-05), signed with Signature Version 4, with retries and the body checksum.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/aws/credentials.h"
#include "sys/http_client.h"

namespace queue::aws {

struct SqsMessage {
  std::string MessageId{};
  std::string ReceiptHandle{};
  std::string Body{};
  std::string MD5OfBody{};
};

// A failed call. Text() is "<code>: <message>", then for an answer of the service a line
// "\tstatus code: N, request id: X", then a line "caused by: <cause>" when there is a cause.
struct SqsError {
  std::string code{};
  std::string message{};
  long status = 0;  // 0 when no answer was received
  std::string requestId{};
  std::string cause{};

  std::string Text() const;
};

struct RetryPolicy {
  int maxRetries = 3;
  // Pause before retry n (0-based): base * 2^n plus up to half of that again at random.
  std::chrono::milliseconds base{100};
  std::chrono::milliseconds throttleBase{500};  // the same for throttling answers
};

struct SqsClientConfig {
  std::string region;
  Environment env = ProcessEnvironment();
  // Kept between clients so the instance role is not asked on every call; may be null.
  std::shared_ptr<InstanceRoleCredentials> instanceRole;
  std::function<void(std::chrono::milliseconds)> sleep;  // between retries; null: real sleep
  std::function<std::chrono::system_clock::time_point()> clock;  // null: the system clock
  RetryPolicy retry;
  // ReceiveMessage waits up to 20 seconds for a message, so its limit leaves room for that.
  std::chrono::milliseconds receiveTimeout{60000};
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::milliseconds connectTimeout{10000};
};

class SqsClient {
 public:
  explicit SqsClient(SqsClientConfig config);

  // ReceiveMessage with QueueUrl, MaxNumberOfMessages 1, VisibilityTimeout 1, WaitTimeSeconds 20,
  // no attribute names. Fails with "InvalidChecksum" when a body does not match its MD5.
  [[nodiscard]] std::expected<std::vector<SqsMessage>, SqsError> ReceiveMessage(
      const std::string& queueUrl);

  [[nodiscard]] std::expected<void, SqsError> DeleteMessage(const std::string& queueUrl,
                                                            const std::string& receiptHandle);

 private:
  using Params = std::vector<std::pair<std::string, std::string>>;
  [[nodiscard]] std::expected<std::string, SqsError> call(Params params,
                                                          std::chrono::milliseconds timeout);
  // Removes the secret key and session token from a text that leaves the client.
  SqsError redacted(SqsError error) const;

  SqsClientConfig config_;
  std::optional<Credentials> credentials_;
  std::unique_ptr<sys::HttpClient> http_;
};

// The endpoint requests go to: AWS_ENDPOINT_URL_SQS, else AWS_ENDPOINT_URL, else the regional
// endpoint of `region`. Fails with "MissingRegion" when the region is empty.
[[nodiscard]] std::expected<std::string, SqsError> ResolveEndpoint(const std::string& region,
                                                                   const Environment& env);

// "https://sqs.<region>.<domain>/", the domain being that of the region's partition
// (amazonaws.com, amazonaws.com.cn for China, ...). Fails for a name that is no region name.
[[nodiscard]] std::expected<std::string, SqsError> RegionalEndpoint(const std::string& region);

// The messages of a ReceiveMessageResponse document.
[[nodiscard]] std::expected<std::vector<SqsMessage>, SqsError> ParseReceiveResponse(
    std::string_view xml);

// The error of a failed answer: code and message of an ErrorResponse document, or a general
// one naming the status when the body is no such document.
SqsError ParseErrorResponse(long status, std::string_view body);

// Query-protocol form body: name=value pairs, percent-encoded, joined by "&".
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace queue::aws
