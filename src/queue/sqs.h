// The Amazon SQS job source: long-poll one message, delete it, hand its body on.
#pragma once

#include <string>

#include "queue/aws/sqs_client.h"
#include "queue/jobs.h"

namespace queue {

// An SQS queue. Each Get logs "Getting message from <Url>", receives at most one message
// (waiting up to 20 seconds), deletes it, and returns its body; "" when there was none or
// anything failed, the failure logged as the client's error text. The message is deleted before
// its body is handed on: delivery is at most once. A message whose deletion failed is not
// handed on now and becomes visible again a second later.
class SQSJobs : public Jobs {
 public:
  // `client` carries everything but the region (the environment, pauses, time limits); its
  // instance-role credentials are shared by every Get of this source and its copies.
  SQSJobs(std::string region, std::string url, aws::SqsClientConfig client = {});

  std::string Get() override;

  std::string Region;
  std::string Url;

 private:
  aws::SqsClientConfig client_;
};

}  // namespace queue
