// The job journal through the real server: every label recorded with its source and fate,
// read back through /jobs, each site seeing only its own jobs, and nothing acknowledged lost
// when the server is killed.
#include "journal/journal.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "embed/embed.h"
#include "pictures/decode.h"
#include "support/form_label.h"
#include "support/gfa_decode.h"
#include "support/printer_stack.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::PrinterStack;
using testsupport::ServerProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;

  json JSON() const {
    auto parsed = json::parse(body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << body;
    return parsed;
  }
};

Response exchange(int port, const std::string& method, const std::string& target,
                  const Headers& headers = {}, const std::string& contentType = "",
                  const std::string& body = "") {
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  session.setTimeout(Poco::Timespan(60, 0));
  Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  if (!contentType.empty()) req.setContentType(contentType);
  if (method == "POST") req.setContentLength(static_cast<std::streamsize>(body.size()));
  for (const auto& [k, v] : headers) req.add(k, v);
  session.sendRequest(req) << body;
  Poco::Net::HTTPResponse res;
  std::istream& in = session.receiveResponse(res);
  Response out;
  out.status = res.getStatus();
  Poco::StreamCopier::copyToString(in, out.body);
  for (const auto& [k, v] : res) out.headers[k] = v;
  return out;
}

// A form post of one base64 label; `extra` are more url-encoded fields ("&printer=x").
Response postLabel(int port, const std::string& zpl, Headers headers = {},
                   const std::string& extra = "") {
  headers.emplace_back("Accept", "application/vnd.printserver.outcome+json");
  return exchange(port, "POST", "/", headers, "application/x-www-form-urlencoded",
                  testsupport::LabelField(zpl) + extra);
}

std::vector<int64_t> idsOf(const json& list) {
  std::vector<int64_t> ids;
  for (const auto& job : list["jobs"]) ids.push_back(job["id"].get<int64_t>());
  return ids;
}

class JournalEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = &PrinterStack::Shared({"zebra"}); }

  // Starts `server` on `port` with the test configuration plus `extra` members.
  void start(ServerProcess& server, int port, std::string_view extra = "") {
    server.WriteConfig(ServerProcess::ConfigJSON(port, extra));
    server.Start();
    ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout() << server.Stderr();
  }

  static PrinterStack* stack_;
};

PrinterStack* JournalEndToEnd::stack_ = nullptr;

// Stops the queue "zebra" (its jobs wait) for the life of the object.
class HeldQueue {
 public:
  explicit HeldQueue(PrinterStack& stack) : stack_(stack) {
    stack_.DisablePrinter("zebra", "stopped by the test");
  }
  ~HeldQueue() { stack_.EnablePrinter("zebra"); }
  HeldQueue(const HeldQueue&) = delete;
  HeldQueue& operator=(const HeldQueue&) = delete;

 private:
  PrinterStack& stack_;
};

