// Whom the routes answer, through the real route table: a name of another site pointed at this
// machine reads nothing but the label endpoints' replies; a page without an origin reads no
// records and keeps no idempotency keys; without a login the service routes answer this
// machine, which loopback peers are.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "printroad/dispatch.h"
#include "support/fake_spooler.h"
#include "support/form_label.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "test_server.h"
#include "util/json_read.h"
#include "webserver/idempotency.h"
#include "webserver/routes.h"

namespace {

using testsupport::RawConnection;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;

constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
constexpr const char* kOutcome = "Accept: application/vnd.printserver.outcome+json\r\n";

// The real routes on an open server (no login) with a journal, idempotency keys and a fake
// spooler; shutdown and heartbeats only counted.
class ReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts.config.Host = "127.0.0.1";
    ts.config.ExecPath = dir.path().string();
    ts.config.Version = "9.8.7";
    ts.config.SetPrinter("zebra");
    ts.server.machineName = "mybox";
    ts.server.sendHeartbeat = [](const configuration::Config&) { return std::string("{}"); };
    ts.server.exitProcess = [this](int) { ++exits; };
    backend.journal = journal.get();
    ts.server.backend = &backend;
    ts.server.idempotency = std::make_unique<webserver::IdempotencyStore>("");
    webserver::RegisterRoutes(ts.server);
    ts.Start();
  }

  // One request with the given Host line ("" for the usual 127.0.0.1).
  RawResponse send(const std::string& method, const std::string& target,
                   const std::string& headers = "", const std::string& body = "",
                   const std::string& host = "") {
    std::string text = RawRequest(method, target, headers, body);
    if (!host.empty()) {
      const std::string usual = "Host: 127.0.0.1\r\n";
      text.replace(text.find(usual), usual.size(), "Host: " + host + "\r\n");
    }
    auto r = RawExchange(ts.port, text);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  // Posts one label; returns the reply.
  RawResponse print(const std::string& zpl, const std::string& headers = "") {
    return send("POST", "/", std::string(kForm) + kOutcome + headers, testsupport::LabelField(zpl));
  }

  testsupport::TempDir dir{"reach-test"};
  std::unique_ptr<journal::Journal> journal = journal::Journal::Open("");
  fake::FakeSpooler spooler{{"zebra", "second"}};
  printroad::Backend backend{&spooler};
  webtest::TestServer ts;
  std::atomic<int> exits{0};
};

using HostGateTest = ReachTest;
using NullOriginJobsTest = ReachTest;
using MachineGateTest = ReachTest;

std::vector<std::string> lines(testsupport::LogCapture& log) { return log.Lines(); }

