// The front end of a listener: one thread accepts connections, runs their TLS handshakes,
// reads request heads and bodies without blocking and writes replies, under deadlines;
// workers run the handlers.
#pragma once

#include <Poco/Net/ServerSocket.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "http/buffered_request.h"
#include "http/listener.h"
#include "http/tls.h"

namespace http {

// Serves a listening socket, over TLS when given `tls`. A slow client holds no worker: only whole
// requests (head parsed, body read and decoded, or refused with the reason) are handed to the
// workers, whose replies come back to the loop to be written. Per connection the loop holds at most
// the head limit and a body up to Limits::bodyInMemory (bodies beyond go to a private temporary
// file), and over TLS a session with up to a read's worth of records.
class EventLoop {
 public:
  // Runs the handlers for one request and fills its response; false when the reply is
  // abandoned (the connection is then closed without one). Called on a worker thread.
  using Serve = std::function<bool(BufferedRequest&)>;
  // The longest body the request's handler takes (its head is read); a body announced longer
  // is not read, one that grows longer is read no further: the handler refuses it (413).
  using BodyLimit = std::function<uint64_t(const Poco::Net::HTTPServerRequest&)>;

  EventLoop(const Poco::Net::ServerSocket& socket, const Limits& limits, TlsSessions tls,
            Serve serve, BodyLimit bodyLimit);
  // Stops accepting, closes every connection and waits for the running handlers.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop on a thread of its own; returns at once.
  void Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
