// The pages in process: what the templates are given (escaped values, the printer menu, the
// login page without values), the login form, and the helpers behind them.
#include "webserver/pages.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "test_server.h"
#include "webserver/flash.h"
#include "webserver/routes.h"

namespace {

using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;

TEST(UrlEncodeTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Zebra-GK420d_1.2~x", "Zebra-GK420d_1.2~x"},
      {"Label Printer", "Label+Printer"},
      {"a&b=c+d/e?f#g", "a%26b%3Dc%2Bd%2Fe%3Ff%23g"},
      {"<b>\"'%", "%3Cb%3E%22%27%25"},
      {"\xc3\xa9\x01\x7f", "%C3%A9%01%7F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(webserver::urlEncode(in), want) << in;
}

TEST(TrackingPixelTest, QueryInKeyOrder) {
  const std::string base = "https://example.invalid/trk.gif";
  EXPECT_EQ(webserver::buildTrackingPixel(base, {{"version", "1.2 b&c"}, {"os", "windows"}}),
            base + "?os=windows&version=1.2+b%26c");
  EXPECT_EQ(webserver::buildTrackingPixel(base, {}), base);
  // The build leaves the base empty unless asked otherwise.
  EXPECT_EQ(webserver::TrackingPixelBase(), "");
}

TEST(AboutNamesTest, Table) {
  const std::pair<std::string, std::string> arch[] = {
      {"x86_64", "amd64"}, {"AMD64", "amd64"},     {"amd64", "amd64"},     {"i686", "386"},
      {"i386", "386"},     {"x86", "386"},         {"aarch64", "arm64"},   {"ARM64", "arm64"},
      {"armv7l", "arm"},   {"riscv64", "riscv64"}, {"PPC64LE", "ppc64le"}, {"", "unknown"},
  };
  for (const auto& [processor, shown] : arch) {
    EXPECT_EQ(webserver::AboutArch(processor), shown) << processor;
  }
  EXPECT_EQ(webserver::AboutSystem("Linux"), "linux");
  EXPECT_EQ(webserver::AboutSystem("Windows"), "windows");
  EXPECT_EQ(webserver::AboutSystem(""), "unknown");
}

TEST(ContentTypeTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"style.css", "text/css; charset=utf-8"},
      {"STYLE.CSS", "text/css; charset=utf-8"},
      {"a.gif", "image/gif"},
      {"a.htm", "text/html; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.jpg", "image/jpeg"},
      {"jquery.min.js", "application/x-javascript"},
      {"a.pdf", "application/pdf"},
      {"logo1x.png", "image/png"},
      {"font.svg", "image/svg+xml"},
      {"a.xml", "text/xml; charset=utf-8"},
      {"LICENSE.txt", "text/plain; charset=utf-8"},
      {"font.woff", ""},
      {"noextension", ""},
      {"dir.css/file", ""},  // only the last element's extension counts
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(webserver::contentTypeFor(name), want) << name;
}

// What a page may load: its own scripts and styles (no inline ones but jQuery's handler "t",
// whose hash this is) and the renderer's WebAssembly; pictures from anywhere; another origin
// to ask only when it is a plain one.
TEST(PagePolicyTest, Table) {
  const std::string self =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
      "script-src-attr 'unsafe-hashes' 'sha256-47mKTaMaEn1L3m5DAz9muidMqw636xxw7EFAK/YnPdg='; "
      "style-src 'self'; img-src * data: blob:; connect-src 'self'; object-src 'none'; "
      "base-uri 'self'; form-action 'self'; frame-ancestors 'self'";
  EXPECT_EQ(http::PagePolicy(), self);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:9631", "connect-src 'self' http://127.0.0.1:9631;"},
      {"https://[::1]:8443", "connect-src 'self' https://[::1]:8443;"},
      {"http://printer-host.example", "connect-src 'self' http://printer-host.example;"},
      // Anything that could end the directive or add a source of its own is left out.
      {"http://a;script-src *:80", "connect-src 'self';"},
      {"http://a b:80", "connect-src 'self';"},
      {"http://a'unsafe-inline':80", "connect-src 'self';"},
      {"javascript:1", "connect-src 'self';"},
      {"http://", "connect-src 'self';"},
  };
  for (const auto& [origin, want] : cases) {
    const std::string policy = http::PagePolicy(origin);
    EXPECT_NE(policy.find(want), std::string::npos) << origin << ": " << policy;
    EXPECT_TRUE(policy.ends_with("frame-ancestors 'self'")) << origin;
  }
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts.config.Username = username();
    ts.config.Password = "p&ss";
    ts.config.Host = "127.0.0.1";
    ts.config.Version = "1.0<i>";
    ts.config.SetPrinter(kOddName);
    ts.server.backend = &backend;
    webserver::RegisterRoutes(ts.server);
    ts.Start();
  }
  virtual std::string username() const { return ""; }

  RawResponse get(const std::string& target, const std::string& headers = "",
                  const std::string& method = "GET", const std::string& body = "") {
    auto r = RawExchange(ts.port, RawRequest(method, target, headers, body));
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  static constexpr const char* kOddName = "<b>&\"x\"";
  fake::FakeSpooler spooler{{"Label Printer", kOddName}};
  printroad::Backend backend{&spooler};
  webtest::TestServer ts;
};

