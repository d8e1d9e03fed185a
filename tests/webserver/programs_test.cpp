// Programs and the login: the api_token on the print routes (not the pages), the 401 a program
// gets instead of the login page, the limit on failed tokens, preflights, logout, and the log
// page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_spooler.h"
#include "support/form_label.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "test_server.h"
#include "util/json_read.h"
#include "webserver/routes.h"

namespace {

using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;

// Checks which requests pass when a login is set, by looking at the status, headers and JSON error
// of each reply and at what reached the fake spooler. The fixture configures the login, the token
// and a clock of its own before the server starts. Failed tokens and logins add up on the server,
// so the order of requests within a test matters, and one more failure can turn a later 401 into a
// 429. Waits are passed by moving the clock with advance and not by sleeping.
constexpr const char* kToken = "4f1c2a9e-token-for-the-shipping-program";
// Ends with its own CRLF, as every header piece here must, so that pieces can be joined in any
// order.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts.config.Username = "admin";
    ts.config.Password = "pw";
    // The call is virtual and made from SetUp, where the object is complete, so a derived
    // fixture's token is used. In a constructor the base version would run.
    ts.config.ApiToken = apiToken();
    ts.config.Host = "127.0.0.1";
    // The log page looks for log.log in this directory, so the test of that page writes its file
    // there.
    ts.config.ExecPath = dir.path().string();
    ts.config.SetPrinter("zebra");
    ts.server.backend = &backend;
    // The server may ask for the time on a thread of its own while the test moves it, hence the
    // atomic now_.
    ts.server.clock = [this] { return now_.load(); };
    webserver::RegisterRoutes(ts.server);
    ts.Start();
  }
  virtual std::string apiToken() const { return kToken; }

  RawResponse send(const std::string& method, const std::string& target,
                   const std::string& headers = "", const std::string& body = "") {
    auto r = RawExchange(ts.port, RawRequest(method, target, headers, body));
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  // Each call logs in anew and opens a separate session. Of the cookie only the part before the
  // first semicolon is kept, so "session=abc; Path=/" becomes "session=abc", the form a Cookie
  // header takes. It fails while logins are being held up, so call it before provoking failures.
  std::string session() {
    RawResponse r = send("POST", "/login", kForm, "username=admin&password=pw");
    EXPECT_EQ(r.status, 302);
    std::string cookie = r.Header("Set-Cookie").value_or("");
    return cookie.substr(0, cookie.find(';'));
  }

  // A request of `method` from the loopback address `source`.
  RawResponse sendFrom(const char* source, const std::string& method, const std::string& target,
                       const std::string& headers = "", const std::string& body = "") {
    // The last argument is the address the connection comes from, which lets one machine appear
    // under several loopback addresses.
    testsupport::RawConnection c(ts.port, "127.0.0.1", source);
    EXPECT_TRUE(c.Connected()) << source;
    EXPECT_TRUE(c.Send(RawRequest(method, target, headers, body)));
    return c.Read().value_or(RawResponse{});
  }

  // Reads and then stores in two steps, which is enough as long as only the test's thread moves
  // the clock.
  void advance(std::chrono::seconds by) { now_ = now_.load() + by; }

  // Starts 1000 hours after the clock's zero, so a time point left at its default lies well in the
  // past.
  std::atomic<webserver::LoginThrottle::Clock::time_point> now_{
      webserver::LoginThrottle::Clock::time_point() + std::chrono::hours(1000)};
  testsupport::TempDir dir{"programs-test"};
  fake::FakeSpooler spooler{{"zebra"}};
  printroad::Backend backend{&spooler};
  // Declared last and so destroyed first: the server's clock, backend and directory are still
  // there while it goes down.
  webtest::TestServer ts;
};

// An empty token stands for none configured. The override is private, but SetUp still reaches it
// through the virtual call.
class NoTokenTest : public ProgramsTest {
  std::string apiToken() const override { return ""; }
};

