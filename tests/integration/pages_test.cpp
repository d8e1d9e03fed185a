// The browser interface through the real server process: static files and their types, the
// embed/ folder beside the server, the route table with and without a login, and the
// configuration editor's saves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/raw_http.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RawExchange;
using testsupport::RawRequest;
using testsupport::RawResponse;
using testsupport::ServerProcess;

class PagesProcessTest : public ::testing::Test {
 protected:
  void start(const std::string& extra = "") {
    port_ = ServerProcess::FreePort();
    config_ = ServerProcess::ConfigJSON(port_, extra);
    p_.WriteConfig(config_);
    p_.Start();
    ASSERT_TRUE(p_.WaitForPort(port_)) << p_.Stdout() << p_.Log();
  }
  RawResponse get(const std::string& target, const std::string& headers = "",
                  const std::string& method = "GET", const std::string& body = "") {
    auto r = RawExchange(port_, RawRequest(method, target, headers, body));
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }
  // A form post of the editor, the way its page sends it.
  RawResponse save(const std::string& text, const std::string& headers = "") {
    std::string body = "config=";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      body += '%';
      body += kHex[c >> 4];
      body += kHex[c & 15];
    }
    return get("/config", "Content-Type: application/x-www-form-urlencoded\r\n" + headers, "POST",
               body);
  }
  static std::string cookieOf(const RawResponse& r) {
    std::string c = r.Header("Set-Cookie").value_or("");
    return c.substr(0, c.find(';'));
  }

  ServerProcess p_;
  int port_ = 0;
  std::string config_;
};

TEST_F(PagesProcessTest, StaticFilesAndTypes) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/static/style.css", 200, "text/css; charset=utf-8"},
      {"/static/bootstrap.min.css", 200, "text/css; charset=utf-8"},
      {"/static/jquery.min.js", 200, "application/x-javascript"},
      {"/static/logo1x.png", 200, "image/png"},
      {"/static/glyphicons-halflings-regular.svg", 200, "image/svg+xml"},
      {"/static/test.txt", 200, ""},
      {"/static/nothing.css", 404, "text/plain; charset=utf-8"},
      {"/static/", 404, "text/plain; charset=utf-8"},
      // ".." elements with either separator, as the router leaves them.
      {"/static/..%5Cconfig.json", 404, "text/plain; charset=utf-8"},
      {"/static/x%5C..%5C..%5Cconfig.json", 404, "text/plain; charset=utf-8"},
      {"/static/..%5C", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), c.type) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    }
  }
  EXPECT_EQ(get("/static/test.txt").body, "Hello, embed\n");
  // "../" never reaches the handler: the router sends the cleaned path instead.
  for (std::string target : {"/static/../config.json", "/static/%2e%2e/config.json"}) {
    RawResponse r = get(target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.body.find("\"port\""), std::string::npos) << target;
  }
}

TEST_F(PagesProcessTest, EmbedFolderOverridesAtTheNextRequest) {
  start();
  EXPECT_NE(get("/").body.find("Print Test Label"), std::string::npos);
  fs::create_directories(p_.Path("embed"));
  p_.WriteFile("embed/index.html", "<p id=\"mine\">first {{Printer}}</p>");
  EXPECT_NE(get("/").body.find("<p id=\"mine\">first zebra</p>"), std::string::npos);
  p_.WriteFile("embed/index.html", "<p id=\"mine\">second</p>");
  EXPECT_NE(get("/").body.find("<p id=\"mine\">second</p>"), std::string::npos);
  // The layout stays the stored one.
  EXPECT_NE(get("/").body.find("Print Test Label"), std::string::npos);

  p_.WriteFile("embed/style.css", "body{}");
  EXPECT_EQ(get("/static/style.css").body, "body{}");
  p_.WriteFile("embed/style.css", "");  // an empty file on disk: nothing to serve
  EXPECT_EQ(get("/static/style.css").status, 404);
  fs::remove(p_.Path("embed/style.css"));
  EXPECT_NE(get("/static/style.css").body.find("#235797"), std::string::npos);

  // A broken home template: no reply at all, and the failure logged.
  p_.WriteFile("embed/index.html", "{{#open}} never closed");
  auto r = RawExchange(port_, RawRequest("GET", "/"));
  EXPECT_FALSE(r.has_value() && r->status != 0);
  // A broken test page: the frame up to the content, and the failure logged.
  p_.WriteFile("embed/test.html", "{{#open}} never closed");
  RawResponse t = get("/test");
  EXPECT_EQ(t.status, 200);
  EXPECT_NE(t.body.find("id=\"messages\""), std::string::npos);
  EXPECT_EQ(t.body.find("</html>"), std::string::npos);
  EXPECT_TRUE(p_.WaitForLog("Unclosed section \"open\"")) << p_.Log();
}

