// Queue message handling: the configured queues become pollers, each message a raw print job.
#include "app/queues.h"

#include <chrono>

#include "logging/logger.h"
#include "printroad/road.h"
#include "queue/beanstalk.h"
#include "queue/sqs.h"
#include "util/base64.h"
#include "util/json_read.h"

namespace app {
namespace {

struct Message {
  std::string Label;
  std::string Printer;
};

std::string entryValue(const std::map<std::string, std::string>& entry, const std::string& key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : it->second;
}

}  // namespace

void processMessage(const std::string& body, const configuration::Config& config,
                    const printroad::Printer& printerConn, std::string_view queueName) {
  logging::Println("Processing message from queue");

  Message message;
  util::json::Fields fields("Message");
  fields.Text("label", message.Label).Text("printer", message.Printer);

  std::string label;
  std::string named;
  if (auto read = util::json::ReadText(body, fields); !read) {
    auto decoded = util::DecodeBase64(body);
    if (!decoded) {
      logging::Printf("Got message from queue but was not JSON or base64: {}", decoded.error());
      return;
    }
    label = std::move(*decoded);
  } else {
    auto decoded = util::DecodeBase64(message.Label);
    if (!decoded) {
      logging::Printf(
          "Received JSON message from queue and processed JSON successfully but label was not "
          "base64: {}",
          decoded.error());
      return;
    }
    label = std::move(*decoded);
    named = std::move(message.Printer);
  }

  std::string chosen = named;
  if (chosen.empty()) chosen = config.Printer();
  if (chosen.empty()) chosen = printerConn.Name();

  // A printer object of this message's own: concurrent messages never rename each other's.
  printroad::Printer printer = printerConn;
  printer.SetName(chosen);
  // Every failure is logged on the road; a message is not sent again for a failed label.
  (void)printroad::PrintLabel(printer, printroad::kRawOnly, label, {},
                              printroad::Asker{.source = "queue",
                                               .detail = queueName,
                                               .origin = {},
                                               .idempotencyKey = {},
                                               .reprintOf = 0,
                                               .expiresAt = 0});
}

QueueFactory SystemQueues() {
  QueueFactory factory;
  factory.sqs = [](const std::string& region, const std::string& url) {
    return std::make_shared<queue::SQSJobs>(region, url);
  };
  factory.beanstalkd = [](const std::string& endpoint) {
    return std::make_shared<queue::BeanstalkJobs>(endpoint);
  };
  factory.sleeper = queue::RealSleeper();
  return factory;
}

std::vector<std::unique_ptr<queue::Processor>> startPrintQueues(
    const configuration::Config& config, const printroad::Printer& printerConn,
    const QueueFactory& factory) {
  std::vector<std::unique_ptr<queue::Processor>> pollers;
  for (const auto& entry : config.Queues) {
    auto type = entry.find("type");
    if (type == entry.end()) continue;
    std::shared_ptr<queue::Jobs> jobs;
    std::string name;
    if (type->second == "sqs") {
      name = entryValue(entry, "url");
      jobs = factory.sqs(entryValue(entry, "region"), name);
    } else if (type->second == "beanstalkd") {
      name = entryValue(entry, "endpoint");
      jobs = factory.beanstalkd(name);
    } else {
      continue;
    }
    auto poller = std::make_unique<queue::Processor>(std::chrono::seconds(1), std::move(jobs),
                                                     factory.sleeper, config.LogLabels);
    // The poller keeps its own copy of the start-up printer; config outlives every task.
    poller->Start([&config, printerConn, name](const std::string& body) {
      processMessage(body, config, printerConn, name);
    });
    pollers.push_back(std::move(poller));
  }
  return pollers;
}

}  // namespace app
