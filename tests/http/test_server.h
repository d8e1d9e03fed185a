// An in-process HTTP server on a free loopback port, for tests of routing and serving.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "http/listener.h"
#include "http/router.h"

namespace httptest {

// Starts `listener` serving `router` on a free port of 127.0.0.1 and sets `port` to it.
inline void Serve(const http::Router& router, const http::Limits& limits,
                  std::optional<http::Listener>& listener, int& port) {
  auto socket = http::BindTCP("127.0.0.1", "0", limits.backlog);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  port = http::BoundPort(*socket);
  listener.emplace(router, *socket, limits);
  listener->Start();
}

// Owns a router and a Listener serving it on 127.0.0.1. Register routes on `router` before
// Start().
struct TestServer {
  http::Router router;
  std::optional<http::Listener> listener;
  int port = 0;

  void Start(const http::Limits& limits = {}) { Serve(router, limits, listener, port); }
};

}  // namespace httptest