// Takes the first member whatever its key, so the error has to come first in the reply. A body
// that is no JSON object with members is returned inside a marker, which shows it in the failed
// comparison.
std::string errorOf(const RawResponse& r) {
  auto value = util::json::Parse(r.body);
  if (!value || value->members.empty()) return "<not JSON: " + r.body + ">";
  return value->members.front().value.text;
}

TEST_F(ProgramsTest, TheTokenOpensThePrintRoutesAndNothingElse) {
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string label = testsupport::LabelField("^XA^FDtoken^FS^XZ");
  // The 503 for /jobs means that the token was accepted and only the journal is absent. Without a
  // token, the Accept header decides between a 401 for programs and a redirect to /login for
  // browsers. Wrong tokens count towards the client's limit, so a longer run of failing rows would
  // turn later ones into 429.
  struct Case {
    std::string name, method, target, headers, body;
    int status;
    std::string error;  // the 401's reason; empty when none
  } cases[] = {
      {"print with the token", "POST", "/", bearer + kForm, label, 200, ""},
      {"the scheme in any case", "POST", "/",
       std::string("Authorization: bearer  ") + kToken + " \r\n" + kForm, label, 200, ""},
      {"read the journal", "GET", "/jobs", bearer, "", 503, ""},
      {"preview", "POST", "/preview", bearer + kForm, label, 200, ""},
      {"a wrong token", "POST", "/",
       std::string("Authorization: Bearer x") + kToken + "\r\n" + kForm, label, 401,
       "the token is not valid"},
      {"another scheme", "POST", "/", "Authorization: Basic YWRtaW46cHc=\r\n" + std::string(kForm),
       label, 401, "the token is not valid"},
      {"a program without a token", "POST", "/",
       "Accept: application/vnd.printserver.outcome+json\r\n" + std::string(kForm), label, 401,
       "a login is set: send Authorization: Bearer <api_token>"},
      {"a script asking for JSON", "GET", "/jobs", "Accept: application/json, */*;q=0.1\r\n", "",
       401, "a login is set: send Authorization: Bearer <api_token>"},
      {"a browser", "POST", "/", kForm, label, 302, ""},
      {"JSON asked with q=0 is a browser", "POST", "/",
       "Accept: application/json;q=0, text/html\r\n" + std::string(kForm), label, 302, ""},
      {"the token does not open the configuration", "GET", "/config", bearer, "", 401,
       "log in first: this route takes the login's session only"},
      {"nor the printer choice", "GET", "/printer/zebra", bearer, "", 401,
       "log in first: this route takes the login's session only"},
      {"nor the home page", "GET", "/", bearer, "", 401,
       "log in first: this route takes the login's session only"},
      {"nor any other page", "GET", "/nothing/here", bearer, "", 401,
       "log in first: this route takes the login's session only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spooler.ClearCalls();
    const size_t before = spooler.Jobs().size();
    RawResponse r = send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 401) {
      EXPECT_EQ(errorOf(r), c.error);
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
      EXPECT_TRUE(r.Header("WWW-Authenticate").value_or("").starts_with("Bearer realm="));
    }
    if (c.status == 302) {
      EXPECT_EQ(r.Header("Location").value_or(""), "/login");
    }
    // A 200 alone does not mean a print: /preview answers 200 as well and must leave the job count
    // as it was.
    const bool printed = c.target == "/" && c.status == 200;
    EXPECT_EQ(spooler.Jobs().size(), before + (printed ? 1 : 0));
  }
  // The session still works as before, without a token.
  EXPECT_EQ(send("GET", "/config", "Cookie: " + session() + "\r\n").status, 200);
}

