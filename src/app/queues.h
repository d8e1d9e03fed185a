// Queue message handling: the configured queues become pollers, each message a raw print job.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/config.h"
#include "printroad/dispatch.h"
#include "queue/jobs.h"
#include "queue/processor.h"

namespace app {

// Prints one queue message. The body is a JSON object {"label": base64, "printer": name} (read
// by the server's JSON rules), or else the whole body is the label in base64. The printer is
// the message's, else the current default (config.Printer()), else printerConn's own name; the
// label goes raw through a copy of printerConn renamed to it, so printerConn keeps its name.
// Failures are logged; nothing is reported to the queue. `queueName` names the queue in the
// label's journal record (an SQS queue's URL, a beanstalkd endpoint).
void processMessage(const std::string& body, const configuration::Config& config,
                    const printroad::Printer& printerConn, std::string_view queueName = {});

// How startPrintQueues makes its job sources and pollers; tests replace them.
struct QueueFactory {
  std::function<std::shared_ptr<queue::Jobs>(const std::string& region, const std::string& url)>
      sqs;
  std::function<std::shared_ptr<queue::Jobs>(const std::string& endpoint)> beanstalkd;
  queue::Sleeper sleeper;
};

// The factory of the real program: SQSJobs, BeanstalkJobs and real pauses.
QueueFactory SystemQueues();

// Starts one poller (pausing 1 second between cycles) for every entry of config.Queues whose
// "type" is exactly "sqs" (keys "region", "url") or "beanstalkd" (key "endpoint"), in order,
// each calling processMessage with `config` and `printerConn`. Other entries are skipped
// without a log line. `config` must outlive the pollers; the returned processors keep running
// until they are stopped or destroyed.
std::vector<std::unique_ptr<queue::Processor>> startPrintQueues(
    const configuration::Config& config, const printroad::Printer& printerConn,
    const QueueFactory& factory = SystemQueues());

}  // namespace app