// A page at http://rebind.test:PORT, its name pointed at 127.0.0.1, is the same origin as
// whatever the server answers under that name: every reply it gets, it reads. It gets the label
// endpoints' and the public discovery routes' replies, and nothing else; the same requests
// addressed by the server's own names are answered.
TEST_F(HostGateTest, ANameOfAnotherSiteGetsOnlyTheLabelEndpoints) {
  const std::string label = testsupport::LabelField("^XA^FDrebound^XZ");
  // A program's record with its key: what the rebound page was after.
  ASSERT_EQ(print("^XA^FDprogram^XZ", "Idempotency-Key: order-7\r\n").status, 200);
  const std::string foreign = "rebind.test:" + std::to_string(ts.port);
  struct Case {
    std::string method, target, headers, body;
    bool answered;  // for the foreign name
  } cases[] = {
      // Label endpoints and discovery answer every name.
      {"POST", "/", kForm, label, true},
      {"OPTIONS", "/", "Origin: http://x.example\r\nAccess-Control-Request-Method: POST\r\n", "",
       true},
      {"POST", "/packlist", "Content-Type: application/json\r\n", R"({"order_number":"1"})", true},
      {"POST", "/preview", kForm, label, true},
      {"GET", "/info", "", "", true},
      {"GET", "/static/style.css", "", "", true},
      {"GET", "/cert.pem", "", "", true},
      // Records, printers and pages do not (every page's menu lists the printers).
      {"GET", "/test", "", "", false},
      {"GET", "/certificate", "", "", false},
      {"GET", "/", "", "", false},
      {"GET", "/nothing/here", "", "", false},
      {"GET", "/printers", "", "", false},
      {"GET", "/printers/status", "", "", false},
      {"GET", "/jobs", "", "", false},
      {"GET", "/jobs?source=post", "Sec-Fetch-Site: same-origin\r\n", "", false},
      {"GET", "/jobs/1", "", "", false},
      {"GET", "/jobs/1/preview", "", "", false},
      {"OPTIONS", "/jobs", "Origin: http://x.example\r\nAccess-Control-Request-Method: GET\r\n", "",
       false},
      {"GET", "/log", "", "", false},
      {"GET", "/config", "", "", false},
      {"GET", "/login", "", "", false},
      {"POST", "/logout", "", "", false},
      {"POST", "/heartbeat", "", "{}", false},
      {"GET", "/printer/second", "", "", false},
      {"POST", "/jobs/1/reprint", "", "", false},
      {"GET", "/shutdown", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const size_t printed = spooler.Jobs().size();
    RawResponse r = send(c.method, c.target, c.headers, c.body, foreign);
    if (c.answered) {
      EXPECT_NE(r.status, 421) << r.body;
      EXPECT_LT(r.status, 500) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 421);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with("421 Misdirected Request: ")) << r.body;
    EXPECT_EQ(r.body.find("order-7"), std::string::npos);
    EXPECT_EQ(r.body.find("zebra"), std::string::npos);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), std::nullopt);
    EXPECT_EQ(spooler.Jobs().size(), printed) << "a refused request printed";
  }
  EXPECT_EQ(exits.load(), 0);
  EXPECT_EQ(ts.config.Printer(), "zebra");

  // The server's own names: the same requests are answered.
  for (const std::string& own :
       std::vector<std::string>{"127.0.0.1:" + std::to_string(ts.port),
                                "localhost:" + std::to_string(ts.port), "MyBox.local", "[::1]"}) {
    for (const std::string target :
         {"/", "/printers", "/jobs", "/jobs/1", "/log", "/login", "/test", "/certificate"}) {
      SCOPED_TRACE(own + " " + target);
      RawResponse r = send("GET", target, "", "", own);
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  EXPECT_NE(send("GET", "/jobs").body.find("order-7"), std::string::npos);
}

// The label endpoints answer a rebound name, but its requests without an Origin (its GETs) are
// not the programs': it neither replays nor claims their keys.
TEST_F(HostGateTest, ARenamedPageKeepsKeysApartFromThePrograms) {
  const std::string foreign = "rebind.test:" + std::to_string(ts.port);
  auto slip = [&](const std::string& host) {
    return send("GET", "/packlist?idempotency_key=order-9", "Sec-Fetch-Site: same-origin\r\n", "",
                host);
  };
  ASSERT_FALSE(slip("").Header("Idempotent-Replayed").has_value());
  EXPECT_FALSE(slip(foreign).Header("Idempotent-Replayed").has_value()) << "the program's key";
  EXPECT_TRUE(slip(foreign).Header("Idempotent-Replayed").has_value()) << "its own key";
  EXPECT_TRUE(slip("").Header("Idempotent-Replayed").has_value());
  EXPECT_EQ(spooler.Jobs().size(), 2u);
  const std::vector<journal::Job> jobs = journal->List({});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].origin, "Host: rebind.test");
  EXPECT_EQ(jobs[1].origin, "");
}

// Each refusal is one log line, however long the name the request sent.
TEST_F(HostGateTest, TheRefusalIsLoggedInOneBoundedLine) {
  testsupport::LogCapture log;
  const std::string name = std::string(3000, 'a') + ".test";
  RawResponse r = send("GET", "/jobs?" + std::string(3000, 'q'), "", "", name + ":80");
  EXPECT_EQ(r.status, 421);
  const std::vector<std::string> l = lines(log);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].starts_with("Refused GET \"/jobs?qqq")) << l[0];
  EXPECT_NE(l[0].find("the Host header names another site: \"aaa"), std::string::npos) << l[0];
  EXPECT_LT(l[0].size(), 600u);
}

