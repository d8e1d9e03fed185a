// Test helper: a scripted HTTP server on 127.0.0.1 that records every request it answers.
#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpExchange {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};  // before the reply is sent
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;

  explicit FakeHttpServer(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    port_ = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    params->setKeepAlive(true);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(state_), socket, params);
    server_->start();
  }
  ~FakeHttpServer() {
    state_->stopping = true;
    server_->stopAll(true);
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<HttpExchange> Requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

 private:
  struct State {
    Handler handler;
    std::mutex mutex;
    std::vector<HttpExchange> requests;
    std::atomic<bool> stopping{false};
  };

  class Handle : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req,
                       Poco::Net::HTTPServerResponse& res) override {
      HttpExchange exchange{req.getMethod(), req.getURI(), {}, {}};
      for (const auto& [name, value] : req) exchange.headers[name] = value;
      Poco::StreamCopier::copyToString(req.stream(), exchange.body);
      {
        std::lock_guard lock(state_->mutex);
        state_->requests.push_back(exchange);
      }
      HttpReply reply = state_->handler(exchange);
      auto until = std::chrono::steady_clock::now() + reply.delay;
      while (std::chrono::steady_clock::now() < until && !state_->stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      res.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.setContentLength(static_cast<std::streamsize>(reply.body.size()));
      res.send() << reply.body;
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
      return new Handle(state_);
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
  int port_ = 0;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

}  // namespace testsupport
