// The service routes through an in-process server: printer choice with its flash cookie,
// the printer list, server information, the heartbeat test receiver, shutdown, the route
// table's admission rules and the same-site gate in front of the state-changing routes.
#include "webserver/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "printroad/dispatch.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "test_server.h"
#include "util/base64.h"
#include "webserver/flash.h"
#include "webserver/routes.h"

namespace {

using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;

// Fixture for the service routes: the real route table runs on an in-process server over a fake
// spooler with two printers. Sending a heartbeat and ending the process are replaced by recorders,
// so a test can call /shutdown and go on. Both recorders also write a marker line to the captured
// log, which lets a test read the order of events from the log alone.
class ServiceTest : public ::testing::Test {
 protected:
  // Configuration, fakes and routes are in place before Start, because requests are served on the
  // server's own threads from then on.
  void SetUp() override {
    ts.config.Version = "0.2.71";
    ts.config.BuildDate = "20180420.193322";
    ts.config.Host = "127.0.0.1";
    // The virtual call reaches the derived fixture's user name because SetUp runs on the finished
    // object; in a constructor it would give the base's empty name.
    ts.config.Username = username();
    ts.config.Password = "secret";
    ts.config.New();
    // Records the online state as it was at the moment of sending, which shows whether the caller
    // changed it before the heartbeat or after.
    ts.server.sendHeartbeat = [this](const configuration::Config& c) {
      heartbeatsOnline.push_back(c.Online());
      logging::Println("(heartbeat sent)");
      return std::string(R"({"labels":["XlhBXlha"]})");
    };
    // The marker is logged before the status is stored and the waiter woken, so a test that
    // returns from exits(1) finds "(exit)" in the log already.
    ts.server.exitProcess = [this](int status) {
      logging::Println("(exit)");
      std::lock_guard lock(exitMu);
      exitStatuses.push_back(status);
      exitCv.notify_all();
    };
    ts.server.backend = &backend;
    webserver::RegisterRoutes(ts.server);
    ts.Start();
  }

  // An empty name leaves the server open, so the tests of this fixture send no session;
  // LoginServiceTest overrides it to put the login in front of the routes.
  virtual std::string username() const { return ""; }

