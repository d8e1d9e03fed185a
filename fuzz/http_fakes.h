// A request and a response in memory, for targets that drive handlers and replies without a
// connection.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <string>
#include <vector>

namespace fuzzfake {

// Collects what a Reply sends: status and headers in the message itself, the body in `body`.
class Response : public Poco::Net::HTTPServerResponse {
 public:
  void sendContinue() override {}
  std::ostream& send() override {
    sent_ = true;
    return body;
  }
  void sendFile(const std::string&, const std::string&) override { sent_ = true; }
  void sendBuffer(const void* data, std::size_t length) override {
    sent_ = true;
    body.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  }
  void redirect(const std::string& uri, HTTPStatus status) override {
    set("Location", uri);
    setStatusAndReason(status);
    sent_ = true;
  }
  void requireAuthentication(const std::string&) override { sent_ = true; }
  bool sent() const override { return sent_; }

  // Every value of the header `name`, in the order added.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> values;
    for (auto it = find(name); it != end() && Poco::icompare(it->first, name) == 0; ++it) {
      values.push_back(it->second);
    }
    return values;
  }

  std::ostringstream body;

 private:
  bool sent_ = false;
};

// A request whose body is a fixed text.
class Request : public Poco::Net::HTTPServerRequest {
 public:
  explicit Request(std::string body = "") : body_(std::move(body)) {}

  std::istream& stream() override { return body_; }
  const Poco::Net::SocketAddress& clientAddress() const override { return address_; }
  const Poco::Net::SocketAddress& serverAddress() const override { return address_; }
  const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
  Poco::Net::HTTPServerResponse& response() const override { return response_; }
  bool secure() const override { return false; }

 private:
  std::istringstream body_;
  Poco::Net::SocketAddress address_{"127.0.0.1", 8080};
  Poco::AutoPtr<Poco::Net::HTTPServerParams> params_{new Poco::Net::HTTPServerParams};
  mutable Response response_;
};

}  // namespace fuzzfake
