// The SQS client and SQSJobs against a scripted HTTP server: the query parameters on the wire,
// endpoints, retries with growing pauses, error texts, the body checksum, and secrets kept out
// of the log.
#include "queue/aws/sqs_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "queue/aws/digest.h"
#include "queue/sqs.h"
#include "support/fake_http.h"
#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::FakeHttpServer;
using testsupport::HttpExchange;
using testsupport::HttpReply;

// Each test runs the real client code against an HTTP server in the same process and checks both
// ends: the value or error the caller gets and the requests the server recorded. FakeSqs supplies
// the replies and an environment whose endpoint override points at itself; configFor turns that
// environment into a client configuration and swaps real sleeping for a list of pauses. Replies
// are scripted before the first call and used up in order, so a script must follow the sequence of
// requests, retries included. The server, the pauses and the log capture must outlive the client
// call that uses them.
const std::string kQueueUrl = "https://sqs.eu-west-1.amazonaws.com/123456789012/labels";
const std::string kSecret = "SECRETwJalrXUtnFEMIK7MDENG";
const std::string kToken = "TOKENsessionFQoGZXIvYXdzEFsaDM";

std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  // The <= lets an empty last piece count: an empty body, or one ending in '&', yields an entry
  // with an empty name, which shows up in a whole-map comparison.
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(pos, end - pos);
    auto eq = pair.find('=');
    std::string name = pair.substr(0, eq), raw = pair.substr(eq + 1), value;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Two digits must follow the '%': in "%41" i is 0 and 0 + 2 < 3, so it decodes to 'A'. A '%'
      // nearer the end is copied literally.
      if (raw[i] == '%' && i + 2 < raw.size()) {
        value.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        value.push_back(raw[i]);
      }
    }
    fields[name] = value;
    pos = end + 1;
  }
  return fields;
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A ReceiveMessageResponse holding (receipt handle, body) messages with their checksums.
std::string receiveReply(const std::vector<std::pair<std::string, std::string>>& messages,
                         bool badChecksum = false) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<ReceiveMessageResponse "
      "xmlns=\"http://queue.amazonaws.com/doc/2012-11-05/\">\n  <ReceiveMessageResult>\n";
  for (const auto& [handle, body] : messages) {
    // The checksum covers the plain body, while the XML carries the escaped one, so a client must
    // unescape before it compares. With badChecksum the digest is that of the body plus "x": well
    // formed, but not matching.
    std::string md5 = queue::aws::Hex(queue::aws::Md5(badChecksum ? body + "x" : body).value());
    xml += "    <Message>\n      <MessageId>id-" + handle + "</MessageId>\n      <ReceiptHandle>" +
           handle + "</ReceiptHandle>\n      <MD5OfBody>" + md5 + "</MD5OfBody>\n      <Body>" +
           xmlEscaped(body) + "</Body>\n    </Message>\n";
  }
  return xml +
         "  </ReceiveMessageResult>\n  <ResponseMetadata><RequestId>r-1</RequestId>"
         "</ResponseMetadata>\n</ReceiveMessageResponse>\n";
}

std::string errorReply(const std::string& code, const std::string& message) {
  return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + message +
         "</Message><Detail/></Error><RequestId>req-42</RequestId></ErrorResponse>";
}

// A scripted SQS: answers from a list, then the fallback.
struct FakeSqs {
  std::mutex mutex;
  std::deque<HttpReply> script;
  // A successful receive without messages. A script shorter than the number of requests therefore
  // ends in success, which the retry cases rely on.
  HttpReply fallback{200, receiveReply({}), {}, {}};
  // Declared last on purpose: the handler uses mutex, script and fallback, so they must exist
  // before the server starts and remain until it is destroyed. Members are destroyed in reverse
  // order, which takes the server down first.
  FakeHttpServer server{[this](const HttpExchange&) {
    // The handler takes the lock because it changes the script; the reply is copied out before its
    // entry is popped.
    std::lock_guard lock(mutex);
    if (script.empty()) return fallback;
    HttpReply next = script.front();
    script.pop_front();
    return next;
  }};

  // The endpoint override sends the client here whatever the region, and the session token makes
  // the security token header part of the signature. Disabling the metadata service keeps
  // credential lookup off the network.
  std::map<std::string, std::string> env() const {
    return {{"AWS_ENDPOINT_URL_SQS", server.Url()},
            {"AWS_ACCESS_KEY_ID", "AKIDTEST"},
            {"AWS_SECRET_ACCESS_KEY", kSecret},
            {"AWS_SESSION_TOKEN", kToken},
            {"AWS_EC2_METADATA_DISABLED", "true"}};
  }
};