// Wrong tokens are failures as wrong passwords are, under one limit per client: five free,
// then a wait in which not even the right token is looked at. Each is logged, the token never.
TEST_F(ProgramsTest, FailedTokensCountWithFailedLogins) {
  testsupport::LogCapture log;
  // The std::string around kForm is needed, because a literal and a char pointer cannot be added
  // to each other.
  const std::string wrong = "Authorization: Bearer guess-4f1c2a9e\r\n" + std::string(kForm);
  const std::string right = std::string("Authorization: Bearer ") + kToken + "\r\n" + kForm;
  const std::string label = testsupport::LabelField("^XA^FDguarded^XZ");
  // Opened before the first failure, since logging in is itself refused during the wait. The
  // session is used at the end to show that it is not held up.
  const std::string cookie = "Cookie: " + session() + "\r\n";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send("POST", "/login", kForm, "username=admin&password=guess").status, 401) << i;
  }
  // Three failed logins and these two tokens make five failures. The fifth is still answered 401;
  // the wait applies from the next request on.
  for (const std::string target : {"/", "/preview"}) {
    RawResponse r = send("POST", target, wrong, label);
    ASSERT_EQ(r.status, 401) << target;
    EXPECT_EQ(errorOf(r), "the token is not valid");
  }
  // The fifth failure began a wait of 5 s: the right token and the right password wait too.
  for (const std::string target : {"/", "/jobs"}) {
    RawResponse waiting = send(target == "/" ? "POST" : "GET", target, right, label);
    EXPECT_EQ(waiting.status, 429) << target;
    // The full 5 s remain, because the clock stands still until the test advances it.
    EXPECT_EQ(waiting.Header("Retry-After").value_or(""), "5");
    EXPECT_EQ(errorOf(waiting),
              "too many failed tokens or logins from this client; try again in 5 s");
    EXPECT_EQ(waiting.Header("Access-Control-Allow-Origin"), std::nullopt);
  }
  EXPECT_EQ(send("POST", "/login", kForm, "username=admin&password=pw").status, 429);
  EXPECT_TRUE(spooler.Jobs().empty());

  // Exactly the length of the wait: once 5 s have passed, the next request is let through.
  advance(std::chrono::seconds(5));
  ASSERT_EQ(send("POST", "/", right, label).status, 200);
  EXPECT_EQ(spooler.Jobs().size(), 1u);
  // The right token forgot the failures: five free ones again, then a wait.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send("GET", "/jobs", wrong).status, 401) << i;
  EXPECT_EQ(send("GET", "/jobs", right).status, 429);
  // A session opened before needs no token and is not held up.
  EXPECT_EQ(send("GET", "/config", cookie).status, 200);

  const std::vector<std::string> lines = log.Lines();
  auto count = [&](const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  // Two wrong tokens before the wait and five after it make 7. Requests refused with 429 are not
  // logged as failures, so the right token and password sent meanwhile do not appear here.
  EXPECT_EQ(count("Failed api_token from 127.0.0.1"), 7);
  EXPECT_EQ(count("Failed login for user \"admin\" from 127.0.0.1"), 3);
  // One line for each of the two waits. It names the client as "loopback", while the failure lines
  // above name the address.
  EXPECT_EQ(count("Logins and tokens from loopback refused for 5 s after repeated failures"), 2);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("guess-4f1c2a9e"), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

// Every address of 127.0.0.0/8 is this machine: one client, five free failures in all.
TEST_F(ProgramsTest, LoopbackAddressesAreOneClient) {
  const std::string wrong = "Authorization: Bearer x\r\n" + std::string(kForm);
  const std::string label = testsupport::LabelField("^XA^XZ");
  // Each address fails just once, so the limit of five is reached only if all of them share one
  // count.
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.5.6.7", "127.0.0.3", "127.1.1.1"}) {
    ASSERT_EQ(sendFrom(source, "POST", "/", wrong, label).status, 401) << source;
  }
  const std::string right = std::string("Authorization: Bearer ") + kToken + "\r\n" + kForm;
  // The first address has never failed and is refused all the same.
  for (const char* source : {"127.9.9.9", "127.0.0.1"}) {
    RawResponse r = sendFrom(source, "POST", "/", right, label);
    EXPECT_EQ(r.status, 429) << source;
  }
  EXPECT_EQ(sendFrom("127.0.0.4", "POST", "/login", kForm, "username=admin&password=pw").status,
            429);
  EXPECT_TRUE(spooler.Jobs().empty());
}

