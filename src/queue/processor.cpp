// The queue poller: one background task per job source that hands each job to a callback.
#include "queue/processor.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "logging/logger.h"

namespace queue {
namespace {

// Runs `step`; an exception escaping it is logged as "<what>: <message>" and swallowed, so one
// bad job or a faulty source never ends the poller.
template <typename Step>
void guarded(const char* what, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logging::Printf("{}: {}", what, e.what());
  } catch (...) {
    logging::Printf("{}: unknown exception", what);
  }
}

void pollLoop(std::chrono::nanoseconds interval, std::shared_ptr<Jobs> jobs, Sleeper sleeper,
              bool logBodies, std::shared_ptr<std::atomic<bool>> stop,
              Processor::Callback callback) {
  while (!stop->load()) {
    std::string body;
    guarded("queue source failed", [&] { body = jobs->Get(); });
    logging::Println("checking queue");
    if (!body.empty()) {
      logging::PrintLabel({.kind = "message", .head = body, .size = body.size()}, logBodies,
                          "Received message: ");
      guarded("queue message handler failed", [&] { callback(body); });
    }
    guarded("queue pause failed", [&] { sleeper(interval); });
  }
}

}  // namespace

Sleeper RealSleeper() {
  return [](std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); };
}

Processor::Processor(std::chrono::nanoseconds interval, std::shared_ptr<Jobs> jobs, Sleeper sleeper,
                     bool logBodies)
    : interval_(interval),
      jobs_(std::move(jobs)),
      sleeper_(std::move(sleeper)),
      logBodies_(logBodies),
      stop_(std::make_shared<std::atomic<bool>>(false)) {}

Processor::~Processor() {
  Stop();
  // The task owns what it uses (source, sleeper, callback, flag), so it may outlive this object.
  if (task_.joinable()) task_.detach();
}

void Processor::Start(Callback callback) {
  if (task_.joinable()) throw std::logic_error("queue::Processor::Start: already started");
  stop_->store(false);
  task_ = std::thread(pollLoop, interval_, jobs_, sleeper_, logBodies_, stop_, std::move(callback));
}

void Processor::Stop() { stop_->store(true); }

void Processor::Join() {
  if (task_.joinable()) task_.join();
}

}  // namespace queue