TEST_F(PagesProcessTest, StaticFilesNeverLeaveTheEmbedFolder) {
  // Files and a folder beside embed/ that a link inside it points at.
  fs::create_directories(p_.Path("embed/sub"));
  fs::create_directories(p_.Path("private"));
  p_.WriteFile("embed/note.txt", "a note");
  p_.WriteFile("embed/sub/inner.css", "p{}");
  p_.WriteFile("private/secret.txt", "not for the web");
  fs::create_symlink(p_.Path("config.json"), p_.Path("embed/config.css"));
  fs::create_symlink("/etc/passwd", p_.Path("embed/passwd.txt"));
  fs::create_symlink(p_.Path("private"), p_.Path("embed/private"));
  fs::create_symlink("../private/secret.txt", p_.Path("embed/relative.txt"));
  // Links that stay inside serve what they point at.
  fs::create_symlink("sub/inner.css", p_.Path("embed/alias.css"));
  start();

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/static/note.txt", 200, "a note"},
      {"/static/sub/inner.css", 200, "p{}"},
      {"/static/alias.css", 200, "p{}"},
      // A NUL cut the name the system opened short of the one the type was taken from.
      {"/static/note.txt%00.html", 404, "404 page not found\n"},
      {"/static/style.css%00", 404, "404 page not found\n"},
      {"/static/config.css", 404, "404 page not found\n"},
      {"/static/passwd.txt", 404, "404 page not found\n"},
      {"/static/private/secret.txt", 404, "404 page not found\n"},
      {"/static/relative.txt", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The stored files are still served where the folder has none.
  EXPECT_NE(get("/static/style.css").body.find("#235797"), std::string::npos);
}

TEST_F(PagesProcessTest, FlashCookiesAreTextAndTheServersOwnKeepTheirMarkup) {
  start();
  RawResponse chosen = get("/printer/zebra");
  ASSERT_EQ(chosen.status, 302);
  RawResponse own = get("/", "Cookie: " + cookieOf(chosen) + "\r\n");
  EXPECT_NE(own.body.find(
                R"(id="alertSuccess">Default printer is now set to <strong>zebra</strong></div>)"),
            std::string::npos)
      << own.body;

  // A cookie another local web app set for this host name.
  for (std::string hostile :
       {"<script>alert(document.cookie)</script>", "<img src=x onerror=fetch('/shutdown')>"}) {
    const std::string value = util::EncodeBase64URL(hostile);
    RawResponse r = get("/", "Cookie: alert-success=" + value + "\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find(hostile), std::string::npos) << hostile;
    std::string escaped;
    for (char c : hostile) {
      if (c == '<') {
        escaped += "&lt;";
      } else if (c == '>') {
        escaped += "&gt;";
      } else if (c == '\'') {
        escaped += "&#39;";
      } else {
        escaped += c;
      }
    }
    EXPECT_NE(r.body.find(R"(id="alertSuccess">)" + escaped + "</div>"), std::string::npos)
        << r.body;
  }
}

TEST_F(PagesProcessTest, RouteTableWithoutLogin) {
  start();
  for (std::string target : {"/", "/nothing/here", "/printers", "/config", "/test", "/login",
                             "/info", "/static/style.css"}) {
    RawResponse r = get(target);
    EXPECT_EQ(r.status, 200) << target;
  }
  // The pages never name another host for the browser to call.
  std::string home = get("/").body;
  EXPECT_EQ(home.find("trk.gif"), std::string::npos);
  EXPECT_EQ(home.find("<img src=\"http"), std::string::npos);
}

TEST_F(PagesProcessTest, RouteTableWithLogin) {
  start(R"("username": "admin", "password": "secret")");
  const std::vector<std::string> guarded = {"/",         "/nothing/here", "/printer/zebra",
                                            "/printers", "/shutdown",     "/config"};
  const std::vector<std::string> open = {"/login", "/test", "/info", "/static/style.css",
                                         "/heartbeat"};
  for (const auto& target : guarded) {
    for (std::string method : {"GET", "POST"}) {
      RawResponse r = get(target, "", method);
      EXPECT_EQ(r.status, 302) << method << " " << target;
      EXPECT_EQ(r.Header("Location").value_or(""), "/login") << target;
    }
  }
  for (const auto& target : open) EXPECT_EQ(get(target).status, 200) << target;
  // "/" refused still carries the CORS headers; "/config" carries none.
  EXPECT_EQ(get("/").Header("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_FALSE(get("/config").Header("Access-Control-Allow-Origin").has_value());

  RawResponse wrong = get("/login", "Content-Type: application/x-www-form-urlencoded\r\n", "POST",
                          "username=admin&password=nope");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, "");
  RawResponse ok = get("/login", "Content-Type: application/x-www-form-urlencoded\r\n", "POST",
                       "username=admin&password=secret");
  ASSERT_EQ(ok.status, 302);
  std::string session = "Cookie: " + cookieOf(ok) + "\r\n";
  EXPECT_EQ(get("/", session).status, 200);
  EXPECT_EQ(get("/printers", session).status, 200);
  EXPECT_EQ(get("/config", session).status, 200);
  EXPECT_EQ(p_.Log().find("secret"), std::string::npos);
}

TEST_F(PagesProcessTest, ConfigEditorSaves) {
  start();
  // The page shows the file as it is (escaped for HTML).
  RawResponse page = get("/config");
  ASSERT_EQ(page.status, 200);
  EXPECT_FALSE(page.Header("Access-Control-Allow-Origin").has_value());
  EXPECT_NE(page.body.find("&quot;host&quot;: &quot;127.0.0.1&quot;"), std::string::npos);
  EXPECT_NE(page.body.find(p_.Dir().string() + "/config.json"), std::string::npos);
  EXPECT_EQ(page.body.find("alert-warning"), std::string::npos);

  ::chmod(p_.Path("config.json").c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(p_.Path("config.json").c_str(), &before), 0);

  // Any non-empty text, byte for byte, even when it is not JSON.
  const std::string text =
      std::string("{\"port\": \"1\",\r\n \"x\": \"&<>\xc3\xa9+%\"}\n\t ") + std::string(1, '\x01');
  RawResponse saved = save(text);
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.Header("Location").value_or(""), "/config");
  EXPECT_EQ(p_.ReadFile("config.json"), text);
  struct stat after {};
  ASSERT_EQ(::stat(p_.Path("config.json").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not written in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u) << "the file keeps its permissions";
  for (const auto& entry : fs::directory_iterator(p_.Dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".config.json."), std::string::npos)
        << "a temporary file was left: " << entry.path();
  }

  // The warning once, then never again.
  std::string cookie = cookieOf(saved);
  ASSERT_TRUE(cookie.starts_with("alert-warning=")) << cookie;
  RawResponse shown = get("/config", "Cookie: " + cookie + "\r\n");
  EXPECT_NE(shown.body.find("Changes will take effect the next time you restart the Wexlow Print "
                            "Server."),
            std::string::npos);
  EXPECT_EQ(get("/config").body.find("Changes will take effect"), std::string::npos);
  // The running server keeps its port.
  EXPECT_NE(get("/").body.find(":" + std::to_string(port_) + "\""), std::string::npos);

  // An empty save writes nothing and leaves no message.
  RawResponse empty = save("");
  EXPECT_EQ(empty.status, 302);
  EXPECT_FALSE(empty.Header("Set-Cookie").has_value());
  EXPECT_EQ(p_.ReadFile("config.json"), text);

  // A page of another site cannot save, nor can a name rebound to this machine.
  for (std::string headers :
       {"Sec-Fetch-Site: cross-site\r\n", "Origin: http://evil.example\r\n"}) {
    RawResponse refused = save("{}", headers);
    EXPECT_EQ(refused.status, 403) << headers;
    EXPECT_EQ(get("/config", headers).status, 403) << headers;
  }
  EXPECT_EQ(p_.ReadFile("config.json"), text);
}

TEST_F(PagesProcessTest, ConfigSaveCreatesAMissingFile) {
  start();
  fs::remove(p_.Path("config.json"));
  EXPECT_EQ(save("{\"port\":\"9\"}").status, 302);
  EXPECT_EQ(p_.ReadFile("config.json"), "{\"port\":\"9\"}");
  struct stat st {};
  ASSERT_EQ(::stat(p_.Path("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