queue::aws::Environment envOf(std::map<std::string, std::string> vars) {
  // The map is captured by copy, so the function may outlive the argument. An unlisted name gives
  // nullopt without a look at the process environment, which keeps the results independent of the
  // machine running the tests.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Stands in for sleeping: each requested pause is noted and returns at once, so the retry tests
// need not wait. The function from Make holds a pointer to this object, which must stay in place
// while a client can still call it.
struct Pauses {
  std::vector<std::chrono::milliseconds> list;
  std::function<void(std::chrono::milliseconds)> Make() {
    return [this](std::chrono::milliseconds d) { list.push_back(d); };
  }
};

queue::aws::SqsClientConfig configFor(const std::map<std::string, std::string>& vars,
                                      Pauses& pauses, std::string region = "eu-west-1") {
  queue::aws::SqsClientConfig config;
  config.region = std::move(region);
  config.env = envOf(vars);
  config.sleep = pauses.Make();
  // Short limits so that a client left waiting fails within seconds; the slow-server case lowers
  // the receive limit further.
  config.receiveTimeout = std::chrono::milliseconds(2000);
  config.requestTimeout = std::chrono::milliseconds(2000);
  return config;
}

TEST(SqsClientTest, ReceiveAndDeleteSendTheQueryParametersSigned) {
  FakeSqs sqs;
  // The first reply serves the receive and the second the delete; the order of the calls below
  // must match.
  sqs.script.push_back({200, receiveReply({{"handle-1", "hello"}}), {}, {}});
  sqs.script.push_back({200, "<DeleteMessageResponse/>", {}, {}});
  Pauses pauses;
  queue::aws::SqsClient client(configFor(sqs.env(), pauses));
  auto messages = client.ReceiveMessage(kQueueUrl);
  ASSERT_TRUE(messages.has_value()) << messages.error().Text();
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].Body, "hello");
  EXPECT_EQ((*messages)[0].ReceiptHandle, "handle-1");
  ASSERT_TRUE(client.DeleteMessage(kQueueUrl, "handle-1").has_value());

  auto requests = sqs.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.uri, "/") << "the queue URL travels only as a parameter";
    EXPECT_EQ(r.headers["Host"], "127.0.0.1:" + std::to_string(sqs.server.Port()));
    EXPECT_EQ(r.headers["Content-Type"], "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(r.headers["X-Amz-Security-Token"], kToken);
    EXPECT_THAT(r.headers["Authorization"],
                ::testing::MatchesRegex("AWS4-HMAC-SHA256 Credential=AKIDTEST/[0-9]{8}/eu-west-1/"
                                        "sqs/aws4_request, SignedHeaders=content-type;host;"
                                        "x-amz-date;x-amz-security-token, Signature=[0-9a-f]{64}"));
  }
  // The whole parameter set is compared, so adding a parameter to the client means changing this
  // list too. All values are text on the wire, numbers included.
  EXPECT_EQ(formFields(requests[0].body),
            (std::map<std::string, std::string>{{"Action", "ReceiveMessage"},
                                                {"MaxNumberOfMessages", "1"},
                                                {"QueueUrl", kQueueUrl},
                                                {"Version", "2012-11-05"},
                                                {"VisibilityTimeout", "1"},
                                                {"WaitTimeSeconds", "20"}}));
  EXPECT_EQ(formFields(requests[1].body),
            (std::map<std::string, std::string>{{"Action", "DeleteMessage"},
                                                {"QueueUrl", kQueueUrl},
                                                {"ReceiptHandle", "handle-1"},
                                                {"Version", "2012-11-05"}}));
  // Both calls succeeded at the first try, so the client must not have paused.
  EXPECT_TRUE(pauses.list.empty());
}

// One row of the retry table. When script holds fewer replies than requests, the remaining request
// gets the fallback of FakeSqs, an empty but successful receive. firstPause is the lower bound of
// the first pause; later bounds are derived from it.
struct RetryCase {
  std::string name;
  std::vector<HttpReply> script;
  size_t requests;  // requests made in all
  bool succeeds;
  std::string error;                     // start of the error text
  std::chrono::milliseconds firstPause;  // at least
};