  // Sends one request of any method, in spite of its name. A failed exchange is recorded as a
  // failure and gives an empty response, so the caller's own checks run on instead of reading an
  // empty optional.
  RawResponse get(const std::string& target, const std::string& headers = "",
                  const std::string& method = "GET", const std::string& body = "") {
    auto r = RawExchange(ts.port, RawRequest(method, target, headers, body));
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  std::vector<std::string> lines() { return log.Lines(); }
  // Matches a whole line exactly, anywhere in the log since the fixture began. A test that runs
  // several cases and wants only the lines of one must remember the log's size beforehand and
  // search from there.
  bool logged(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  testsupport::LogCapture log;
  // Declared before the backend that holds its address and before the server that uses the
  // backend, so both pointers stay valid until the server is gone.
  fake::FakeSpooler spooler{{"second", "zebra"}};
  printroad::Backend backend{&spooler};
  webtest::TestServer ts;
  // The exit statuses so far. The server calls its exit after the reply has gone out, so a
  // client may see the reply first: wait up to `wait` for `count` of them.
  std::vector<int> exits(size_t count = 0,
                         std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(exitMu);
    // With the default count of 0 the condition holds at once, so exits() is a snapshot that does
    // not wait. When the time runs out, the statuses there are get returned, and the caller's
    // comparison fails instead of the test hanging.
    exitCv.wait_for(lock, wait, [&] { return exitStatuses.size() >= count; });
    return exitStatuses;
  }
  // Needed between the cases of a loop: with an older status still stored, exits(1) would return
  // at once and prove nothing about the current request.
  void clearExits() {
    std::lock_guard lock(exitMu);
    exitStatuses.clear();
  }

  // One entry per heartbeat, added without a lock. The shutdown test reads it only after exits(1),
  // whose lock follows the one the exit fake took once the heartbeat had been sent.
  std::vector<std::string> heartbeatsOnline;
  // Guards exitStatuses, which the exit fake fills on a server thread while the test thread waits
  // on exitCv.
  std::mutex exitMu;
  std::condition_variable exitCv;
  std::vector<int> exitStatuses;
};

// The same server with a user name set, so that the routes behind the login want a session. The
// password is the one from the base's SetUp.
class LoginServiceTest : public ServiceTest {
 protected:
  std::string username() const override { return "admin"; }
};

// The path reaches the function with one level of escapes resolved, and it resolves another. A
// browser's "a%252Bb" arrives as "a%2Bb" and becomes "a+b", while a single "%2B" arrives as "+"
// and becomes a space. Slashes after the prefix belong to the name, and a path without the prefix
// comes back unchanged.
TEST(PrinterNameTest, SecondDecodingOfThePath) {
  struct Case {
    std::string path;  // escapes already resolved by the server
    std::string name;
  } cases[] = {
      {"/printer/Label+Printer", "Label Printer"},
      {"/printer/Label Printer", "Label Printer"},
      {"/printer/a+b", "a b"},  // a plus sign cannot be chosen here
      {"/printer/100%", "100%"},
      {"/printer/100%2", "100%2"},
      {"/printer/%zz+x", "%zz+x"},  // a failed decoding keeps the rest unchanged, "+" too
      {"/printer/a%2Bb", "a+b"},
      {"/printer/%C3%BC", "\xC3\xBC"},
      {"/printer/", ""},
      {"/printer/x/y", "x/y"},
      {"elsewhere", "elsewhere"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webserver::parsePrinterNameFromURL(c.path), c.name) << c.path;
  }
}

// Follows each name through four forms: the request target, the stored name, the page's markup and
// the log line. In the last case "%0A" is stored as a real newline but logged as a backslash and
// an "n", so the name cannot begin a log line that looks like the server's own.
TEST_F(ServiceTest, PrinterRouteSetsTheDefaultAndLeavesTheFlashMessage) {
  struct Case {
    std::string target;  // as the browser sends it
    std::string name;
    std::string shown;   // inside <strong>, HTML-escaped
    std::string logged;  // after "Set printer to: ", escaped for one log line
  } cases[] = {
      {"/printer/Label+Printer", "Label Printer", "Label Printer", "Label Printer"},
      {"/printer/Label%20Printer", "Label Printer", "Label Printer", "Label Printer"},
      {"/printer/100%25", "100%", "100%", "100%"},
      {"/printer/a%252Bb", "a+b", "a+b", "a+b"},
      {"/printer/%3Cb%3E%26%22", "<b>&\"", "&lt;b&gt;&amp;&#34;", "<b>&\""},
      {"/printer/", "", "", ""},
      {"/printer/zebra%0A2026%2F01%2F01+00:00:00+forged", "zebra\n2026/01/01 00:00:00 forged",
       "zebra\n2026/01/01 00:00:00 forged", "zebra\\n2026/01/01 00:00:00 forged"},
  };
  for (const std::string method : {"GET", "POST"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(method + " " + c.target);
      // Reset for each case, since neighbouring cases choose the same name and a request that
      // changed nothing would otherwise pass.
      ts.config.SetPrinter("zebra");
      RawResponse r = get(c.target, "", method);
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.Header("Location").value_or(""), "/");
      EXPECT_EQ(ts.config.Printer(), c.name);
      // The cookie carries the name as plain text; the page composes the markup around it.
      const std::string cookie = r.Header("Set-Cookie").value_or("");
      EXPECT_EQ(cookie,
                "alert-success=" + util::EncodeBase64URL("printer-set:" + c.name) + "; Path=/");
      // 14 is the length of "alert-success=", so this cuts out the bare value between the equals
      // sign and the first semicolon.
      auto text = webserver::decode(cookie.substr(14, cookie.find(';') - 14));
      ASSERT_TRUE(text.has_value());
      // The escaping for HTML happens here and not when the cookie is written: the cookie holds
      // the raw name, and the markup must not take it over unescaped.
      EXPECT_EQ(webserver::FlashMarkup(*text),
                "Default printer is now set to <strong>" + c.shown + "</strong>");
      EXPECT_TRUE(logged("Set printer to: " + c.logged));
    }
  }
}

// The subtree route takes an empty name as a choice and clears the default, as the "/printer/"
// case above shows. The redirect by itself must therefore leave the printer as it was.
TEST_F(ServiceTest, PrinterWithoutSlashIsRedirectedToTheSubtree) {
  RawResponse r = get("/printer");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location").value_or(""), "/printer/");
  EXPECT_EQ(ts.config.Printer(), "zebra");
}

// The default is found by exact comparison: "Zebra" matches no printer, so no entry is marked. The
// body is compared as text, which also fixes the order of the keys and of the printers.
TEST_F(ServiceTest, PrintersListMarksTheDefault) {
  struct Case {
    std::string printer;
    std::string body;
  } cases[] = {
      {"zebra", R"([{"name":"second","default":false},{"name":"zebra","default":true}])"},
      {"Zebra", R"([{"name":"second","default":false},{"name":"zebra","default":false}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    ts.config.SetPrinter(c.printer);
    RawResponse r = get("/printers");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");
  }
}

// No printers and a spooler that fails give the same reply, the JSON value null instead of an
// empty array or an error; a client cannot tell the two apart here.
TEST_F(ServiceTest, PrintersListIsNullWithoutPrinters) {
  fake::FakeSpooler none;
  printroad::Backend noPrinters{&none};
  ts.server.backend = &noPrinters;
  EXPECT_EQ(get("/printers").body, "null");
  none.Fail("ReadNames", "the spooler is not running");
  EXPECT_EQ(get("/printers").body, "null");
  // The local backend and spooler end with this function while the server lives on in the fixture,
  // so its pointer has to go back to the fixture's backend.
  ts.server.backend = &backend;
}

TEST_F(ServiceTest, InfoNamesTheServer) {
  RawResponse r = get("/info");
  EXPECT_EQ(r.status, 200);
  // The version and build date are the ones SetUp put into the configuration.
  EXPECT_EQ(r.body, R"({"application":"Wexlow Print Server","build_date":"20180420.193322",)"
                    R"("version":"0.2.71"})");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");
}

TEST_F(ServiceTest, HeartbeatReceiverLogsTheBodyAndAnswersTheFixedReply) {
  for (const std::string body : {"{\"printer\":{}}", ""}) {
    SCOPED_TRACE(body);
    RawResponse r = get("/heartbeat", "", "POST", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"labels": ["foo", "fldD"]})");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    auto l = lines();
    // Searched from the end to find the marker of this request; from the front, the second case
    // would find the line the first one left.
    auto at = std::find(l.rbegin(), l.rend(), "heart beat post back");
    ASSERT_NE(at, l.rend());
    ASSERT_NE(at, l.rbegin());
    // In a reverse iterator one step back is the line logged next, so this is the line after the
    // marker. The check against rbegin makes sure there is one; an empty body still gives an empty
    // line.
    EXPECT_EQ(*(at - 1), body);
  }
}

// The body is 1 MiB, 1048576 bytes. The first 65536 are logged, and the note after them counts the
// rest: 1048576 - 65536 = 983040.
TEST_F(ServiceTest, HeartbeatLogsAtMost64KiBOfABody) {
  std::string body(1 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = '\n';  // lines of its own: no help
  RawResponse r = get("/heartbeat", "", "POST", body);
  EXPECT_EQ(r.status, 200);
  auto l = lines();
  auto at = std::find(l.begin(), l.end(), "heart beat post back");
  ASSERT_NE(at, l.end());
  // The marker, the shortened body and the note must all be there before at + 1 and at + 2 are
  // read.
  ASSERT_GE(l.end() - at, 3);
  EXPECT_EQ(*(at + 1), body.substr(0, 64 << 10));
  EXPECT_EQ(*(at + 2), "... (983040 more bytes not logged)");
  size_t total = 0;
  for (const auto& line : l) total += line.size();
  // Bounds the whole log and not just the body's line, so the remainder cannot turn up in some
  // other line; 4096 bytes are left for everything else.
  EXPECT_LT(total, (64u << 10) + 4096);
}

TEST_F(ServiceTest, HeartbeatAndPrinterStatusRefuseOtherSites) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(ts.port) + "\r\n";
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(ts.port) + "\r\n";
  struct Case {
    std::string headers;
    bool allowed;
  } cases[] = {
      {"", true},
      {"Sec-Fetch-Site: same-origin\r\n" + own, true},
      {"Sec-Fetch-Site: cross-site\r\n", false},
      {"Origin: https://evil.example\r\n", false},
      // An image of another site's page: no Origin, but the browser says where it came from.
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n", false},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/heartbeat", "/printers/status"}) {
      SCOPED_TRACE(target + " " + c.headers);
      // Both the spooler's calls and the log's size are taken afresh for each request, since an
      // allowed case before a refused one leaves the very traces looked for below.
      spooler.ClearCalls();
      size_t before = lines().size();
      const std::string body = "{\"beat\":1}";
      auto r = RawExchange(ts.port, "POST " + target + " HTTP/1.1\r\n" + host + c.headers +
                                        "Content-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.allowed ? 200 : 403);
      auto l = lines();
      const bool bodyLogged =
          std::find(l.begin() + static_cast<long>(before), l.end(), body) != l.end();
      const auto calls = spooler.Ops();
      const bool printersAsked = std::find(calls.begin(), calls.end(), "ReadStatus") != calls.end();
      // A 403 alone does not show that the handler stayed idle, so each route is checked by its
      // own trace: the heartbeat logs its body, the status route asks the spooler. The allowed
      // cases prove that the trace appears at all.
      if (target == "/heartbeat") {
        EXPECT_EQ(bodyLogged, c.allowed);
      } else {
        EXPECT_EQ(printersAsked, c.allowed);
      }
    }
  }
}

// The URL only has to be non-empty for the heartbeat to be sent, as the fake sends nothing over
// the network. Comparing all new log lines at once fixes the order: the heartbeat comes before the
// exit, and without a URL it is left out.
TEST_F(ServiceTest, ShutdownSendsTheOfflineHeartbeatRepliesThenExits) {
  struct Case {
    std::string url;
    std::vector<std::string> expected;
  } cases[] = {
      {"http://127.0.0.1:9/hb",
       {"Sending shutdown heart beat", "(heartbeat sent)", "Initiating regular shutdown",
        "(exit)"}},
      {"", {"Initiating regular shutdown", "(exit)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ts.config.HeartBeatURL = c.url;
    // Starts as online, so the "0" recorded below shows that the handler switched the state before
    // it sent the heartbeat.
    ts.config.SetOnline("1");
    heartbeatsOnline.clear();
    clearExits();
    size_t before = lines().size();
    RawResponse r = get("/shutdown");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Goodbye. :)");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    // Must come before the log is read: the reply arrives ahead of the exit, and "(exit)" could
    // still be missing.
    EXPECT_EQ(exits(1), std::vector<int>{0});
    auto l = lines();
    EXPECT_EQ(std::vector<std::string>(l.begin() + static_cast<long>(before), l.end()), c.expected);
    EXPECT_EQ(heartbeatsOnline,
              c.url.empty() ? std::vector<std::string>{} : std::vector<std::string>{"0"});
  }
}

TEST_F(LoginServiceTest, RouteTableAdmission) {
  struct Case {
    std::string target;
    int admitted;  // status for a client with a session
    bool open;     // served without a session too
  } cases[] = {
      {"/printer/second", 302, false}, {"/printers", 200, false}, {"/shutdown", 200, false},
      {"/heartbeat", 200, true},       {"/info", 200, true},
  };
  // Opens the session directly on the server, so this test does not depend on the login form.
  const std::string session = "Cookie: session=" + ts.server.OpenSession().value() + "\r\n";
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + c.target);
      clearExits();
      RawResponse refused = get(c.target, "", method);
      if (c.open) {
        EXPECT_EQ(refused.status, 200);
      } else {
        EXPECT_EQ(refused.status, 302);
        // The status alone would not do, because an admitted printer choice is a 302 as well; only
        // the target tells "/login" from "/".
        EXPECT_EQ(refused.Header("Location").value_or(""), "/login");
        EXPECT_TRUE(exits().empty());
        EXPECT_EQ(ts.config.Printer(), "zebra");
      }
      RawResponse admitted = get(c.target, session, method);
      EXPECT_EQ(admitted.status, c.admitted);
      if (c.target == "/printer/second") {
        EXPECT_EQ(admitted.Header("Location").value_or(""), "/");
        EXPECT_EQ(ts.config.Printer(), "second");
        // Put back so that the refused request of the next method can again be checked against
        // "zebra".
        ts.config.SetPrinter("zebra");
      }
      if (c.target == "/shutdown") {
        // Waits for the exit to arrive, which also keeps it from landing in the next round, where
        // the refused request must find no exits.
        EXPECT_EQ(exits(1), std::vector<int>{0});
      }
    }
  }
}

