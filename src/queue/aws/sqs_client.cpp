// A small Amazon SQS client: ReceiveMessage and DeleteMessage over the query protocol (API
// version 2012-11-05), signed with Signature Version 4, with retries and the body checksum.
#include "queue/aws/sqs_client.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <pugixml.hpp>
#include <random>
#include <thread>

#include "queue/aws/digest.h"
#include "queue/aws/sigv4.h"

namespace queue::aws {
namespace {

// Sends form-encoded, signed POSTs to an SQS endpoint and turns the XML answers into messages or
// an SqsError. ReceiveMessage and DeleteMessage both hand their parameters to call, which works
// out the endpoint, finds credentials, then signs, sends and retries until it has a 200 body or
// gives up. ReceiveMessage goes on to parse that body and compare each message with its MD5.
// Credentials and the HTTP client are created by the first call that needs them and kept for later
// ones. Errors that may carry text from the service pass through redacted before they are
// returned.
constexpr std::string_view kApiVersion = "2012-11-05";
constexpr std::string_view kService = "sqs";

// Error codes by which a service asks the caller to slow down.
bool isThrottle(std::string_view code) {
  // Codes are matched exactly, letter case included. A match makes call retry even a 4xx answer
  // and use the throttling delay.
  static constexpr std::array<std::string_view, 15> kCodes{
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "AWS.SimpleQueueService.RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
  };
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// The text of an element: all its character data and CDATA sections, in order.
std::string textOf(pugi::xml_node node) {
  // One value can be split over several nodes: "a<![CDATA[b]]>c" has three and yields "abc". A
  // null node has no children and yields "", which is how missing elements end up as empty fields.
  std::string out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// Whitespace-only text must survive (a message body of one blank is a body).
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// An element's name without its namespace prefix.
std::string_view localName(pugi::xml_node node) {
  std::string_view full = node.name();
  auto colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// Looks at direct children only and returns the first match. When there is none it returns a null
// node, whose children are empty too, so callers can chain lookups without testing each step.
pugi::xml_node childNamed(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && localName(child) == name) return child;
  }
  return {};
}

std::string hostHeader(const Poco::URI& uri) {
  std::string host = uri.getHost();
  // The URI gives an IPv6 host without its brackets, and they are needed to tell the address from
  // the port: "::1" with port 9324 becomes "[::1]:9324".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (uri.getSpecifiedPort() != 0) host += ":" + std::to_string(uri.getSpecifiedPort());
  return host;
}

std::string replaceAll(std::string text, std::string_view secret) {
  // find matches an empty string everywhere, so the loop would never end. SessionToken is empty
  // for long-term keys, so this case is common.
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "****");
    // Continuing after the mask keeps the inserted asterisks from being matched again.
    pos += 4;
  }
  return text;
}

}  // namespace

std::string SqsError::Text() const {
  std::string text = code + ": " + message;
  // A status of 0 stands for an error with no HTTP answer behind it, so there is no status or
  // request id to print.
  if (status != 0) text += fmt::format("\n\tstatus code: {}, request id: {}", status, requestId);
  if (!cause.empty()) text += "\ncaused by: " + cause;
  return text;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string body;
  for (const auto& [name, value] : params) {
    if (!body.empty()) body += '&';
    // Encoding both sides keeps "&", "=" and "+" inside a value from being read as form syntax; a
    // blank is sent as "%20", not "+".
    body += UriEncode(name) + "=" + UriEncode(value);
  }
  return body;
}