TEST_F(JournalEndToEnd, EveryLabelIsRecordedAndEachSiteReadsOnlyItsOwnJobs) {
  ServerProcess server;
  const int port = ServerProcess::FreePort();
  start(server, port);
  const size_t before = stack_->JobCount();

  const Headers shopA = {{"Origin", "https://a.example"}};
  const Headers shopB = {{"Origin", "https://b.example"}};
  Response a = postLabel(port, "^XA^FDshop a^XZ", shopA);
  Response b = postLabel(port, "^XA^FDshop b^XZ", shopB);
  Response plain = postLabel(port, "^XA^FDcurl^XZ", {{"Idempotency-Key", "order-9"}});
  Response slip =
      exchange(port, "POST", "/packlist", {}, "application/json", R"({"order_number":"7"})");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(slip.status, 200) << slip.body;
  EXPECT_EQ(stack_->WaitForJobs(before, 4).size(), 4u);
  EXPECT_TRUE(stack_->WaitUntilIdle());

  const json aLabel = a.JSON()["labels"][0];
  EXPECT_EQ(aLabel["state"], "sent");
  const int64_t idA = aLabel["journal_id"].get<int64_t>();
  const int64_t idB = b.JSON()["labels"][0]["journal_id"].get<int64_t>();
  const int64_t idPlain = plain.JSON()["labels"][0]["journal_id"].get<int64_t>();
  EXPECT_GT(idB, idA);
  EXPECT_GT(idPlain, idB);

  // A program that names no site reads every record, newest first, never the bytes.
  Response all = exchange(port, "GET", "/jobs");
  ASSERT_EQ(all.status, 200) << all.body;
  const json list = all.JSON();
  const std::vector<int64_t> ids = idsOf(list);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(std::vector<int64_t>(ids.begin() + 1, ids.end()),
            (std::vector<int64_t>{idPlain, idB, idA}));
  const json& newest = list["jobs"][0];
  EXPECT_EQ(newest["source"], "packlist");
  EXPECT_EQ(newest["detail"], "/packlist");
  const json& curl = list["jobs"][1];
  EXPECT_EQ(curl["source"], "post");
  EXPECT_EQ(curl["printer"], "zebra");
  EXPECT_EQ(curl["road"], "raw");
  EXPECT_EQ(curl["idempotency_key"], "order-9");
  EXPECT_TRUE(curl["state"] == "sent" || curl["state"] == "completed") << curl["state"];
  EXPECT_NE(curl["spooler_job"], "");
  EXPECT_EQ(curl["content_kept"], true);
  EXPECT_EQ(all.body.find("curl^XZ"), std::string::npos) << "a label's bytes were shown";
  EXPECT_EQ(all.body.find(util::EncodeBase64("^XA^FDcurl^XZ")), std::string::npos);
  EXPECT_EQ(all.headers.count("Access-Control-Allow-Origin"), 0u);

  // A shop reads its own jobs, with CORS for its origin alone, and nothing of others.
  Response mine = exchange(port, "GET", "/jobs", shopA);
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(idsOf(mine.JSON()), std::vector<int64_t>{idA});
  EXPECT_EQ(mine.headers["Access-Control-Allow-Origin"], "https://a.example");
  Response own = exchange(port, "GET", "/jobs/" + std::to_string(idA), shopA);
  ASSERT_EQ(own.status, 200) << own.body;
  const json history = own.JSON()["history"];
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[0]["state"], "queued");
  EXPECT_EQ(history[1]["state"], "sent");
  EXPECT_EQ(exchange(port, "GET", "/jobs/" + std::to_string(idB), shopA).status, 404);
  EXPECT_EQ(exchange(port, "GET", "/jobs/" + std::to_string(idPlain), shopA).status, 404);

  // The server's own pages post as a browser does from them: recorded as the page's.
  Response page = postLabel(
      port, "^XA^FDtest label^XZ",
      {{"Origin", "http://127.0.0.1:" + std::to_string(port)}, {"Sec-Fetch-Site", "same-origin"}});
  const int64_t idPage = page.JSON()["labels"][0]["journal_id"].get<int64_t>();
  EXPECT_EQ(exchange(port, "GET", "/jobs/" + std::to_string(idPage)).JSON()["source"], "page");
  ASSERT_EQ(stack_->WaitForJobs(before, 5).size(), 5u);

  // Filters and pages, once the follower has seen every job printed.
  for (int i = 0; i < 100; ++i) {
    if (idsOf(exchange(port, "GET", "/jobs?state=completed").JSON()).size() == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  struct Case {
    std::string query;
    int status;
    std::vector<int64_t> ids;
  } cases[] = {
      {"?source=post", 200, {idPlain, idB, idA}},
      {"?source=packlist&state=completed", 200, {ids[0]}},
      {"?state=sent", 200, {}},
      {"?printer=nowhere", 200, {}},
      {"?limit=2", 200, {idPage, ids[0]}},
      {"?limit=2&before=" + std::to_string(idPlain), 200, {idB, idA}},
      {"?state=done", 400, {}},
      {"?limit=0", 400, {}},
      {"?since=x", 400, {}},
  };
  for (const Case& c : cases) {
    Response r = exchange(port, "GET", "/jobs" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(idsOf(r.JSON()), c.ids) << c.query;
    }
  }
  EXPECT_EQ(exchange(port, "GET", "/jobs?limit=2").JSON()["next"], ids[0]);
  EXPECT_EQ(exchange(port, "GET", "/jobs/999999").status, 404);
  EXPECT_EQ(exchange(port, "GET", "/jobs/abc").status, 404);
  EXPECT_EQ(exchange(port, "DELETE", "/jobs/" + std::to_string(idA)).status, 405);

  // The journal is one owner-only file beside config.json.
  const fs::path file = server.Path("journal.db");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

// Each label is followed at the spooler to its end: `wait` answers once it printed (or failed
// at once for a printer that does not exist), and a job the stopped queue still holds when its
// `expires_in` passes is canceled and never prints.
TEST_F(JournalEndToEnd, JobsAreFollowedToTheirEndAndExpiredOnesNeverPrint) {
  ServerProcess server;
  const int port = ServerProcess::FreePort();
  start(server, port);

  size_t before = stack_->JobCount();
  Response printed = postLabel(port, "^XA^FDfollowed^XZ", {}, "&wait=20");
  ASSERT_EQ(printed.status, 200) << printed.body;
  const json label = printed.JSON()["labels"][0];
  EXPECT_EQ(label["state"], "completed") << printed.body;
  EXPECT_EQ(stack_->WaitForJobs(before, 1).size(), 1u);
  const json record =
      exchange(port, "GET", "/jobs/" + std::to_string(label["journal_id"].get<int64_t>())).JSON();
  std::vector<std::string> states;
  for (const auto& e : record["history"]) states.push_back(e["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "sent", "completed"}));

  Response missing = postLabel(port, "^XA^FDmissing^XZ", {}, "&wait=20&printer=nowhere");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.JSON()["labels"][0]["state"], "failed");
  EXPECT_NE(missing.JSON()["labels"][0]["error"], "");

  EXPECT_EQ(postLabel(port, "^XA^XZ", {}, "&wait=61").status, 400);
  EXPECT_EQ(postLabel(port, "^XA^XZ", {}, "&expires_in=0").status, 400);
  EXPECT_EQ(exchange(port, "POST", "/packlist?wait=x", {}, "application/json", "{}").status, 400);

  // A stopped queue holds the job; its expiry cancels it there.
  ASSERT_TRUE(stack_->WaitUntilIdle());
  before = stack_->JobCount();
  HeldQueue stopped(*stack_);
  Response stale = postLabel(port, "^XA^FDstale^XZ", {}, "&wait=3");
  EXPECT_EQ(stale.JSON()["labels"][0]["state"], "sent") << "a held job counted as ended";
  const int64_t staleId = stale.JSON()["labels"][0]["journal_id"].get<int64_t>();
  Response expiring = postLabel(port, "^XA^FDexpiring^XZ", {}, "&wait=20&expires_in=1");
  EXPECT_EQ(expiring.JSON()["labels"][0]["state"], "expired") << expiring.body;
  stack_->EnablePrinter("zebra");
  // The first held job prints once the queue runs again; the expired one never does.
  EXPECT_EQ(stack_->WaitForJobs(before, 1).size(), 1u);
  ASSERT_TRUE(stack_->WaitUntilIdle());
  const auto all = stack_->WaitForJobs(before, 2, std::chrono::seconds(2));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("stale"), std::string::npos);
  // Held jobs were looked at less and less often: the follower sees the end within its
  // quiet interval.
  for (int i = 0; i < 300; ++i) {
    if (exchange(port, "GET", "/jobs/" + std::to_string(staleId)).JSON()["state"] == "completed")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(exchange(port, "GET", "/jobs/" + std::to_string(staleId)).JSON()["state"], "completed");
}

// A reprint sends the kept bytes again as a record of its own; a cancel stops a job the
// spooler still holds. Both refuse other sites; without kept bytes there is nothing to reprint.
TEST_F(JournalEndToEnd, ReprintAndCancel) {
  ServerProcess server;
  const int port = ServerProcess::FreePort();
  start(server, port);
  ASSERT_TRUE(stack_->WaitUntilIdle());
  size_t before = stack_->JobCount();
  Response first = postLabel(port, "^XA^FDagain^XZ", {}, "&wait=20");
  const int64_t id = first.JSON()["labels"][0]["journal_id"].get<int64_t>();
  const std::string reprintPath = "/jobs/" + std::to_string(id) + "/reprint";

  Response refused = exchange(port, "POST", reprintPath, {{"Origin", "https://a.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.count("Access-Control-Allow-Origin"), 0u) << "the refusal is readable";
  Response again = exchange(port, "POST", reprintPath + "?wait=20");
  ASSERT_EQ(again.status, 200) << again.body;
  const json label = again.JSON()["labels"][0];
  EXPECT_EQ(label["state"], "completed");
  const int64_t copy = label["journal_id"].get<int64_t>();
  EXPECT_NE(copy, id);
  const auto jobs = stack_->WaitForJobs(before, 2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], jobs[1]) << "the reprint differs from the first print";
  const json record = exchange(port, "GET", "/jobs/" + std::to_string(copy)).JSON();
  EXPECT_EQ(record["source"], "reprint");
  EXPECT_EQ(record["reprint_of"], id);

  // Cancel: a job held by a stopped queue never prints.
  ASSERT_TRUE(stack_->WaitUntilIdle());
  before = stack_->JobCount();
  HeldQueue stopped(*stack_);
  Response held = postLabel(port, "^XA^FDheld^XZ");
  const int64_t heldId = held.JSON()["labels"][0]["journal_id"].get<int64_t>();
  const std::string cancelPath = "/jobs/" + std::to_string(heldId) + "/cancel";
  EXPECT_EQ(exchange(port, "POST", cancelPath, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  Response canceled = exchange(port, "POST", cancelPath);
  ASSERT_EQ(canceled.status, 200) << canceled.body;
  EXPECT_EQ(canceled.JSON()["state"], "canceled");
  EXPECT_EQ(exchange(port, "POST", cancelPath).status, 409) << "an ended job was canceled again";
  stack_->EnablePrinter("zebra");
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_TRUE(stack_->WaitForJobs(before, 1, std::chrono::seconds(2)).empty());
  EXPECT_EQ(exchange(port, "POST", "/jobs/999999/reprint").status, 404);
}

// A printed picture's record shows the dots that reached the printer; raw labels come back as
// their text; another site sees no preview at all.
TEST_F(JournalEndToEnd, PreviewsOfRecordsShowWhatPrinted) {
  ServerProcess server;
  const int port = ServerProcess::FreePort();
  start(server, port);
  ASSERT_TRUE(stack_->WaitUntilIdle());
  const size_t before = stack_->JobCount();
  const std::string logo = embed::Asset("embed/logo1x.png").value_or("");
  ASSERT_FALSE(logo.empty());
  Response printed = postLabel(port, logo, {}, "&dither=ordered");
  ASSERT_EQ(printed.status, 200) << printed.body;
  const int64_t id = printed.JSON()["labels"][0]["journal_id"].get<int64_t>();
  const auto sent = stack_->WaitForJobs(before, 1);
  ASSERT_EQ(sent.size(), 1u);
  auto labels = gfa::ParseLabels(sent[0]);
  ASSERT_TRUE(labels.has_value()) << labels.error();
  const gfa::Label& label = labels->front();

  Response preview = exchange(port, "GET", "/jobs/" + std::to_string(id) + "/preview");
  ASSERT_EQ(preview.status, 200) << preview.body;
  const json record = preview.JSON()["labels"][0];
  EXPECT_EQ(record["road"], "image");
  auto png = util::DecodeBase64(record["images"][0]["png"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  auto shown = pictures::DecodePicture(*png);
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // Drawn from the label's corner to the far edge of the picture.
  ASSERT_EQ(shown->Width(), label.x + label.graphic.bytes_per_row * 8);
  ASSERT_EQ(shown->Height(), label.y + label.graphic.height);
  int wrong = 0;
  for (int y = 0; y < shown->Height(); ++y) {
    for (int x = 0; x < shown->Width(); ++x) {
      const bool want =
          x >= label.x && y >= label.y && label.graphic.Black(x - label.x, y - label.y);
      wrong += shown->Black(x, y) != want;
    }
  }
  EXPECT_EQ(wrong, 0);

  const std::string zpl = "^XA^FO20,20^A0N,30,30^FDpreviewed^FS^XZ";
  const int64_t rawId = postLabel(port, zpl).JSON()["labels"][0]["journal_id"].get<int64_t>();
  const json raw =
      exchange(port, "GET", "/jobs/" + std::to_string(rawId) + "/preview").JSON()["labels"][0];
  EXPECT_EQ(raw["road"], "raw");
  EXPECT_EQ(raw["text"], zpl);
  EXPECT_EQ(raw["language"], "zpl");

  Response foreign = exchange(port, "GET", "/jobs/" + std::to_string(id) + "/preview",
                              {{"Origin", "https://shop.example"}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(exchange(port, "GET", "/jobs/999999/preview").status, 404);
  ASSERT_TRUE(stack_->WaitUntilIdle());
}

TEST_F(JournalEndToEnd, NothingToReprintWhenNoBytesAreKept) {
  ServerProcess server;
  const int port = ServerProcess::FreePort();
  start(server, port, R"("journal_content_hours": 0)");
  Response first = postLabel(port, "^XA^FDonce^XZ");
  const int64_t id = first.JSON()["labels"][0]["journal_id"].get<int64_t>();
  EXPECT_EQ(exchange(port, "GET", "/jobs/" + std::to_string(id)).JSON()["content_kept"], false);
  EXPECT_EQ(exchange(port, "POST", "/jobs/" + std::to_string(id) + "/reprint").status, 410);
  ASSERT_TRUE(stack_->WaitUntilIdle());

  // A label larger than the whole content limit keeps no bytes, and its record says why; one
  // within the limit that failed keeps its own for a reprint once the printer is there.
  ServerProcess limited;
  const int limitedPort = ServerProcess::FreePort();
  start(limited, limitedPort, R"("journal_content_mb": 1)");
  const std::string large = "^XA^FD" + std::string((size_t{3} << 19), 'x') + "^XZ";
  Response failed = postLabel(limitedPort, large, {}, "&printer=nowhere");
  EXPECT_EQ(failed.status, 502);
  const std::string path =
      "/jobs/" + std::to_string(failed.JSON()["labels"][0]["journal_id"].get<int64_t>());
  const json record = exchange(limitedPort, "GET", path).JSON();
  EXPECT_EQ(record["content_kept"], false);
  EXPECT_EQ(record["content_note"],
            "not kept: " + std::to_string(large.size()) +
                " bytes exceed the journal's content limit of 1048576 bytes (journal_content_mb)");
  Response gone = exchange(limitedPort, "POST", path + "/reprint");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.JSON()["error"],
            "the label's bytes were " + record["content_note"].get<std::string>());
  Response small = postLabel(limitedPort, "^XA^FDsmall^XZ", {}, "&printer=nowhere");
  const json kept =
      exchange(limitedPort, "GET",
               "/jobs/" + std::to_string(small.JSON()["labels"][0]["journal_id"].get<int64_t>()))
          .JSON();
  EXPECT_EQ(kept["state"], "failed");
  EXPECT_EQ(kept["content_kept"], true);
  EXPECT_FALSE(kept.contains("content_note"));
}

TEST_F(JournalEndToEnd, SwitchedOffNothingIsRecordedAndLabelsStillPrint) {
  ServerProcess server;
  const int port = ServerProcess::FreePort();
  start(server, port, R"("journal": false)");
  const size_t before = stack_->JobCount();
  Response printed = postLabel(port, "^XA^FDunrecorded^XZ", {{"Idempotency-Key", "k-1"}});
  EXPECT_EQ(printed.status, 200);
  EXPECT_TRUE(printed.JSON()["labels"][0]["journal_id"].is_null());
  EXPECT_EQ(stack_->WaitForJobs(before, 1).size(), 1u);
  EXPECT_EQ(exchange(port, "GET", "/jobs").status, 503);
  EXPECT_FALSE(fs::exists(server.Path("journal.db")));
  EXPECT_TRUE(fs::exists(server.Path("idempotency-keys.jsonl"))) << "the keys were not kept";
  EXPECT_TRUE(stack_->WaitUntilIdle());
}

// Labels posted by several clients while the server is killed: every label whose reply came
// back is in the journal exactly once, with its bytes.
TEST_F(JournalEndToEnd, AcknowledgedLabelsSurviveTheServerBeingKilled) {
  ServerProcess server;
  const int port = ServerProcess::FreePort();
  start(server, port);
  constexpr int kClients = 4;
  constexpr int kEach = 250;
  std::atomic<int> acknowledged{0};
  std::vector<std::set<int>> acked(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const int n = c * kEach + i;
        try {
          // An unknown printer: the spooler refuses at once, and the label is recorded all
          // the same.
          Response r =
              postLabel(port, "^XA^FDlabel " + std::to_string(n) + "^XZ", {}, "&printer=nowhere");
          if (r.status != 502) return;
          acked[c].insert(n);
          ++acknowledged;
        } catch (const Poco::Exception&) {
          return;  // the server is gone
        }
      }
    });
  }
  while (acknowledged < 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(server.Pid(), SIGKILL);
  for (auto& t : clients) t.join();
  for (int i = 0; i < 100 && server.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(server.Running());

  auto journal = journal::Journal::Open(server.Path("journal.db"));
  ASSERT_EQ(journal->File(), server.Path("journal.db")) << "the journal was not readable";
  std::map<std::string, int> recorded;  // content -> records
  journal::Filter page;
  page.limit = 500;
  for (;;) {
    auto jobs = journal->List(page);
    for (const auto& job : jobs) ++recorded[journal->Content(job.id).value_or("")];
    if (jobs.size() < 500) break;
    page.before = jobs.back().id;
  }
  int checked = 0;
  for (const auto& set : acked) {
    for (int n : set) {
      EXPECT_EQ(recorded["^XA^FDlabel " + std::to_string(n) + "^XZ"], 1) << n;
      ++checked;
    }
  }
  EXPECT_GE(checked, 300);
}

}  // namespace
