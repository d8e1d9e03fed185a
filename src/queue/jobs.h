// A remote job source: one operation that takes one job off a queue.
#pragma once

#include <string>

namespace queue {

// A queue of jobs the poller asks for work. Get takes at most one job off the queue and returns
// its body exactly as the queue held it, or "" when there was none (time-out, empty queue) or
// anything failed. A source reports failure only by logging it itself; it never throws on
// purpose (the poller still survives one that does).
class Jobs {
 public:
  virtual ~Jobs() = default;
  virtual std::string Get() = 0;
};

}  // namespace queue