std::expected<std::string, SqsError> RegionalEndpoint(const std::string& region) {
  // The region becomes part of the host name, so a dot, slash or colon in it could point the
  // request at another host. all_of is true for an empty string, hence the separate test.
  bool valid = !region.empty() && std::all_of(region.begin(), region.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-';
  });
  if (!valid) {
    return std::unexpected(SqsError{.code = "InvalidRegion",
                                    .message = "region \"" + region + "\" is not a region name"});
  }
  // The partitions whose domain is not amazonaws.com.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDomains{{
      {"cn-", "amazonaws.com.cn"},
      {"us-isob-", "sc2s.sgov.gov"},
      {"us-isof-", "csp.hci.ic.gov"},
      {"us-iso-", "c2s.ic.gov"},
      {"eu-isoe-", "cloud.adc-e.uk"},
  }};
  std::string_view domain = "amazonaws.com";
  // The dash closing each prefix keeps them apart: "us-isob-east-1" does not start with "us-iso-",
  // so the order of the table does not matter.
  for (const auto& [prefix, partitionDomain] : kDomains) {
    if (region.starts_with(prefix)) {
      domain = partitionDomain;
      break;
    }
  }
  return fmt::format("https://sqs.{}.{}/", region, domain);
}

std::expected<std::string, SqsError> ResolveEndpoint(const std::string& region,
                                                     const Environment& env) {
  // Tested before the overrides because the region is also part of the signature's scope, so it is
  // needed even with a custom endpoint.
  if (region.empty()) {
    return std::unexpected(
        SqsError{.code = "MissingRegion", .message = "could not find region configuration"});
  }
  // The SQS-specific variable wins over the general one, and an empty value counts as unset. An
  // override is returned as it stands; call checks its form.
  std::string endpoint = Lookup(env, "AWS_ENDPOINT_URL_SQS");
  if (endpoint.empty()) endpoint = Lookup(env, "AWS_ENDPOINT_URL");
  if (!endpoint.empty()) return endpoint;
  return RegionalEndpoint(region);
}

std::expected<std::vector<SqsMessage>, SqsError> ParseReceiveResponse(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kParseOptions);
  pugi::xml_node root = childNamed(doc, "ReceiveMessageResponse");
  // Both tests are needed: a document can be well formed with another root, and a failed parse may
  // still leave a partial tree. The error's status is fixed at 200 because call hands over a body
  // only for that status.
  if (!parsed || !root) {
    return std::unexpected(SqsError{
        .code = "SerializationError",
        .message = "failed decoding Query response",
        .status = 200,
        .cause = parsed ? std::string("no ReceiveMessageResponse element") : parsed.description()});
  }
  std::vector<SqsMessage> messages;
  // An answer with no Message elements gives an empty vector, not an error: that is a poll that
  // ended with nothing to deliver.
  for (pugi::xml_node message : childNamed(root, "ReceiveMessageResult").children()) {
    if (message.type() != pugi::node_element || localName(message) != "Message") continue;
    messages.push_back(SqsMessage{
        .MessageId = textOf(childNamed(message, "MessageId")),
        .ReceiptHandle = textOf(childNamed(message, "ReceiptHandle")),
        .Body = textOf(childNamed(message, "Body")),
        .MD5OfBody = textOf(childNamed(message, "MD5OfBody")),
    });
  }
  return messages;
}

SqsError ParseErrorResponse(long status, std::string_view body) {
  pugi::xml_document doc;
  SqsError error{.status = status};
  if (doc.load_buffer(body.data(), body.size(), pugi::parse_default)) {
    pugi::xml_node root = childNamed(doc, "ErrorResponse");
    pugi::xml_node detail = childNamed(root, "Error");
    // Some answers carry the error element as the document itself.
    if (!detail && childNamed(doc, "Error")) detail = childNamed(doc, "Error");
    error.code = textOf(childNamed(detail, "Code"));
    error.message = textOf(childNamed(detail, "Message"));
    error.requestId = textOf(childNamed(root, "RequestId"));
    // Falls back to a RequestId inside whatever the root element is, for answers not wrapped in
    // ErrorResponse.
    if (error.requestId.empty())
      error.requestId = textOf(childNamed(doc.first_child(), "RequestId"));
  }
  // Reached for an empty body, one that is not XML, or XML without a Code. A 429 gets a code that
  // isThrottle knows; a 503 becomes "UnknownError" with the status in its message.
  if (error.code.empty()) {
    error.code = status == 429 ? "Throttling" : "UnknownError";
    error.message = fmt::format("HTTP status {} without an error document", status);
  }
  return error;
}