TEST(SqsClientTest, ServerErrorsAndThrottlingAreRetriedThreeTimesWithGrowingPauses) {
  // Two kinds of retried failure differ in their first pause: server errors start at 100 ms,
  // throttling at 500 ms. Throttling is recognised by the error code in a 400 reply as well as by
  // status 429 with an empty body.
  const HttpReply internal{
      500, errorReply("InternalError", "We encountered an internal error."), {}, {}};
  const HttpReply throttled{400, errorReply("Throttling", "Rate exceeded"), {}, {}};
  const HttpReply tooMany{429, "", {}, {}};
  const HttpReply html{503, "<html>Service Unavailable</html>", {}, {}};
  const HttpReply denied{
      403, errorReply("AccessDenied", "Access to the resource is denied."), {}, {}};
  // Status 200 with a body that cannot be parsed is an error, yet it is not retried: the table
  // expects one request and no pause.
  const HttpReply garbage{200, "this is not XML", {}, {}};
  const std::vector<RetryCase> cases = {
      {"500 then success",
       {internal, internal, internal},
       4,
       true,
       "",
       std::chrono::milliseconds(100)},
      {"500 four times",
       {internal, internal, internal, internal},
       4,
       false,
       "InternalError: We encountered an internal error.\n\tstatus code: 500, request id: req-42",
       std::chrono::milliseconds(100)},
      {"throttled", {throttled, throttled}, 3, true, "", std::chrono::milliseconds(500)},
      {"429 without document", {tooMany}, 2, true, "", std::chrono::milliseconds(500)},
      {"503 without error document",
       {html, html, html, html},
       4,
       false,
       "UnknownError: HTTP status 503 without an error document",
       std::chrono::milliseconds(100)},
      {"access denied is not retried",
       {denied},
       1,
       false,
       "AccessDenied: Access to the resource is denied.\n\tstatus code: 403, request id: req-42",
       std::chrono::milliseconds(0)},
      {"unreadable answer",
       {garbage},
       1,
       false,
       "SerializationError: ",
       std::chrono::milliseconds(0)},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSqs sqs;
    sqs.script.assign(c.script.begin(), c.script.end());
    Pauses pauses;
    queue::aws::SqsClient client(configFor(sqs.env(), pauses));
    auto got = client.ReceiveMessage(kQueueUrl);
    EXPECT_EQ(got.has_value(), c.succeeds);
    if (!got) {
      EXPECT_THAT(got.error().Text(), StartsWith(c.error));
    }
    EXPECT_EQ(sqs.server.Requests().size(), c.requests);
    // There is one pause between two tries and none after the last, so 4 requests mean 3 pauses.
    // ASSERT stops here on a mismatch, before the bounds are checked.
    ASSERT_EQ(pauses.list.size(), c.requests - 1);
    for (size_t i = 0; i < pauses.list.size(); ++i) {
      // The lower bound doubles with each retry and the pause may exceed it by up to half. From
      // 100 ms the ranges are 100-150, 200-300 and 400-600 ms; from 500 ms they are 500-750 and
      // 1000-1500 ms.
      auto base = c.firstPause * (1 << i);
      EXPECT_GE(pauses.list[i], base);
      EXPECT_LE(pauses.list[i], base + base / 2);
    }
  }
}

TEST(SqsClientTest, BrokenConnectionsAndSlowAnswersAreRetriedThenReported) {
  {
    SCOPED_TRACE("slow server");
    FakeSqs sqs;
    sqs.fallback.delay = std::chrono::milliseconds(1500);
    Pauses pauses;
    auto config = configFor(sqs.env(), pauses);
    // The reply is delayed by 1500 ms, which would still fit the 2000 ms set by configFor; 200 ms
    // makes each try time out. The limit must be set before the client is built from the
    // configuration.
    config.receiveTimeout = std::chrono::milliseconds(200);
    queue::aws::SqsClient client(config);
    auto got = client.ReceiveMessage(kQueueUrl);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith("RequestError: send request failed\ncaused by: "));
    // Without its first letter the text matches both "Timeout" and "timeout".
    EXPECT_THAT(got.error().Text(), HasSubstr("imeout"));
    // Three pauses mean four tries: transport failures get as many retries as server errors.
    EXPECT_EQ(pauses.list.size(), 3u);
  }
  {
    SCOPED_TRACE("nothing listening");
    int port;
    {
      // The inner scope starts a server just to learn a port and then destroys it, so that
      // connections to that port are refused.
      FakeSqs gone;
      port = gone.server.Port();
    }
    // The temporary server only supplies the credentials; its own URL is replaced on the next
    // line.
    auto vars = FakeSqs().env();
    vars["AWS_ENDPOINT_URL_SQS"] = "http://127.0.0.1:" + std::to_string(port);
    Pauses pauses;
    queue::aws::SqsClient client(configFor(vars, pauses));
    auto got = client.ReceiveMessage(kQueueUrl);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith("RequestError: send request failed\ncaused by: "));
    EXPECT_EQ(pauses.list.size(), 3u);
  }
}

