// An in-process web server on a free loopback port, for tests of routing and serving.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "configuration/config.h"
#include "http/listener.h"
#include "http/test_server.h"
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
    httptest::Serve(server.router, limits, listener, port);
  }
};

}  // namespace webtest