// Routes with side effects act only on a request whose body arrived whole: a body cut short or
// with broken framing opens no session, changes no printer, saves no configuration and stops
// nothing; the client that is still there is told why.
TEST_F(LoginServiceTest, SideEffectsNeedABodyThatArrivedWhole) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "body-side";
  std::filesystem::create_directories(dir);
  ts.config.ExecPath = dir.string();
  { std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc) << "original"; }
  // Half-closing ends the client's sending while it can still read the reply, so the server sees
  // the body end early. It is used where bytes are missing; a whole body or a malformed chunk size
  // can be judged from what was sent.
  auto send = [&](const std::string& request, bool halfClose) {
    testsupport::RawConnection c(ts.port);
    EXPECT_TRUE(c.Send(request));
    if (halfClose) c.ShutdownWrite();
    auto r = c.Read();
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string login = "username=admin&password=secret";
  // Announces ten bytes more than it sends: "config=new" has 10 bytes and goes out with a
  // Content-Length of 20.
  auto cut = [&](const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body;
  };
  // The framing is sent just as given, so a case can break it at the point it wants.
  auto chunked = [&](const std::string& target, const std::string& headers,
                     const std::string& framing) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Transfer-Encoding: chunked\r\n\r\n" + framing;
  };

  // The credentials are right, and the same form sent whole logs in just below, so only the
  // missing bytes can be the reason for the refusal.
  RawResponse refused = send(cut("/login", form, login), true);
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.Header("Set-Cookie").has_value());
  RawResponse loggedIn = send(RawRequest("POST", "/login", form, login), false);
  ASSERT_EQ(loggedIn.status, 302);
  const std::string cookie = loggedIn.Header("Set-Cookie").value_or("");
  // Keeps the name and value and drops the attributes after the first semicolon, which a client
  // does not send back.
  const std::string session = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";

  // Each request has a valid session, so nothing but the body can stop it. The first announces a
  // chunk of 9 bytes and sends 3, "q" is no hexadecimal size, and the shutdown's single chunk is
  // complete but the closing chunk of size 0 never comes.
  struct Case {
    const char* name;
    std::string request;
    bool halfClose;
  } cases[] = {
      {"printer, chunked cut", chunked("/printer/second", session, "9\r\nabc"), true},
      {"configuration, short of its length", cut("/config", session + form, "config=new"), true},
      {"configuration, malformed chunk size",
       chunked("/config", session + form, "q\r\nconfig=new\r\n0\r\n\r\n"), false},
      {"shutdown, no last chunk", chunked("/shutdown", session, "1\r\nx\r\n"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = send(c.request, c.halfClose);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Request body incomplete: ") ||
                r.body.starts_with("Malformed request body: "))
        << r.body;
  }
  // Checked once after the loop, as the effect of any of the cases would still be visible here.
  EXPECT_EQ(ts.config.Printer(), "zebra");
  std::ifstream in(dir / "config.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "original");
  EXPECT_TRUE(exits(0, std::chrono::milliseconds(200)).empty());

  // The same printer change, whole, goes through.
  RawResponse changed = send(chunked("/printer/second", session, "1\r\nx\r\n0\r\n\r\n"), false);
  EXPECT_EQ(changed.status, 302);
  EXPECT_EQ(ts.config.Printer(), "second");
}

// The heartbeat test receiver takes at most 10 MiB.
TEST_F(ServiceTest, HeartbeatBodyOverItsLimitIs413) {
  // Declares 10485761 bytes, one over the limit, and passes no body, so the refusal has to come
  // from the declared length.
  RawResponse r =
      get("/heartbeat", "Content-Length: " + std::to_string((10 << 20) + 1) + "\r\n", "POST");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Request body too large: the limit for a heartbeat post is 10 MiB\n");
  EXPECT_TRUE(
      logged("/heartbeat: request body refused: larger than the limit for a heartbeat "
             "post (10 MiB)"));
  // The marker is the handler's own line; without it, the request was turned away before any of
  // the body was logged.
  EXPECT_FALSE(logged("heart beat post back"));
}

// Both routes act on a plain GET, which any page can trigger with a link or an image. Requests
// without these headers, as programs send them, pass, and so does "none", which browsers send for
// an address the user entered. "same-site" is refused too, since it covers other hosts of the same
// domain.
TEST_F(ServiceTest, StateChangingRoutesRefuseOtherSites) {
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(ts.port) + "\r\n";
  struct Case {
    std::string headers;
    bool allowed;
  } cases[] = {
      {"", true},
      {"Sec-Fetch-Site: same-origin\r\n" + own, true},
      {"Sec-Fetch-Site: none\r\n", true},
      {"Sec-Fetch-Site: cross-site\r\n", false},
      {"Sec-Fetch-Site: same-site\r\n", false},
      {"Origin: http://evil.example\r\n", false},
      {"Origin: null\r\n", false},
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(ts.port) + "\r\n";
  for (const auto& c : cases) {
    for (const std::string target : {"/printer/second", "/shutdown"}) {
      SCOPED_TRACE(target + " " + c.headers);
      // An allowed case leaves "second" and an exit behind, so both are reset before each request.
      ts.config.SetPrinter("zebra");
      clearExits();
      auto r = RawExchange(ts.port, "GET " + target + " HTTP/1.1\r\n" + host + c.headers + "\r\n");
      ASSERT_TRUE(r.has_value());
      bool shutdown = target == "/shutdown";
      if (c.allowed) {
        EXPECT_EQ(r->status, shutdown ? 200 : 302);
        if (shutdown) {
          EXPECT_EQ(exits(1), std::vector<int>{0});
        } else {
          EXPECT_EQ(ts.config.Printer(), "second");
        }
      } else {
        EXPECT_EQ(r->status, 403);
        // No flash message either: the user's next page must not report a printer change that
        // never happened.
        EXPECT_EQ(r->Header("Set-Cookie"), std::nullopt);
        EXPECT_TRUE(exits().empty());
        EXPECT_EQ(ts.config.Printer(), "zebra");
      }
    }
  }
  // A name that only points at this machine (DNS rebinding) is refused too, by the host gate.
  auto rebound = RawExchange(ts.port, "GET /shutdown HTTP/1.1\r\nHost: rebind.example:" +
                                          std::to_string(ts.port) + "\r\n\r\n");
  ASSERT_TRUE(rebound.has_value());
  // 421 and not 403 shows which gate refused: the host gate answers because of the name, although
  // the request has no header that marks it as coming from another site.
  EXPECT_EQ(rebound->status, 421);
  EXPECT_TRUE(exits().empty());
  auto l = lines();
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& line) {
    return line.starts_with("Refused GET \"/shutdown\": the Host header names another site");
  }));
}

