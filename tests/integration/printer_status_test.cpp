// /printers/status end to end: the real server reads the private scheduler's queues and asks
// the sink behind them for its ~HS flags.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/printer_stack.h"
#include "support/server_process.h"

namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using testsupport::PrinterStack;
using testsupport::ServerProcess;

struct Response {
  int status = 0;
  std::string body;
  std::string location;
};

Response get(int port, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setTimeout(Poco::Timespan(30, 0));
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, target,
                             Poco::Net::HTTPMessage::HTTP_1_1);
  for (const auto& [name, value] : headers) req.add(name, value);
  session.sendRequest(req);
  Poco::Net::HTTPResponse res;
  std::istream& in = session.receiveResponse(res);
  Response out;
  out.status = res.getStatus();
  Poco::StreamCopier::copyToString(in, out.body);
  out.location = res.get("Location", "");
  return out;
}

class PrinterStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = &PrinterStack::Shared({"zebra", "second"});
    server_ = new ServerProcess();
    port_ = ServerProcess::FreePort();
    server_->WriteConfig(ServerProcess::ConfigJSON(port_));
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stdout() << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    stack_->SetPrinterFlags("");
    stack_->EnablePrinter("second");
  }

  // The reply's entry for `name`, after checking the reply is 200 JSON.
  static json printerOf(const std::string& name) {
    Response res = get(port_, "/printers/status");
    EXPECT_EQ(res.status, 200) << res.body;
    json body = json::parse(res.body);
    for (const auto& entry : body.at("printers"))
      if (entry.at("name") == name) return entry;
    ADD_FAILURE() << name << " is not in " << res.body;
    return json::object();
  }

  static PrinterStack* stack_;
  static ServerProcess* server_;
  static int port_;
};

PrinterStack* PrinterStatusTest::stack_ = nullptr;
ServerProcess* PrinterStatusTest::server_ = nullptr;
int PrinterStatusTest::port_ = 0;

TEST_F(PrinterStatusTest, ReadyPrintersShowTheSpoolersViewAndTheirOwnFlags) {
  Response res = get(port_, "/printers/status");
  ASSERT_EQ(res.status, 200) << res.body;
  json body = json::parse(res.body);
  ASSERT_EQ(body.at("printers").size(), 2u) << res.body;
  for (const auto& entry : body.at("printers")) {
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry.at("default"), entry.at("name") == "zebra");
    EXPECT_EQ(entry.at("state"), "idle");
    EXPECT_EQ(entry.at("accepting_jobs"), true);
    EXPECT_EQ(entry.at("jobs"), 0);
    EXPECT_THAT(entry.at("device").get<std::string>(), HasSubstr("socket://127.0.0.1:"));
    const json& flags = entry.at("printer_status");
    ASSERT_TRUE(flags.is_object());
    for (const char* flag : {"paper_out", "head_open", "ribbon_out", "paused", "buffer_full"})
      EXPECT_EQ(flags.at(flag), false) << flag;
    EXPECT_EQ(flags.at("labels_remaining"), 0);
  }
}

TEST_F(PrinterStatusTest, PaperOutAndHeadOpenShowAsThePrinterReportsThem) {
  size_t jobsBefore = stack_->JobCount();
  stack_->SetPrinterFlags("paper_out head_open formats=2 remaining=17");
  json zebra = printerOf("zebra");
  const json& flags = zebra.at("printer_status");
  ASSERT_TRUE(flags.is_object()) << zebra.dump();
  EXPECT_EQ(flags.at("paper_out"), true);
  EXPECT_EQ(flags.at("head_open"), true);
  EXPECT_EQ(flags.at("ribbon_out"), false);
  EXPECT_EQ(flags.at("paused"), false);
  EXPECT_EQ(flags.at("formats_in_buffer"), 2);
  EXPECT_EQ(flags.at("labels_remaining"), 17);

  stack_->SetPrinterFlags("ribbon_out paused");
  zebra = printerOf("zebra");
  EXPECT_EQ(zebra.at("printer_status").at("paper_out"), false);
  EXPECT_EQ(zebra.at("printer_status").at("head_open"), false);
  EXPECT_EQ(zebra.at("printer_status").at("ribbon_out"), true);
  EXPECT_EQ(zebra.at("printer_status").at("paused"), true);
  // Asking printed nothing.
  EXPECT_EQ(stack_->JobCount(), jobsBefore);
}

TEST_F(PrinterStatusTest, AStoppedQueueShowsTheSpoolersStateAndReason) {
  stack_->DisablePrinter("second", "Out for lunch");
  json second = printerOf("second");
  EXPECT_EQ(second.at("state"), "stopped") << second.dump();
  EXPECT_EQ(second.at("message"), "Out for lunch");
  EXPECT_THAT(second.at("reasons").get<std::vector<std::string>>(), Contains("paused"));
  EXPECT_EQ(printerOf("zebra").at("state"), "idle");
}

TEST_F(PrinterStatusTest, PagesOfOtherSitesAreRefused) {
  // Another site's page that embeds the address as an image must not make printers answer
  // (or print) ~HS.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}},
           {{"Origin", "https://evil.example"}}}) {
    Response res = get(port_, "/printers/status", headers);
    EXPECT_EQ(res.status, 403) << headers.front().first;
    EXPECT_THAT(res.body, ::testing::Not(HasSubstr("zebra")));
  }
  Response own = get(
      port_, "/printers/status",
      {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_THAT(own.body, HasSubstr("zebra"));
}

TEST(PrinterStatusGate, NeedsTheLoginWhenOneIsConfigured) {
  PrinterStack::Shared({"zebra", "second"});
  ServerProcess server;
  int port = ServerProcess::FreePort();
  server.WriteConfig(
      ServerProcess::ConfigJSON(port, R"("username": "admin", "password": "secret")"));
  server.Start();
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout() << server.Stderr();
  Response res = get(port, "/printers/status");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location, "/login");
  EXPECT_THAT(res.body, ::testing::Not(HasSubstr("zebra")));
}

}  // namespace
