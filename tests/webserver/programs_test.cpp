// Programs and the login: the api_token on the print routes, the 401 a program gets instead of
// the login page, preflights, logout, and the log page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_spooler.h"
#include "support/form_label.h"
#include "support/raw_http.h"
#include "test_server.h"
#include "util/json_read.h"
#include "webserver/routes.h"

namespace {

using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;

constexpr const char* kToken = "4f1c2a9e-token-for-the-shipping-program";
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// A folder of its own, removed at the end.
struct TempDir {
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "programs-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts.config.Username = "admin";
    ts.config.Password = "pw";
    ts.config.ApiToken = apiToken();
    ts.config.Host = "127.0.0.1";
    ts.config.ExecPath = dir.path().string();
    ts.config.SetPrinter("zebra");
    ts.server.backend = &backend;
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

  std::string session() {
    RawResponse r = send("POST", "/login", kForm, "username=admin&password=pw");
    EXPECT_EQ(r.status, 302);
    std::string cookie = r.Header("Set-Cookie").value_or("");
    return cookie.substr(0, cookie.find(';'));
  }

  TempDir dir;
  fake::FakeSpooler spooler{{"zebra"}};
  printroad::Backend backend{&spooler};
  webtest::TestServer ts;
};

class NoTokenTest : public ProgramsTest {
  std::string apiToken() const override { return ""; }
};

std::string errorOf(const RawResponse& r) {
  auto value = util::json::Parse(r.body);
  if (!value || value->members.empty()) return "<not JSON: " + r.body + ">";
  return value->members.front().value.text;
}

TEST_F(ProgramsTest, TheTokenOpensThePrintRoutesAndNothingElse) {
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string label = testsupport::LabelField("^XA^FDtoken^FS^XZ");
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
    const bool printed = c.target == "/" && c.status == 200;
    EXPECT_EQ(spooler.Jobs().size(), before + (printed ? 1 : 0));
  }
  // The session still works as before, without a token.
  EXPECT_EQ(send("GET", "/config", "Cookie: " + session() + "\r\n").status, 200);
}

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
  EXPECT_EQ(send("GET", "/config", "Cookie: " + a + "\r\n").status, 200);

  RawResponse out = send("POST", "/logout", "Cookie: " + a + "\r\n");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.Header("Location").value_or(""), "/login");
  EXPECT_TRUE(out.Header("Set-Cookie").value_or("").starts_with("session=; Path=/; Max-Age=0"));
  EXPECT_EQ(send("GET", "/config", "Cookie: " + a + "\r\n").status, 302);
  EXPECT_EQ(send("GET", "/config", "Cookie: " + b + "\r\n").status, 200)
      << "the other session stays";
}

TEST_F(ProgramsTest, TheLogPageShowsTheLastLinesEscaped) {
  {
    std::ofstream log(dir.path() / "log.log", std::ios::binary);
    for (int i = 1; i <= 250; ++i) log << "2026/12/18 08:00:00 line " << i << "\n";
    log << "2026/12/18 08:00:01 <script>alert(1)</script>\n";
  }
  const std::string cookie = "Cookie: " + session() + "\r\n";
  EXPECT_EQ(send("GET", "/log").status, 302);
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

  std::filesystem::remove(dir.path() / "log.log");
  RawResponse missing = send("GET", "/log", cookie);
  EXPECT_EQ(missing.status, 200);
  EXPECT_NE(missing.body.find("cannot be read"), std::string::npos);
}

}  // namespace