TEST(SqsClientTest, EndpointsByRegionAndOverride) {
  const std::vector<std::pair<std::string, std::string>> regions = {
      {"us-east-1", "https://sqs.us-east-1.amazonaws.com/"},
      {"eu-central-1", "https://sqs.eu-central-1.amazonaws.com/"},
      {"us-gov-west-1", "https://sqs.us-gov-west-1.amazonaws.com/"},
      {"cn-north-1", "https://sqs.cn-north-1.amazonaws.com.cn/"},
      {"cn-northwest-1", "https://sqs.cn-northwest-1.amazonaws.com.cn/"},
      {"us-iso-east-1", "https://sqs.us-iso-east-1.c2s.ic.gov/"},
      {"us-isob-east-1", "https://sqs.us-isob-east-1.sc2s.sgov.gov/"},
  };
  // The domain depends on the region's prefix: cn- regions end in .com.cn, and the us-iso and
  // us-isob regions have domains of their own. The empty environment rules out an override.
  for (const auto& [region, endpoint] : regions) {
    EXPECT_EQ(queue::aws::ResolveEndpoint(region, envOf({})).value(), endpoint) << region;
  }
  // Each of these would change the host or path if pasted into the URL, or is no valid host name,
  // so a region is checked before it is used.
  for (const char* bad : {"us-east-1.evil.example/x", "us east", "eu-west-1/"}) {
    EXPECT_EQ(queue::aws::ResolveEndpoint(bad, envOf({})).error().code, "InvalidRegion") << bad;
  }
  EXPECT_EQ(
      queue::aws::ResolveEndpoint("us-east-1", envOf({{"AWS_ENDPOINT_URL", "http://a:1"}})).value(),
      "http://a:1");
  // With both variables set, the one for SQS wins over the general one. An override is returned
  // exactly as given, with no slash added.
  EXPECT_EQ(queue::aws::ResolveEndpoint(
                "us-east-1",
                envOf({{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_ENDPOINT_URL_SQS", "http://b:2"}}))
                .value(),
            "http://b:2");
  // An override does not replace the region: it is still required, and it also goes into the
  // credential scope of the signature.
  EXPECT_EQ(queue::aws::ResolveEndpoint("", envOf({{"AWS_ENDPOINT_URL_SQS", "http://b:2"}}))
                .error()
                .Text(),
            "MissingRegion: could not find region configuration");
}

TEST(SqsClientTest, ResponseBodiesAreReadExactly) {
  // Three things a lenient XML reader could lose: a body of one space, a carriage return written
  // as a character reference, and CDATA that continues the text before it. Messages without a
  // receipt handle or checksum still parse.
  auto parsed = queue::aws::ParseReceiveResponse(
      "<ReceiveMessageResponse><ReceiveMessageResult>"
      "<Message><Body> </Body><ReceiptHandle>a</ReceiptHandle></Message>"
      "<Message><Body>x &amp; &lt;y&gt; &#xD;&#10;z<![CDATA[<raw>]]></Body></Message>"
      "<Message><Body></Body></Message>"
      "</ReceiveMessageResult></ReceiveMessageResponse>");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].Body, " ");
  EXPECT_EQ((*parsed)[1].Body, "x & <y> \r\nz<raw>");
  EXPECT_EQ((*parsed)[2].Body, "");

  auto empty = queue::aws::ParseReceiveResponse(
      "<ReceiveMessageResponse><ReceiveMessageResult/></ReceiveMessageResponse>");
  // No messages is a success with an empty list; a document with another root element is an error.
  // The client must be able to tell an idle queue from a wrong answer.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(queue::aws::ParseReceiveResponse("<Other/>").has_value());
}

// SQSJobs: one Get, the log lines, what is deleted and what is handed on.
struct JobsFixture {
  FakeSqs sqs;
  Pauses pauses;
  // The region goes both to SQSJobs and into the configuration, so the two cannot differ. The
  // result keeps reporting its pauses to this fixture, so it must not outlive it.
  queue::SQSJobs Jobs(std::string region = "eu-west-1") {
    return queue::SQSJobs(region, kQueueUrl, configFor(sqs.env(), pauses, region));
  }
  // Counts delete requests as sent, including those the server refused.
  size_t Deletes() {
    size_t n = 0;
    for (const auto& r : sqs.server.Requests())
      n += formFields(r.body)["Action"] == "DeleteMessage";
    return n;
  }
};

TEST(SqsJobsTest, AMessageIsDeletedThenHandedOn) {
  JobsFixture f;
  f.sqs.script.push_back({200, receiveReply({{"h1", "{\"label\":\"XlhB\"}"}}), {}, {}});
  f.sqs.script.push_back({200, "<DeleteMessageResponse/>", {}, {}});
  // Set up before Get so that its first line is captured.
  testsupport::LogCapture log;
  EXPECT_EQ(f.Jobs().Get(), "{\"label\":\"XlhB\"}");
  // A successful Get logs this one line and nothing about the delete.
  EXPECT_THAT(log.Lines(), ElementsAre("Getting message from " + kQueueUrl));
  EXPECT_EQ(f.Deletes(), 1u);
  auto requests = f.sqs.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The delete must use the handle from the receive reply, not the message id, which would be
  // "id-h1".
  EXPECT_EQ(formFields(requests[1].body)["ReceiptHandle"], "h1");
}

TEST(SqsJobsTest, FailuresAreLoggedAndHandNothingOn) {
  // An empty `logged` means that only the opening line is expected. `deletes` counts attempts, so
  // a refused delete counts as 1.
  struct Case {
    std::string name;
    std::vector<HttpReply> script;
    std::string region;
    std::string logged;  // start of the second log line
    size_t requests;
    size_t deletes;
  };
  const HttpReply received{200, receiveReply({{"h1", "label"}}), {}, {}};
  // In each case Get returns an empty string, so only the log tells an idle queue from a failure.
  // A message with a wrong checksum is not deleted and stays in the queue; one whose delete is
  // refused is withheld although it was received. A missing region is found before any request is
  // made.
  const std::vector<Case> cases = {
      {"empty queue", {}, "eu-west-1", "", 1, 0},
      {"checksum mismatch",
       {{200, receiveReply({{"h1", "label"}}, /*badChecksum=*/true), {}, {}}},
       "eu-west-1",
       "InvalidChecksum: invalid messages: id-h1",
       1,
       0},
      {"delete refused",
       {received,
        {400, errorReply("ReceiptHandleIsInvalid", "The receipt handle is invalid"), {}, {}}},
       "eu-west-1",
       "ReceiptHandleIsInvalid: The receipt handle is invalid\n\tstatus code: 400, request id: "
       "req-42",
       2,
       1},
      {"queue unknown",
       {{400,
         errorReply("AWS.SimpleQueueService.NonExistentQueue", "The queue does not exist"),
         {},
         {}}},
       "eu-west-1",
       "AWS.SimpleQueueService.NonExistentQueue: The queue does not exist",
       1,
       0},
      {"missing region", {}, "", "MissingRegion: could not find region configuration", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobsFixture f;
    f.sqs.script.assign(c.script.begin(), c.script.end());
    testsupport::LogCapture log;
    EXPECT_EQ(f.Jobs(c.region).Get(), "");
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    // The opening line is logged even when no request follows, as in the missing region case.
    EXPECT_EQ(lines[0], "Getting message from " + kQueueUrl);
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), 1u);
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_THAT(lines[1], StartsWith(c.logged));
    }
    EXPECT_EQ(f.sqs.server.Requests().size(), c.requests);
    EXPECT_EQ(f.Deletes(), c.deletes);
  }
}

