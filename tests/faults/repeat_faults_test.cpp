// The queue and heartbeat clients through every fault their peers can show, each a hundred times
// in a row: each time logged, nothing handed on, and afterwards no descriptor more than before.
// Memory left behind shows in the leak checker of the sanitizer build, which fails the test
// program at exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "configuration/config.h"
#include "faults/fault_support.h"
#include "heartbeat/curl_client.h"
#include "heartbeat/heartbeat.h"
#include "queue/aws/digest.h"
#include "queue/aws/sqs_client.h"
#include "queue/beanstalk.h"
#include "queue/sqs.h"
#include "support/fake_http.h"
#include "support/fake_spooler.h"
#include "support/fake_tcp.h"
#include "support/http_receiver.h"
#include "support/log_capture.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeTcpServer;
using testsupport::HttpReceiver;
using testsupport::HttpReply;
using testsupport::LogCapture;

constexpr int kRepeats = 100;

// One fault: `run(times)` sets up its peer, meets the fault `times` times (each meeting must
// log a line containing `logged` and hand nothing on) and takes the peer down again.
struct Fault {
  std::string name;
  std::string logged;
  std::function<void(int times)> run;
};

// Meets each fault once (libraries set themselves up on first use), then a hundred times; the
// process must hold no more descriptors than after the first round.
void repeatEach(const std::vector<Fault>& faults) {
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    LogCapture log;
    fault.run(1);
    const long before = faults::QuietDescriptors(::getpid());
    fault.run(kRepeats);
    EXPECT_LE(faults::DescriptorsSettleAt(::getpid(), before), before)
        << "descriptors left open by " << kRepeats << " rounds";
    size_t lines = 0;
    std::string others;
    for (const auto& line : log.Lines()) {
      if (line.find(fault.logged) != std::string::npos) {
        ++lines;
      } else if (others.size() < 2000) {
        others += line + "\n";
      }
    }
    EXPECT_EQ(lines, static_cast<size_t>(kRepeats + 1))
        << "log lines with \"" << fault.logged << "\"; other lines:\n"
        << others;
  }
}

// ---------------------------------------------------------------------------------------------
// beanstalkd

// Reads what the client sends until it closes its end.
void untilClosed(Poco::Net::StreamSocket& c) {
  char ignored[256];
  while (c.receiveBytes(ignored, sizeof ignored) > 0) {
  }
}

// A beanstalkd that serves every connection by `script`, polled `times` times; a reply silent
// for `silence` ends the call.
std::function<void(int)> beanstalk(FakeTcpServer::Serve script,
                                   std::chrono::milliseconds silence = 5s) {
  return [script, silence](int times) {
    FakeTcpServer server(script);
    queue::BeanstalkTimeouts timeouts;
    timeouts.replySilence = silence;
    queue::BeanstalkJobs jobs(server.Endpoint(), timeouts);
    for (int i = 0; i < times; ++i) EXPECT_EQ(jobs.Get(), "");
  };
}

TEST(RepeatedFaults, Beanstalkd) {
  repeatEach({
      {"delete answered NOT_FOUND", "delete: not found",
       beanstalk([](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         FakeTcpServer::Send(c, "RESERVED 12 5\r\nlabel\r\n");
         FakeTcpServer::ReadLines(c, 1);
         FakeTcpServer::Send(c, "NOT_FOUND\r\n");
         untilClosed(c);
       })},
      {"stopped mid-reserve", "reserve-with-timeout: unexpected EOF",
       beanstalk([](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         c.shutdownSend();
         untilClosed(c);
       })},
      {"reset mid-reply", "reserve-with-timeout: ", beanstalk([](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         FakeTcpServer::Send(c, "RESERVED 7 100\r\npart");
         c.setLinger(true, 0);  // the close below resets the connection
       })},
      {"garbage", "reserve-with-timeout: unknown response: HTTP/1.1 400 Bad Request",
       beanstalk([](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         FakeTcpServer::Send(c, "HTTP/1.1 400 Bad Request\r\n");
         untilClosed(c);
       })},
      {"body shorter than announced", "reserve-with-timeout: unexpected EOF",
       beanstalk([](Poco::Net::StreamSocket& c, int) {
         FakeTcpServer::ReadLines(c, 1);
         FakeTcpServer::Send(c, "RESERVED 5 100\r\nonly this");
         c.shutdownSend();
         untilClosed(c);
       })},
      {"silent after accepting", "reserve-with-timeout: read: no reply in time",
       beanstalk(
           [](Poco::Net::StreamSocket& c, int) {
             FakeTcpServer::ReadLines(c, 1);
             untilClosed(c);
           },
           20ms)},
      {"endpoint without a port", "connect 127.0.0.1: ",
       [](int times) {
         queue::BeanstalkJobs jobs("127.0.0.1");
         for (int i = 0; i < times; ++i) EXPECT_EQ(jobs.Get(), "");
       }},
      {"server down", "connect 127.0.0.1:",
       [](int times) {
         queue::BeanstalkJobs jobs("127.0.0.1:" +
                                   std::to_string(testsupport::ServerProcess::FreePort()));
         for (int i = 0; i < times; ++i) EXPECT_EQ(jobs.Get(), "");
       }},
  });
}