TEST_F(PagesTest, MenuAndAboutEscapeEveryValue) {
  RawResponse r = get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  const std::string& b = r.body;
  EXPECT_EQ(b.find("<b>&"), std::string::npos) << "a value went in unescaped";
  EXPECT_EQ(b.find("1.0<i>"), std::string::npos);
  // The menu: each printer linked through urlEncode, the default one with the chevron.
  EXPECT_NE(b.find(R"(<a href="/printer/Label+Printer" class="printer-choice">Label Printer</a>)"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find(R"(<a href="/printer/%3Cb%3E%26%22x%22" class="printer-choice">)"
                   R"(<span class="glyphicon glyphicon-chevron-right"></span>)"
                   R"(&lt;b&gt;&amp;&quot;x&quot;</a>)"),
            std::string::npos)
      << b;
  // Only the default printer has the chevron.
  EXPECT_EQ(b.find("chevron-right"), b.rfind("chevron-right"));
  // The About dialog.
  EXPECT_NE(b.find(R"(<span class="printer_name">&lt;b&gt;&amp;&quot;x&quot;</span>)"),
            std::string::npos);
  // The system and processor this runs on, not a fixed "windows-386".
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_NE(b.find("<dd id=\"version\">1.0&lt;i&gt;-linux-" + webserver::AboutArch(names.machine) +
                   "</dd>"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("http://127.0.0.1:"), std::string::npos);
  // The build has no tracking base: no tracking image.
  EXPECT_EQ(b.find("trackingPixel"), std::string::npos);
  // No alert boxes without messages; the inline logo without a configured one.
  EXPECT_EQ(b.find("alert-success"), std::string::npos);
  EXPECT_EQ(b.find("alert-warning"), std::string::npos);
  EXPECT_NE(b.find("viewBox=\"0 0 178.16 30.27\""), std::string::npos);
  EXPECT_NE(b.find("src=\"/static/logo1x.png\""), std::string::npos);
}

TEST_F(PagesTest, NoPrintersLeavesTheCaptionAlone) {
  fake::FakeSpooler none;
  printroad::Backend noPrinters{&none};
  ts.server.backend = &noPrinters;
  RawResponse r = get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Set Default Printer:"), std::string::npos);
  EXPECT_EQ(r.body.find("printer-choice"), std::string::npos);
  ts.server.backend = &backend;
}

TEST_F(PagesTest, SuccessFlashShownOnceAsMarkup) {
  RawResponse set = get("/printer/Label+Printer");
  ASSERT_EQ(set.status, 302);
  std::string cookie = set.Header("Set-Cookie").value_or("");
  ASSERT_TRUE(cookie.starts_with("alert-success=")) << cookie;
  cookie = cookie.substr(0, cookie.find(';'));

  RawResponse first = get("/", "Cookie: " + cookie + "\r\n");
  EXPECT_NE(first.body.find("Default printer is now set to <strong>Label Printer</strong>"),
            std::string::npos);
  EXPECT_TRUE(first.Header("Set-Cookie").value_or("").starts_with("alert-success=;"));
  RawResponse again = get("/");
  EXPECT_EQ(again.body.find("Default printer is now set to"), std::string::npos);
}

TEST_F(PagesTest, FlashCookiesOfOtherProgramsShowAsText) {
  // Another web app on this host name can set any cookie: what it sets is never markup here.
  struct Case {
    std::string text;  // the cookie's decoded content
    std::string shown;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"printer-set:<img src=x onerror=alert(1)>",
       "Default printer is now set to <strong>&lt;img src=x onerror=alert(1)&gt;</strong>"},
      {"config-saved:<script>", "config-saved:&lt;script&gt;"},
      // A message composed as markup, as cookies once carried it, is text too.
      {"Default printer is now set to <strong>x</strong>",
       "Default printer is now set to &lt;strong&gt;x&lt;/strong&gt;"},
  };
  struct Page {
    std::string target;
    std::string cookie;
    std::string box;
  } pages[] = {
      {"/", "alert-success", R"(<div class="alert alert-success" role="alert" id="alertSuccess">)"},
      {"/config", "alert-warning",
       R"(<div class="alert alert-warning" role="alert" id="alertWarning">)"},
  };
  for (const auto& page : pages) {
    for (const auto& c : cases) {
      SCOPED_TRACE(page.target + " " + c.text);
      RawResponse r =
          get(page.target, "Cookie: " + page.cookie + "=" + webserver::encode(c.text) + "\r\n");
      ASSERT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(page.box + c.shown + "</div>"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
      EXPECT_EQ(r.body.find("<img src=x"), std::string::npos);
    }
  }
}

// The login page offers the form and nothing else: no menu, no About values.
TEST_F(PagesTest, LoginPageHasNoValues) {
  RawResponse r = get("/login");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Log in"), std::string::npos);
  EXPECT_NE(r.body.find(R"(name="username")"), std::string::npos);
  EXPECT_NE(r.body.find(R"(type="password")"), std::string::npos);
  for (const char* absent : {"printer_name", "printer-choice", "printTestLabel", "id=\"about\"",
                             "/shutdown", "9.8.7", "loginError"}) {
    EXPECT_EQ(r.body.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(r.body.find("<no value>"), std::string::npos);
  EXPECT_FALSE(r.Header("Access-Control-Allow-Origin").has_value());
}

TEST_F(PagesTest, TestPageIsOpenWithCORS) {
  RawResponse r = get("/test");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_NE(r.body.find(R"(name="redirect_url" value="/")"), std::string::npos);
  EXPECT_NE(r.body.find(R"(id="print-packlist")"), std::string::npos);
}

// Every page, an error page and a redirect's body included: no other site may frame it, and
// the script and style policy comes with it.
void expectPageHeaders(const RawResponse& r, const std::string& what) {
  SCOPED_TRACE(what);
  const std::string policy = r.Header("Content-Security-Policy").value_or("");
  EXPECT_EQ(policy, http::PagePolicy());
  EXPECT_EQ(r.Header("X-Frame-Options").value_or(""), "SAMEORIGIN");
  EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy").value_or(""), "same-origin");
}

TEST_F(PagesTest, EveryPageCarriesThePageHeaders) {
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/login", 200, "text/html; charset=utf-8"},
      {"/config", 200, "text/html; charset=utf-8"},
      {"/log", 200, "text/html; charset=utf-8"},
      {"/certificate", 200, "text/html; charset=utf-8"},
      {"/test", 200, "text/html; charset=utf-8"},
      {"/static/layout.html", 200, "text/html; charset=utf-8"},
      {"/static/favicon.svg", 200, "image/svg+xml"},
      {"/static/LICENSE.txt", 200, "text/plain; charset=utf-8"},
      {"/static/missing.html", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), c.type) << c.target;
    expectPageHeaders(r, c.target);
  }
}

class LoginTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    ts.server.clock = [this] { return now_.load(); };
  }
  std::string username() const override { return "admin"; }
  RawResponse login(const std::string& body) {
    return get("/login", "Content-Type: application/x-www-form-urlencoded\r\n", "POST", body);
  }
  void advance(std::chrono::seconds by) { now_ = now_.load() + by; }

  std::atomic<webserver::LoginThrottle::Clock::time_point> now_{
      webserver::LoginThrottle::Clock::time_point() + std::chrono::hours(1000)};
};