TEST(SqsJobsTest, SecretsNeverReachTheLog) {
  JobsFixture f;
  // A service that quotes what it was sent back in its error message.
  f.sqs.fallback = {403,
                    errorReply("SignatureDoesNotMatch", "canonical request x-amz-security-token:" +
                                                            kToken + " key " + kSecret),
                    {},
                    {}};
  testsupport::LogCapture log;
  EXPECT_EQ(f.Jobs().Get(), "");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The error must still be logged up to the quoted secrets; an empty or dropped line would pass
  // the checks below without proving anything.
  EXPECT_THAT(lines[1], StartsWith("SignatureDoesNotMatch: canonical request"));
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr(kSecret)));
    EXPECT_THAT(line, Not(HasSubstr(kToken)));
  }
}

TEST(SqsJobsTest, NoCredentialsIsLoggedWithoutARequest) {
  FakeSqs sqs;
  Pauses pauses;
  // Each credential source is closed: no keys in the environment, a credentials file that does not
  // exist, and no metadata service. Naming the file keeps one in the home directory of whoever
  // runs the test from being picked up.
  auto config = configFor({{"AWS_ENDPOINT_URL_SQS", sqs.server.Url()},
                           {"AWS_EC2_METADATA_DISABLED", "true"},
                           {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"}},
                          pauses);
  testsupport::LogCapture log;
  EXPECT_EQ(queue::SQSJobs("eu-west-1", kQueueUrl, config).Get(), "");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("NoCredentialProviders: no valid providers in chain\n"));
  EXPECT_TRUE(sqs.server.Requests().empty());
}

}  // namespace
