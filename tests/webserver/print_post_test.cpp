// The label endpoint in process, against a spooler that can hold a job in flight: idempotency
// keys (a key still being printed answers 409 after a bounded wait, and keys of other origins
// are neither held up nor answered by it), bodies that say nothing and the redirect rule.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "printroad/dispatch.h"
#include "support/fake_spooler.h"
#include "support/form_label.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "test_server.h"
#include "util/base64.h"
#include "webserver/idempotency.h"
#include "webserver/routes.h"

namespace {

using testsupport::RawConnection;
using testsupport::RawRequest;
using testsupport::RawResponse;

// The fake spooler, except that opening the printer "slow" waits until the test lets it go.
class HoldingSpooler : public fake::FakeSpooler {
 public:
  using FakeSpooler::FakeSpooler;

  std::expected<std::unique_ptr<printer::Printer>, printer::Error> Open(
      std::string_view name) override {
    if (name == "slow") {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return FakeSpooler::Open(name);
  }

  // Waits until a job for "slow" is being held; false when none came in time.
  bool WaitUntilHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return held_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

class LabelKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts.config.SetPrinter("zebra");
    ts.server.backend = &backend;
    ts.server.idempotency = std::make_unique<webserver::IdempotencyStore>(
        "", webserver::IdempotencyLimits{.max_wait = std::chrono::milliseconds(300)});
    webserver::RegisterRoutes(ts.server);
    ts.Start();
  }
  void TearDown() override { spooler.Release(); }

  // A label post with `key`, sent on a connection of its own; the reply is read by the future.
  std::future<RawResponse> post(const std::string& label, const std::string& printer,
                                const std::string& key, const std::string& headers = "") {
    const std::string body = testsupport::LabelField(label) + "&printer=" + printer;
    const std::string request =
        RawRequest("POST", "/",
                   "Content-Type: application/x-www-form-urlencoded\r\nIdempotency-Key: " + key +
                       "\r\n" + headers,
                   body);
    return std::async(std::launch::async, [this, request] {
      RawConnection c(ts.port);
      RawResponse none;
      if (!c.Connected() || !c.Send(request)) return none;
      return c.Read(std::chrono::seconds(60)).value_or(none);
    });
  }

  HoldingSpooler spooler{{"zebra", "slow"}};
  printroad::Backend backend{&spooler};
  testsupport::LogCapture log;
  webtest::TestServer ts;
};

TEST_F(LabelKeyTest, KeyStillBeingPrintedAnswers409AndOtherOriginsAreNotHeldUp) {
  auto first = post("^XA^FDfirst^XZ", "slow", "order-9");
  ASSERT_TRUE(spooler.WaitUntilHeld());

  // The same key again while the first is in the spooler: told so after a short wait.
  RawResponse again = post("^XA^FDfirst^XZ", "slow", "order-9").get();
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.body,
            "Idempotency key order-9 is still being printed by an earlier request; try again "
            "later\n");
  EXPECT_EQ(again.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");

  // Another site's request with the same key is its own: it prints at once.
  RawResponse other =
      post("^XA^FDother^XZ", "zebra", "order-9", "Origin: https://evil.example\r\n").get();
  EXPECT_EQ(other.status, 200) << other.body;

  spooler.Release();
  EXPECT_EQ(first.get().status, 200);
  std::vector<std::string> printed;
  for (const auto& job : spooler.Jobs()) printed.push_back(job.printer + " " + job.data);
  EXPECT_EQ(printed, (std::vector<std::string>{"zebra ^XA^FDother^XZ", "slow ^XA^FDfirst^XZ"}));

  // Once printed, the key answers with its outcome, for each origin its own.
  RawResponse repeated = post("^XA^FDfirst^XZ", "slow", "order-9").get();
  EXPECT_EQ(repeated.status, 200);
  EXPECT_EQ(repeated.Header("Idempotent-Replayed").value_or(""), "true");
  RawResponse fresh =
      post("^XA^FDshop^XZ", "zebra", "order-9", "Origin: https://shop.example\r\n").get();
  EXPECT_EQ(fresh.status, 200);
  EXPECT_FALSE(fresh.Header("Idempotent-Replayed").has_value());
  EXPECT_EQ(spooler.Jobs().size(), 3u);
}

// A multipart head that names no usable boundary: its body contributes nothing, and the
// query's label prints as it would with no body at all.
TEST_F(LabelKeyTest, MultipartWithoutBoundaryLeavesTheQueryLabelToPrint) {
  const std::string label = util::EncodeBase64("^XA^FDquery^XZ");
  for (const std::string type : {"multipart/form-data", "multipart/form-data; boundary="}) {
    SCOPED_TRACE(type);
    const size_t before = spooler.Jobs().size();
    auto r = testsupport::RawExchange(
        ts.port, RawRequest("POST", "/?label=" + label, "Content-Type: " + type + "\r\n",
                            "--x\r\nContent-Disposition: form-data; name=\"label\"\r\n\r\n"
                            "ignored\r\n--x--\r\n"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(spooler.Jobs().size(), before + 1);
    EXPECT_EQ(spooler.Jobs().back().data, "^XA^FDquery^XZ");
  }
}

// redirect_url names an http(s) address or a path; anything else is refused before a label
// prints, with the reason.
TEST_F(LabelKeyTest, RedirectToAnythingButAnAddressOrPathPrintsNothing) {
  struct Case {
    std::string redirect;  // URL-encoded
    int status;
    std::string answer;  // Location, or the refusal's text
  };
  const std::vector<Case> cases = {
      {"%2Forders%2F1", 302, "/orders/1"},
      {"https%3A%2F%2Fshop.example%2Fdone", 302, "https://shop.example/done"},
      {"javascript%3Aalert(1)", 400, "redirect_url must be an http: or https: address or a path\n"},
      {"%20%20Data%3Atext%2Fhtml%2Cx", 400,
       "redirect_url must be an http: or https: address or a path\n"},
      {"%2Fok%0D%0ASet-Cookie%3A%20a%3Db", 400, "redirect_url may hold no control characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    const size_t before = spooler.Jobs().size();
    auto r = testsupport::RawExchange(
        ts.port, RawRequest("POST", "/", "Content-Type: application/x-www-form-urlencoded\r\n",
                            testsupport::LabelField("^XA^FDr^XZ") + "&redirect_url=" + c.redirect));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 302) {
      EXPECT_EQ(r->Header("Location").value_or(""), c.answer);
      EXPECT_EQ(spooler.Jobs().size(), before + 1);
    } else {
      EXPECT_EQ(r->body, c.answer);
      EXPECT_EQ(r->Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_FALSE(r->Header("Location").has_value());
      EXPECT_EQ(spooler.Jobs().size(), before) << "printed although refused";
    }
  }
}

}  // namespace