SqsClient::SqsClient(SqsClientConfig config) : config_(std::move(config)) {
  // Only what the caller left empty is filled in. Clients given the same instanceRole share its
  // cached credentials.
  if (!config_.sleep) {
    config_.sleep = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
  }
  if (!config_.clock) config_.clock = [] { return std::chrono::system_clock::now(); };
  if (!config_.instanceRole) config_.instanceRole = std::make_shared<InstanceRoleCredentials>();
}

// Masks the secret key and session token in every text field; the access key id stays readable.
// Before credentials are found there is nothing to mask.
SqsError SqsClient::redacted(SqsError error) const {
  if (!credentials_) return error;
  for (std::string* text : {&error.code, &error.message, &error.requestId, &error.cause}) {
    *text =
        replaceAll(replaceAll(*text, credentials_->SecretAccessKey), credentials_->SessionToken);
  }
  return error;
}

std::expected<std::string, SqsError> SqsClient::call(Params params,
                                                     std::chrono::milliseconds timeout) {
  // Worked out again on each call, so a changed override in the environment applies from the next
  // call on.
  auto endpoint = ResolveEndpoint(config_.region, config_.env);
  if (!endpoint) return std::unexpected(endpoint.error());
  Poco::URI uri;
  try {
    uri = Poco::URI(*endpoint);
  } catch (const Poco::Exception& e) {
    return std::unexpected(SqsError{.code = "InvalidEndpointURL",
                                    .message = "invalid endpoint " + *endpoint,
                                    .cause = e.displayText()});
  }
  // Text that parses can still be unusable, such as another scheme or a missing host. The request
  // URL is rebuilt from scheme, host, port and path alone, so user information is refused instead
  // of being dropped silently.
  if ((uri.getScheme() != "http" && uri.getScheme() != "https") || uri.getHost().empty() ||
      !uri.getUserInfo().empty()) {
    return std::unexpected(
        SqsError{.code = "InvalidEndpointURL", .message = "invalid endpoint " + *endpoint});
  }

  // Only a successful lookup is stored, so after a failure the next call goes through the chain
  // again.
  if (!credentials_) {
    auto found = ResolveCredentials(config_.env, *config_.instanceRole, config_.clock());
    if (!found) {
      auto newline = found.error().find('\n');
      auto colon = found.error().find(": ");
      SqsError error{.code = "NoCredentialProviders", .message = found.error()};
      // The chain's error already begins with its code, so it is split at the first ": " to keep
      // Text from printing the code twice. The colon must be on the first line, as later lines
      // hold each source's reason; with no line break newline is npos and the test still holds.
      if (colon != std::string::npos && colon < newline) {
        error.code = found.error().substr(0, colon);
        error.message = found.error().substr(colon + 2);
      }
      return std::unexpected(error);
    }
    credentials_ = *found;
  }
  if (!http_) http_ = std::make_unique<sys::HttpClient>();

  params.emplace_back("Version", std::string(kApiVersion));
  const std::string body = FormBody(params);
  // The endpoint's path as sent (percent-encoded); "/" for none.
  const std::string path = UriEncode(uri.getPath().empty() ? "/" : uri.getPath(), true);

  std::mt19937 random(std::random_device{}());
  for (int attempt = 0;; ++attempt) {
    SignableRequest signable{
        .method = "POST",
        .path = path,
        .query = {},
        .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                    {"Host", hostHeader(uri)}},
        .body = body,
    };
    // Signed inside the loop so that every attempt carries a fresh time; the service rejects
    // signatures that are too old, and waits and long polls add up.
    auto sig = SignV4(signable, *credentials_, config_.region, kService, config_.clock());
    if (!sig) {
      return std::unexpected(
          SqsError{.code = "SigningError", .message = "cannot sign request", .cause = sig.error()});
    }
    // The URL is built from the same host text and path that were signed, so what is sent matches
    // the signature.
    sys::HttpRequest request{.method = "POST",
                             .url = uri.getScheme() + "://" + hostHeader(uri) + path,
                             .headers = signable.headers,
                             .body = body,
                             .timeout = timeout,
                             .connectTimeout = config_.connectTimeout};
    request.headers.insert(request.headers.end(), sig->headers.begin(), sig->headers.end());

    auto response = http_->Send(request);
    SqsError error;
    bool retry = false;
    bool throttled = false;
    if (!response) {
      error = SqsError{
          .code = "RequestError",
          .message = "send request failed",
          .cause = "Post \"" + request.url + "\": " + response.error().MessageWithDetail()};
      retry = response.error().retryable;
    } else if (response->status == 200) {
      return std::move(response->body);
    } else {
      error = ParseErrorResponse(response->status, response->body);
      // Throttling is known by status or by code, since SQS can report it with a 400. Other 4xx
      // answers and 501 are final because repeating the same request would not change them.
      throttled = response->status == 429 || isThrottle(error.code);
      retry = throttled || (response->status >= 500 && response->status != 501);
    }
    // maxRetries counts the sends after the first: 3 allows up to four. The error returned is that
    // of the last attempt.
    if (!retry || attempt >= config_.retry.maxRetries) return std::unexpected(redacted(error));
    // The delay doubles with each attempt and gets up to half as much again at random, so that
    // clients do not retry in step. A base of 100 ms at attempt 2 gives 400 ms plus 0 to 200 ms.
    auto base = (throttled ? config_.retry.throttleBase : config_.retry.base) * (1 << attempt);
    std::uniform_int_distribution<long> jitter(0, base.count() / 2);
    config_.sleep(base + std::chrono::milliseconds(jitter(random)));
  }
}