// Uses two bare routes on a server of its own, one that sets the message and one that reads it, so
// the cookie is tested without the pages around it.
TEST(FlashTest, MessageIsSetReadOnceWithItsDeletionAndBadCookiesStay) {
  webtest::TestServer ts;
  const std::string message = "<strong>Hi</strong> ~ more?>?";  // "-", "_" and "=" padding
  ts.server.router.Handle("/set", [&](Poco::Net::HTTPServerRequest&, http::Reply& reply) {
    webserver::SetFlash(reply, "alert-success", message);
  });
  ts.server.router.Handle("/get", [&](Poco::Net::HTTPServerRequest& req, http::Reply& reply) {
    auto got = webserver::GetFlash(reply, req, "alert-success");
    // Makes the outcomes visible to the client: a message, an empty message when there is no
    // cookie, or an error when the cookie cannot be decoded.
    reply.Write(got ? "message:" + *got : "error:" + got.error());
  });
  ts.Start();

  auto set = RawExchange(ts.port, RawRequest("GET", "/set"));
  ASSERT_TRUE(set.has_value());
  const std::string value = webserver::encode(message);
  EXPECT_EQ(value, "PHN0cm9uZz5IaTwvc3Ryb25nPiB-IG1vcmU_Pj8=");
  EXPECT_EQ(set->Header("Set-Cookie").value_or(""), "alert-success=" + value + "; Path=/");

  // Browsers tell cookies apart by name, domain and path, so the deletion must repeat Path=/ or
  // the message would stay.
  const std::string deletion =
      "alert-success=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
      "Max-Age=0";
  // A readable value is accepted bare or in quotes and is then deleted. A cookie of another name
  // counts as no message. The last case encodes to "+/8=" in the standard alphabet, where the
  // cookie's alphabet would have "-_8=".
  struct Case {
    std::string cookie;
    std::string body;
    std::optional<std::string> setCookie;
  } cases[] = {
      {"alert-success=" + value, "message:" + message, deletion},
      {"theme=dark; alert-success=\"" + value + "\"", "message:" + message, deletion},
      {"", "message:", std::nullopt},
      {"alert-warning=" + value, "message:", std::nullopt},
      {"alert-success=***", "error:illegal base64 data at input byte 0", std::nullopt},
      // The standard alphabet is not the cookie's alphabet.
      {"alert-success=" + util::EncodeBase64("\xfb\xff"), "error:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    auto r = RawExchange(
        ts.port, RawRequest("GET", "/get", c.cookie.empty() ? "" : "Cookie: " + c.cookie + "\r\n"));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->body.starts_with(c.body)) << r->body;
    // Compared as an optional, so a missing header counts as a result too: a cookie that was
    // absent or could not be decoded gets no deletion.
    EXPECT_EQ(r->Header("Set-Cookie"), c.setCookie);
  }
  auto decoded = webserver::decode(value);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, message);
}

}  // namespace
