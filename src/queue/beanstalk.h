// The beanstalkd job source: one connection per Get, reserve with a 5 second time-out, delete.
#pragma once

#include <chrono>
#include <string>

#include "queue/jobs.h"

namespace queue {

// How a beanstalkd connection guards against a peer that vanished or stopped talking.
struct BeanstalkTimeouts {
  // TCP keep-alive: probes start after this much silence, every `keepAliveInterval`, and the
  // connection is dropped after `keepAliveProbes` unanswered ones (a vanished host).
  std::chrono::seconds keepAliveIdle{10};
  std::chrono::seconds keepAliveInterval{5};
  int keepAliveProbes = 3;
  // A reply that has not progressed for this long ends the call (a peer that accepted the
  // connection but never answers). Far above the 5 seconds the server waits for a job.
  std::chrono::milliseconds replySilence{30000};
};

// A beanstalkd server's tube "default". Each Get opens one TCP connection to Endpoint
// ("host:port"), sends "reserve-with-timeout 5", and for a reserved job "delete <id>", closes the
// connection and returns the job's body ("" for no job or any failure, which is logged as one line:
// "<command>: <reason>", or the connection error). The job is deleted before its body is
// handed on: delivery is at most once.
class BeanstalkJobs : public Jobs {
 public:
  explicit BeanstalkJobs(std::string endpoint, BeanstalkTimeouts timeouts = {})
      : Endpoint(std::move(endpoint)), timeouts_(timeouts) {}

  std::string Get() override;

  std::string Endpoint;

 private:
  BeanstalkTimeouts timeouts_;
};

}  // namespace queue