TEST_F(LoginTest, WrongAndRightCredentials) {
  testsupport::LogCapture log;
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string body;
    std::string target = "/login";
    std::string logged = "\"admin\"";  // the user name as the log shows it
  };
  const std::vector<Case> wrong = {
      {"username=admin&password=p%26s"},
      {"username=admin&password=p%26ss%20"},
      {"username=Admin&password=p%26ss", "/login", "\"Admin\""},
      {"username=admin"},
      {"username=      {"
       "},password=",
       "/login", "\"      {},password=\""},
      // Values in the URL do not count.
      {"username=admin", "/login?password=p%26ss"},
  };
  for (const auto& c : wrong) {
    RawResponse r = get(c.target, form, "POST", c.body);
    // The login page again, saying why, and offering nothing else.
    EXPECT_EQ(r.status, 401) << c.body;
    EXPECT_NE(r.body.find("Wrong user name or password"), std::string::npos) << c.body;
    EXPECT_NE(r.body.find("id=\"loginForm\""), std::string::npos) << c.body;
    EXPECT_FALSE(r.Header("Set-Cookie").has_value()) << c.body;
    std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed login for user " + c.logged + " from 127.0.0.1") << c.body;
    // Past the quiet period, so every case is one of the free failures.
    advance(std::chrono::hours(2));
  }
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("p&s"), std::string::npos) << "a password in the log: " << line;
  }
  EXPECT_EQ(get("/").status, 302);

  RawResponse ok = get("/login", form, "POST", "username=admin&password=p%26ss");
  ASSERT_EQ(ok.status, 302);
  EXPECT_EQ(ok.Header("Location").value_or(""), "/");
  std::string cookie = ok.Header("Set-Cookie").value_or("");
  EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Lax"))
      << "no Secure over HTTP: " << cookie;
  ASSERT_TRUE(cookie.starts_with("session=")) << cookie;
  std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(session.size(), std::string("session=").size() + 64);

  EXPECT_EQ(get("/", "Cookie: " + session + "\r\n").status, 200);
  EXPECT_EQ(get("/config", "Cookie: " + session + "\r\n").status, 200);
  // Another client, without the cookie, is still sent to the login.
  EXPECT_EQ(get("/").status, 302);
  EXPECT_EQ(get("/config").status, 302);
  // The open pages stay open.
  EXPECT_EQ(get("/test").status, 200);
  EXPECT_EQ(get("/static/style.css").status, 200);
}