// Every sandboxed frame and data: page sends "Origin: null": one shared scope would let each
// read the others' records and replay their keys. Such a page prints, and that is all.
TEST_F(NullOriginJobsTest, APageWithoutAnOriginPrintsButKeepsNoKeysAndReadsNoRecords) {
  testsupport::LogCapture log;
  struct Scope {
    std::string name, headers;
    bool keysKept;
  } scopes[] = {
      {"Origin: null", "Origin: null\r\n", false},
      {"another null", "Origin: null\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"a cross-site request that names no origin", "Sec-Fetch-Site: cross-site\r\n", false},
      // A site of its own: its key replays for it.
      {"a shop", "Origin: https://shop.example\r\n", true},
  };
  for (const Scope& s : scopes) {
    SCOPED_TRACE(s.name);
    const size_t before = spooler.Jobs().size();
    for (int i = 0; i < 2; ++i) {
      RawResponse r = print("^XA^FDkeyed^XZ", s.headers + "Idempotency-Key: same-key\r\n");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Header("Idempotent-Replayed").has_value(), s.keysKept && i == 1);
      RawResponse slip = send("POST", "/packlist?idempotency_key=slip-key",
                              "Content-Type: application/json\r\n" + s.headers, "{}");
      EXPECT_EQ(slip.status, 200) << slip.body;
      EXPECT_EQ(slip.Header("Idempotent-Replayed").has_value(), s.keysKept && i == 1);
    }
    EXPECT_EQ(spooler.Jobs().size(), before + (s.keysKept ? 2 : 4));
  }
  const std::vector<std::string> l = lines(log);
  EXPECT_EQ(std::count(l.begin(), l.end(),
                       "Idempotency key \"same-key\" not kept: a page without an origin "
                       "(\"null\") has no keys"),
            4);

  // Records: none for a page without an origin, not even the ones it printed; the shop reads
  // its own.
  const int64_t nullJob = journal->List({}).back().id;
  for (const std::string headers :
       {"Origin: null\r\n", "Origin: NULL\r\n", "Sec-Fetch-Site: cross-site\r\n",
        "Origin: null\r\nAccess-Control-Request-Method: GET\r\n"}) {
    for (const std::string& target :
         std::vector<std::string>{"/jobs", "/jobs/" + std::to_string(nullJob)}) {
      SCOPED_TRACE(headers + target);
      const bool preflight = headers.find("Request-Method") != std::string::npos;
      RawResponse r = send(preflight ? "OPTIONS" : "GET", target, headers);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), std::nullopt);
      EXPECT_EQ(r.body.find("keyed"), std::string::npos);
      EXPECT_EQ(r.body.find("same-key"), std::string::npos);
    }
  }
  RawResponse shop = send("GET", "/jobs", "Origin: https://shop.example\r\n");
  ASSERT_EQ(shop.status, 200);
  EXPECT_EQ(shop.Header("Access-Control-Allow-Origin").value_or(""), "https://shop.example");
  auto list = util::json::Parse(shop.body);
  ASSERT_TRUE(list.has_value()) << shop.body;
  std::vector<std::string> origins;
  for (const auto& job : list->members.at(0).value.items) {
    for (const auto& m : job.members) {
      if (m.key == "origin") origins.push_back(m.value.text);
    }
  }
  EXPECT_EQ(origins, std::vector<std::string>(2, "https://shop.example"));
}

// Without a login the service routes answer clients on this machine: every loopback address.
// (Clients on other machines cannot be made here; MachineGateAdmits' table covers them.)
TEST_F(MachineGateTest, WithoutALoginLoopbackPeersUseTheServiceRoutes) {
  for (const char* source : {"127.0.0.1", "127.5.6.7"}) {
    struct Case {
      std::string method, target;
      int status;
    } cases[] = {
        {"GET", "/jobs", 200},
        {"GET", "/printers/status", 200},
        {"GET", "/log", 200},
        {"GET", "/config", 200},
        {"POST", "/heartbeat", 200},
        {"GET", "/printer/second", 302},
        {"GET", "/jobs/999/preview", 404},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(source) + " " + c.method + " " + c.target);
      RawConnection conn(ts.port, "127.0.0.1", source);
      ASSERT_TRUE(conn.Connected());
      ASSERT_TRUE(conn.Send(RawRequest(c.method, c.target, "", c.method == "POST" ? "{}" : "")));
      RawResponse r = conn.Read().value_or(RawResponse{});
      EXPECT_EQ(r.status, c.status) << r.body;
    }
  }
  EXPECT_EQ(ts.config.Printer(), "second");
}

}  // namespace
