// Test helper: the SQS emulator sqslite (npm, installed by scripts/setup) on 127.0.0.1, and a
// plain query-protocol client to create queues, send messages and count them.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace testsupport {

class SqsLite {
 public:
  // Starts `node <source>/node_modules/sqslite/bin/cli.js` on a free port; throws
  // std::runtime_error when it is not installed or does not start.
  SqsLite();

  int Port() const { return port_; }
  // The endpoint to reach it: "http://127.0.0.1:PORT".
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Creates a queue and returns its URL. The emulator only knows queue URLs of the form
  // http://localhost:PORT/queues/NAME, whatever address it is reached at.
  std::string CreateQueue(const std::string& name);
  void Send(const std::string& queueUrl, const std::string& body);
  // Messages held by the queue, received or not, until they are deleted.
  int Count(const std::string& queueUrl);

  // One query-protocol call (form fields already percent-encoded as given); the reply's
  // status and body.
  std::pair<int, std::string> Call(const std::string& form);

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// Percent-encodes a form value.
std::string FormEncode(const std::string& value);

}  // namespace testsupport