// The pages a visitor who has not logged in meets: the redirect to the login (an HTML body) and
// the login page again after a wrong password.
TEST_F(LoginTest, RedirectAndRefusedLoginCarryThePageHeaders) {
  for (const std::string target : {"/", "/config", "/log"}) {
    RawResponse r = get(target);
    ASSERT_EQ(r.status, 302) << target;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
    expectPageHeaders(r, "redirect from " + target);
  }
  RawResponse wrong = login("username=admin&password=guess");
  ASSERT_EQ(wrong.status, 401);
  expectPageHeaders(wrong, "wrong password");
}

// The limit on failed logins, on the test's clock: five free failures, then 429 with the
// wait, which doubles with each further failure; the right password ends it all.
TEST_F(LoginTest, FailedLoginsMakeTheClientWait) {
  testsupport::LogCapture log;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("username=admin&password=guess").status, 401) << i;
  auto refusedFor = [&](const std::string& seconds) {
    RawResponse r = login("username=admin&password=p%26ss");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.Header("Retry-After").value_or(""), seconds);
    EXPECT_NE(r.body.find("Too many failed logins; try again in " + seconds + " s"),
              std::string::npos);
    EXPECT_NE(r.body.find("id=\"loginForm\""), std::string::npos);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value()) << "even the right password waits";
  };
  refusedFor("5");
  advance(std::chrono::seconds(3));
  refusedFor("2");
  advance(std::chrono::seconds(2));
  ASSERT_EQ(login("username=admin&password=guess").status, 401);
  refusedFor("10");
  advance(std::chrono::seconds(10));
  RawResponse ok = login("username=admin&password=p%26ss");
  ASSERT_EQ(ok.status, 302);
  // Forgotten after the success: five free failures again.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("username=admin&password=guess").status, 401) << i;
  refusedFor("5");

  std::vector<std::string> lines = log.Lines();
  auto count = [&](const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_EQ(count("Failed login for user \"admin\" from 127.0.0.1"), 11);
  EXPECT_EQ(count("Logins and tokens from loopback refused for 5 s after repeated failures"), 2);
  EXPECT_EQ(count("Logins and tokens from loopback refused for 10 s after repeated failures"), 1);
  EXPECT_EQ(lines.size(), 14u) << "refusals are not logged";
}

// A page of another site cannot log in, nor use up the user's own address's free failures.
TEST_F(LoginTest, OtherSitesCannotPostLogins) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  for (const std::string site :
       {"Sec-Fetch-Site: cross-site\r\n", "Origin: http://evil.example\r\n"}) {
    for (int i = 0; i < 6; ++i) {
      RawResponse r = get("/login", form + site, "POST", "username=admin&password=guess");
      ASSERT_EQ(r.status, 403) << site;
    }
    RawResponse right = get("/login", form + site, "POST", "username=admin&password=p%26ss");
    EXPECT_EQ(right.status, 403) << site;
    EXPECT_FALSE(right.Header("Set-Cookie").has_value()) << site;
  }
  // The user's own login is not held up by what the other site sent.
  EXPECT_EQ(login("username=admin&password=p%26ss").status, 302);
}

// Whatever the request puts in the user name, the log line stays one line and short.
TEST_F(LoginTest, UserNameIsEscapedAndCutInTheLog) {
  testsupport::LogCapture log;
  struct Case {
    std::string username;  // URL-encoded
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"ann", "\"ann\""},
      {"ann%0D%0A2024/01/01 00:00:00 Server stopped",
       "\"ann\\r\\n2024/01/01 00:00:00 Server stopped\""},
      {"a%22b%5C%00%1B%E2%80%8Ez", "\"a\\\"b\\\\\\x00\\x1b\\u200ez\""},
      {std::string(64, 'x') + "yyy", "\"" + std::string(64, 'x') + "\"..."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(login("username=" + c.username + "&password=guess").status, 401);
    std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed login for user " + c.logged + " from 127.0.0.1");
    advance(std::chrono::hours(2));
  }
}

}  // namespace