// ---------------------------------------------------------------------------------------------
// SQS

std::string errorReply(const std::string& code, const std::string& message) {
  return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + message +
         "</Message><Detail/></Error><RequestId>req-42</RequestId></ErrorResponse>";
}

const std::string kQueueUrl = "https://sqs.eu-west-1.amazonaws.com/123456789012/labels";

// An SQS endpoint answering by `answer`, polled `times` times; `limit` bounds each request (a
// reply slower than that is a fault of its own).
std::function<void(int)> sqsAnswering(FakeHttpServer::Handler answer,
                                      std::string region = "eu-west-1",
                                      std::chrono::milliseconds limit = 5s) {
  return [answer, region, limit](int times) {
    FakeHttpServer server(answer);
    queue::aws::SqsClientConfig config;
    config.region = region;
    std::string url = server.Url();
    config.env = [url](const std::string& name) -> std::optional<std::string> {
      if (name == "AWS_ENDPOINT_URL_SQS") return url;
      if (name == "AWS_ACCESS_KEY_ID") return "AKIDTEST";
      if (name == "AWS_SECRET_ACCESS_KEY") return "SECRETTEST";
      if (name == "AWS_EC2_METADATA_DISABLED") return "true";
      return std::nullopt;
    };
    config.sleep = [](std::chrono::milliseconds) {};  // retries without their pauses
    config.receiveTimeout = limit;
    config.requestTimeout = limit;
    queue::SQSJobs jobs(region, kQueueUrl, config);
    for (int i = 0; i < times; ++i) EXPECT_EQ(jobs.Get(), "");
  };
}

// An SQS endpoint whose every reply is `reply`.
std::function<void(int)> sqs(HttpReply reply, std::string region = "eu-west-1",
                             std::chrono::milliseconds limit = 5s) {
  return sqsAnswering([reply](const testsupport::HttpExchange&) { return reply; }, region, limit);
}

// A ReceiveMessageResponse with one message whose checksum is `md5`.
std::string receiveReply(const std::string& md5) {
  return "<ReceiveMessageResponse><ReceiveMessageResult><Message><MessageId>m</MessageId>"
         "<ReceiptHandle>h1</ReceiptHandle><MD5OfBody>" +
         md5 + "</MD5OfBody><Body>label</Body></Message></ReceiveMessageResult>" +
         "</ReceiveMessageResponse>";
}

TEST(RepeatedFaults, Sqs) {
  const std::string received = receiveReply(queue::aws::Hex(queue::aws::Md5("label").value()));
  const HttpReply refused{
      400, errorReply("ReceiptHandleIsInvalid", "The receipt handle is invalid"), {}, {}};
  repeatEach({
      {"server error on every try", "InternalError: We encountered an internal error.",
       sqs({500, errorReply("InternalError", "We encountered an internal error."), {}, {}})},
      {"throttled on every try", "Throttling: Rate exceeded",
       sqs({400, errorReply("Throttling", "Rate exceeded"), {}, {}})},
      {"503 without an error document", "UnknownError: HTTP status 503",
       sqs({503, "<html>Service Unavailable</html>", {}, {}})},
      {"access denied", "AccessDenied: ",
       sqs({403, errorReply("AccessDenied", "Access to the resource is denied."), {}, {}})},
      {"queue unknown", "AWS.SimpleQueueService.NonExistentQueue: ",
       sqs({400,
            errorReply("AWS.SimpleQueueService.NonExistentQueue", "The queue does not exist"),
            {},
            {}})},
      {"reply that is not XML", "SerializationError: ", sqs({200, "this is not XML", {}, {}})},
      {"checksum mismatch",
       "InvalidChecksum: ", sqs({200, receiveReply("00000000000000000000000000000000"), {}, {}})},
      {"delete refused", "ReceiptHandleIsInvalid: The receipt handle is invalid",
       sqsAnswering([&](const testsupport::HttpExchange& exchange) {
         if (exchange.body.find("Action=DeleteMessage") != std::string::npos) return refused;
         return HttpReply{200, received, {}, {}};
       })},
      {"no reply in time", "RequestError: send request failed",
       sqs({200, "", {}, 100ms}, "eu-west-1", 20ms)},
      {"missing region", "MissingRegion: could not find region configuration",
       sqs({200, "", {}, {}}, "")},
      {"nothing listening", "RequestError: send request failed",
       [](int times) {
         queue::aws::SqsClientConfig config;
         config.region = "eu-west-1";
         std::string url =
             "http://127.0.0.1:" + std::to_string(testsupport::ServerProcess::FreePort());
         config.env = [url](const std::string& name) -> std::optional<std::string> {
           if (name == "AWS_ENDPOINT_URL_SQS") return url;
           if (name == "AWS_ACCESS_KEY_ID") return "AKIDTEST";
           if (name == "AWS_SECRET_ACCESS_KEY") return "SECRETTEST";
           return std::nullopt;
         };
         config.sleep = [](std::chrono::milliseconds) {};
         queue::SQSJobs jobs("eu-west-1", kQueueUrl, config);
         for (int i = 0; i < times; ++i) EXPECT_EQ(jobs.Get(), "");
       }},
  });
}