std::expected<std::vector<SqsMessage>, SqsError> SqsClient::ReceiveMessage(
    const std::string& queueUrl) {
  // The service may hold this request for 20 seconds when the queue is empty, so receiveTimeout
  // has to be longer or quiet polls end as errors. A received message is hidden from other
  // receivers for one second and can be delivered again unless it is deleted by then.
  auto body = call({{"Action", "ReceiveMessage"},
                    {"MaxNumberOfMessages", "1"},
                    {"QueueUrl", queueUrl},
                    {"VisibilityTimeout", "1"},
                    {"WaitTimeSeconds", "20"}},
                   config_.receiveTimeout);
  if (!body) return std::unexpected(body.error());
  auto messages = ParseReceiveResponse(*body);
  if (!messages) return std::unexpected(redacted(messages.error()));
  std::vector<std::string> invalid;
  for (const auto& m : *messages) {
    // Lowered to match the output of Hex. A missing MD5OfBody is "" here and never equals a
    // digest, so such a message counts as invalid.
    std::string expected = m.MD5OfBody;
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto md5 = Md5(m.Body);
    if (!md5) {
      return std::unexpected(SqsError{
          .code = "ChecksumError", .message = "cannot check message bodies", .cause = md5.error()});
    }
    if (Hex(*md5) != expected) invalid.push_back(m.MessageId);
  }
  // One bad message fails the whole result, and no message is returned. Nothing has been deleted,
  // so the queue can deliver them again.
  if (!invalid.empty()) {
    return std::unexpected(
        SqsError{.code = "InvalidChecksum",
                 .message = fmt::format("invalid messages: {}", fmt::join(invalid, ", "))});
  }
  return messages;
}

std::expected<void, SqsError> SqsClient::DeleteMessage(const std::string& queueUrl,
                                                       const std::string& receiptHandle) {
  // Deletion goes by the receipt handle of a receive, not by the message id. The answer's body is
  // not parsed: a 200 from call is taken as success.
  auto body =
      call({{"Action", "DeleteMessage"}, {"QueueUrl", queueUrl}, {"ReceiptHandle", receiptHandle}},
           config_.requestTimeout);
  if (!body) return std::unexpected(body.error());
  return {};
}

}  // namespace queue::aws
