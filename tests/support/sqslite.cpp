// Test helper: the SQS emulator sqslite (npm, installed by scripts/setup) on 127.0.0.1, and a
// plain query-protocol client to create queues, send messages and count them.
#include "support/sqslite.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "support/server_process.h"

namespace testsupport {

// Runs a local queue emulator as a child process and talks to it with form-encoded HTTP POSTs. The
// constructor picks a port, launches the script under node and returns only once the port answers.
// CreateQueue, Send and Count build a form with FormEncode, pass it to Call and throw with the
// reply's text when the status is not 200. Encoding works byte by byte, so a space becomes "%20"
// and a UTF-8 "é" becomes "%C3%A9".
std::string FormEncode(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

SqsLite::SqsLite() : port_(ServerProcess::FreePort()) {
  const char* source = std::getenv("PRINTSERVER_SOURCE_DIR");
  // Without the variable the path is relative to the current folder, and the check below reports
  // it when nothing is there.
  std::filesystem::path cli =
      std::filesystem::path(source ? source : "") / "node_modules" / "sqslite" / "bin" / "cli.js";
  if (!std::filesystem::exists(cli)) {
    throw std::runtime_error(cli.string() + " is missing: run scripts/setup (npm ci)");
  }
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "node", cli.string(), "--host", "127.0.0.1", "--port", std::to_string(port_)});
  if (!WaitForTcpPort(port_)) {
    throw std::runtime_error("sqslite did not start: " + process_->Output());
  }
}

// Each call opens its own connection, so no state carries over between calls. An HTTP error status
// is returned for the caller to judge, while connection failures and timeouts surface as Poco
// exceptions.
std::pair<int, std::string> SqsLite::Call(const std::string& form) {
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port_));
  // Ten seconds and zero microseconds.
  session.setTimeout(Poco::Timespan(10, 0));
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/",
                             Poco::Net::HTTPMessage::HTTP_1_1);
  req.setContentType("application/x-www-form-urlencoded");
  req.setContentLength(static_cast<std::streamsize>(form.size()));
  session.sendRequest(req) << form;
  Poco::Net::HTTPResponse res;
  std::string body;
  // receiveResponse also fills res, so the status can be read only after this.
  Poco::StreamCopier::copyToString(session.receiveResponse(res), body);
  return {res.getStatus(), body};
}

std::string SqsLite::CreateQueue(const std::string& name) {
  auto [status, body] = Call("Action=CreateQueue&QueueName=" + FormEncode(name));
  if (status != 200) throw std::runtime_error("sqslite CreateQueue: " + body);
  return "http://localhost:" + std::to_string(port_) + "/queues/" + name;
}

void SqsLite::Send(const std::string& queueUrl, const std::string& body) {
  // The queue URL is itself a form value, so its ":" and "/" travel as "%3A" and "%2F".
  auto [status, reply] = Call("Action=SendMessage&QueueUrl=" + FormEncode(queueUrl) +
                              "&MessageBody=" + FormEncode(body));
  if (status != 200) throw std::runtime_error("sqslite SendMessage: " + reply);
}

int SqsLite::Count(const std::string& queueUrl) {
  auto [status, body] = Call("Action=GetQueueAttributes&QueueUrl=" + FormEncode(queueUrl) +
                             "&AttributeName.1=ApproximateNumberOfMessages");
  std::smatch m;
  // Static, so the pattern is compiled once. It ties the number to its attribute name and allows
  // white space between the two elements; "<Value>3</Value>" there gives 3.
  static const std::regex value(
      "<Name>ApproximateNumberOfMessages</Name>\\s*<Value>(\\d+)</Value>");
  if (status != 200 || !std::regex_search(body, m, value)) {
    throw std::runtime_error("sqslite GetQueueAttributes: " + body);
  }
  return std::stoi(m[1]);
}

}  // namespace testsupport