// ---------------------------------------------------------------------------------------------
// The heartbeat

// Sends `times` heartbeats to `receiver` through the real client (whose whole exchange may take
// `limit`) and handles the replies as the loop does; none may print anything.
void heartbeatTo(const HttpReceiver& receiver, int times, std::chrono::milliseconds limit = 5s) {
  configuration::Config config;
  config.HeartBeatURL = receiver.URL("/hb");
  config.Host = "127.0.0.1";
  config.New();
  fake::FakeSpooler spooler({"zebra"});
  printroad::Backend backend{&spooler};
  heartbeat::Env env;
  env.http = std::make_shared<heartbeat::CurlClient>(heartbeat::CurlLimits{limit, limit});
  env.getPrinters = [] { return std::vector<std::string>{"zebra"}; };
  env.exitProcess = [](int status) { FAIL() << "exit " << status; };
  env.backend = &backend;
  for (int i = 0; i < times; ++i) {
    heartbeat::processHeartbeatResp(heartbeat::Send(config, env), config, &backend);
  }
  EXPECT_TRUE(spooler.Jobs().empty());
}

// A heartbeat service answering every request with `answer`.
std::function<void(int)> heartbeatTo(HttpReceiver::Answer answer,
                                     std::chrono::milliseconds limit = 5s) {
  return [answer, limit](int times) {
    HttpReceiver receiver;
    receiver.SetAnswer(answer);
    heartbeatTo(receiver, times, limit);
  };
}

TEST(RepeatedFaults, Heartbeat) {
  const std::string notBase64 = R"({"labels":["not base64!"]})";
  repeatEach({
      {"service that never answers", "no reply within the time limits",
       heartbeatTo(HttpReceiver::Answer::Hang(), 50ms)},
      {"reply cut short", R"(heartbeat result body: {"labels":[")",
       heartbeatTo(HttpReceiver::Answer::Cut(R"({"labels":[")", 1000))},
      // Given up after ten: the last redirect counts as the reply (an empty body).
      {"endless redirects", "heartbeat result body: ",
       [](int times) {
         HttpReceiver receiver;
         receiver.SetAnswer(HttpReceiver::Answer::Redirect(302, receiver.URL("/hb")));
         heartbeatTo(receiver, times);
       }},
      {"server error", "heartbeat result body: upstream broke",
       heartbeatTo(HttpReceiver::Answer::Reply(500, "upstream broke"))},
      {"reply that is not JSON", "heartbeat result body: <html>502</html>",
       heartbeatTo(HttpReceiver::Answer::Reply(502, "<html>502</html>"))},
      {"labels of the wrong type", R"(heartbeat result body: {"labels":"abc"})",
       heartbeatTo(HttpReceiver::Answer::Reply(200, R"({"labels":"abc"})"))},
      {"label that is not base64", "heartbeat result body: " + notBase64,
       heartbeatTo(HttpReceiver::Answer::Reply(200, notBase64))},
      {"deeply nested reply", "heartbeat result body: [[[[",
       heartbeatTo(HttpReceiver::Answer::Reply(200, std::string(5000, '[')))},
      {"service down", "Error sending heart beat json: ",
       [](int times) {
         configuration::Config config;
         config.HeartBeatURL =
             "http://127.0.0.1:" + std::to_string(testsupport::ServerProcess::FreePort()) + "/hb";
         config.Host = "127.0.0.1";
         config.New();
         heartbeat::Env env;
         env.http = std::make_shared<heartbeat::CurlClient>();
         env.getPrinters = [] { return std::vector<std::string>{}; };
         env.exitProcess = [](int status) { FAIL() << "exit " << status; };
         for (int i = 0; i < times; ++i) EXPECT_EQ(heartbeat::Send(config, env), "");
       }},
  });
}

}  // namespace