// A page of another site that tries tokens through the user's browser reads no refusal (no
// CORS header on a 401 or 429), and its failures make only other sites' pages wait: not the
// programs on this machine, nor the login.
TEST_F(ProgramsTest, AnotherSitesGuessesAreUnreadableAndHoldUpOnlyOtherSites) {
  testsupport::LogCapture log;
  const std::string shop = "Origin: https://shop.example\r\n";
  const std::string right = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string wrong = "Authorization: Bearer guess\r\n";
  const std::string label = testsupport::LabelField("^XA^FDshop^XZ");
  // The right token from the shop's page: its reply is the shop's to read.
  RawResponse printed = send("POST", "/", shop + right + kForm, label);
  ASSERT_EQ(printed.status, 200);
  EXPECT_EQ(printed.Header("Access-Control-Allow-Origin").value_or(""), "*");
  RawResponse jobs = send("GET", "/jobs", shop + right);
  EXPECT_EQ(jobs.status, 503);  // no journal here; the reply is readable all the same
  // On /jobs the reply names the asking origin, whereas the print route above answers with "*".
  EXPECT_EQ(jobs.Header("Access-Control-Allow-Origin").value_or(""), "https://shop.example");

  const std::string evil = "Origin: https://evil.example\r\n";
  for (int i = 0; i < 5; ++i) {
    // Posts at i = 0, 2 and 4 and reads of the journal at 1 and 3, so both routes are checked for
    // missing CORS headers and feed the same count.
    const bool post = i % 2 == 0;
    RawResponse r =
        post ? send("POST", "/", evil + wrong + kForm, label) : send("GET", "/jobs", evil + wrong);
    ASSERT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), std::nullopt) << i;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), std::nullopt) << i;
  }
  RawResponse waiting = send("POST", "/", evil + right + kForm, label);
  EXPECT_EQ(waiting.status, 429);
  EXPECT_EQ(waiting.Header("Access-Control-Allow-Origin"), std::nullopt);
  // The shop has sent only right tokens so far. It waits because requests with another site's
  // Origin share one count.
  EXPECT_EQ(send("POST", "/", shop + right + kForm, label).status, 429)
      << "other sites' pages wait together";
  // The machine's own programs and the login page are not held up.
  EXPECT_EQ(send("POST", "/", right + kForm, label).status, 200);
  EXPECT_EQ(send("POST", "/login", kForm, "username=admin&password=pw").status, 302);
  // The shop's first label and the local program's one; the requests answered 401 or 429 printed
  // nothing.
  EXPECT_EQ(spooler.Jobs().size(), 2u);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Logins and tokens from loopback (pages of other sites) refused for 5 s "
                       "after repeated failures"),
            1);
}

