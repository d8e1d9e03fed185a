// The Amazon SQS job source: long-poll one message, delete it, hand its body on.
#include "queue/sqs.h"

#include "logging/logger.h"

namespace queue {

SQSJobs::SQSJobs(std::string region, std::string url, aws::SqsClientConfig client)
    : Region(std::move(region)), Url(std::move(url)), client_(std::move(client)) {
  if (!client_.instanceRole)
    client_.instanceRole = std::make_shared<aws::InstanceRoleCredentials>();
}

std::string SQSJobs::Get() {
  // A fresh client per call: credentials and endpoint are looked up anew each time.
  aws::SqsClientConfig config = client_;
  config.region = Region;
  aws::SqsClient client(std::move(config));

  logging::Printf("Getting message from {}", Url);
  auto received = client.ReceiveMessage(Url);
  if (!received) {
    logging::Println(received.error().Text());
    return "";
  }
  if (received->empty()) return "";
  const aws::SqsMessage& message = received->front();
  if (auto deleted = client.DeleteMessage(Url, message.ReceiptHandle); !deleted) {
    logging::Println(deleted.error().Text());
    return "";
  }
  return message.Body;
}

}  // namespace queue
