// An in-process web server on a free loopback port, for tests of routing and serving.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "configuration/config.h"
#include "http/listener.h"
#include "webserver/server.h"

namespace webtest {

// Owns a Config, the Server state and a Listener serving server.router on 127.0.0.1.
// Register routes on server.router before Start().
struct TestServer {
  configuration::Config config;
  webserver::Server server{config, "9.8.7"};
  std::optional<http::Listener> listener;
  int port = 0;

  void Start(const http::Limits& limits = {}) {
    auto socket = http::BindTCP("127.0.0.1", "0", limits.backlog);
    ASSERT_TRUE(socket.has_value()) << socket.error();
    port = http::BoundPort(*socket);
    listener.emplace(server.router, *socket, limits);
    listener->Start();
  }
};

}  // namespace webtest