// The token sent is empty, just like the configured one. Comparing the two would find them equal,
// so the case of no configured token has to be refused by itself.
TEST_F(NoTokenTest, WithoutATokenProgramsAreToldSo) {
  RawResponse r = send("POST", "/", std::string("Authorization: Bearer \r\n") + kForm,
                       testsupport::LabelField("^XA^XZ"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(errorOf(r),
            "a login is set and no api_token is configured: programs cannot print here");
  EXPECT_TRUE(spooler.Jobs().empty());
}

// A shop page that sends the token asks the browser's question first; it needs no login and
// prints nothing. A plain OPTIONS is no question.
TEST_F(ProgramsTest, PreflightsAreAnsweredBeforeTheLogin) {
  // Origin together with Access-Control-Request-Method is what makes an OPTIONS request a
  // preflight. It carries neither cookie nor token, as browsers send none with it.
  const std::string ask =
      "Origin: https://shop.example\r\nAccess-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: authorization\r\n";
  for (const std::string target : {"/", "/preview"}) {
    RawResponse r = send("OPTIONS", target, ask);
    EXPECT_EQ(r.status, 204) << target;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*") << target;
    EXPECT_NE(r.Header("Access-Control-Allow-Headers").value_or("").find("Authorization"),
              std::string::npos);
  }
  RawResponse jobs = send("OPTIONS", "/jobs", ask);
  EXPECT_EQ(jobs.status, 204);
  EXPECT_EQ(jobs.Header("Access-Control-Allow-Origin").value_or(""), "https://shop.example");
  EXPECT_EQ(jobs.Header("Access-Control-Allow-Headers").value_or(""), "Authorization, Accept");
  // Without those headers OPTIONS is treated like any browser's request and sent to the login
  // page.
  EXPECT_EQ(send("OPTIONS", "/").status, 302);
  EXPECT_TRUE(spooler.Jobs().empty());
}

TEST_F(ProgramsTest, LogoutEndsTheSessionOnly) {
  const std::string a = session();
  const std::string b = session();
  // Another site cannot log the user out.
  RawResponse foreign =
      send("POST", "/logout", "Cookie: " + a + "\r\nOrigin: http://evil.example\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(send("GET", "/logout", "Cookie: " + a + "\r\n").status, 405);
  // Shows that neither the refused post nor the GET ended the session.
  EXPECT_EQ(send("GET", "/config", "Cookie: " + a + "\r\n").status, 200);

  RawResponse out = send("POST", "/logout", "Cookie: " + a + "\r\n");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.Header("Location").value_or(""), "/login");
  // Max-Age=0 makes the browser drop the cookie. The next request sends the old cookie anyway, to
  // show that the server has ended the session too.
  EXPECT_TRUE(out.Header("Set-Cookie").value_or("").starts_with("session=; Path=/; Max-Age=0"));
  EXPECT_EQ(send("GET", "/config", "Cookie: " + a + "\r\n").status, 302);
  EXPECT_EQ(send("GET", "/config", "Cookie: " + b + "\r\n").status, 200)
      << "the other session stays";
}

TEST_F(ProgramsTest, TheLogPageShowsTheLastLinesEscaped) {
  {
    // The inner block closes the stream, so all lines are in the file before the page is asked
    // for. Binary mode keeps "\n" as it is on every platform, which the searches below rely on.
    std::ofstream log(dir.path() / "log.log", std::ios::binary);
    for (int i = 1; i <= 250; ++i) log << "2026/12/18 08:00:00 line " << i << "\n";
    log << "2026/12/18 08:00:01 <script>alert(1)</script>\n";
  }
  const std::string cookie = "Cookie: " + session() + "\r\n";
  EXPECT_EQ(send("GET", "/log").status, 302);
  // The session's cookie is valid here, so the refusal comes from the Sec-Fetch-Site header alone.
  EXPECT_EQ(send("GET", "/log", cookie + "Sec-Fetch-Site: cross-site\r\n").status, 403);
  RawResponse page = send("GET", "/log", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)"), std::string::npos);
  // 200 lines: the last 199 numbered ones (52 to 250) and the script line.
  EXPECT_EQ(page.body.find(" line 51\n"), std::string::npos);
  EXPECT_NE(page.body.find(" line 52\n"), std::string::npos);
  EXPECT_NE(page.body.find("line 250\n"), std::string::npos);

  // The server has already shown the file once, so the changed reply proves that it is read for
  // each request. An absent log is a notice on the page and not an error status.
  std::filesystem::remove(dir.path() / "log.log");
  RawResponse missing = send("GET", "/log", cookie);
  EXPECT_EQ(missing.status, 200);
  EXPECT_NE(missing.body.find("cannot be read"), std::string::npos);
}

}  // namespace
