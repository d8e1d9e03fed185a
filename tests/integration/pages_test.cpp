// The browser interface through the real server process: static files and their types, the
// embed/ folder beside the server, the route table with and without a login, the limit on
// failed logins, and the configuration editor's saves and refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "embed/embed.h"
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
  // A login form post from the loopback address `source`.
  RawResponse login(const char* source, const std::string& body) {
    testsupport::RawConnection c(port_, "127.0.0.1", source);
    EXPECT_TRUE(c.Connected()) << source;
    EXPECT_TRUE(c.Send(
        RawRequest("POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n", body)));
    return c.Read().value_or(RawResponse{});
  }
  // The editor's text area as the page holds it: `text` HTML-escaped, nothing else.
  static std::string textArea(const std::string& text) {
    std::string out = "id=\"config\">";
    for (char c : text) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          out += c;
      }
    }
    return out + "</textarea>";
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
      {"/static/test.txt", 200, "text/plain; charset=utf-8"},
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
    // A stored file is read only as its type says, and framed by no other site.
    EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff") << c.target;
    EXPECT_EQ(r.Header("X-Frame-Options").value_or(""), "SAMEORIGIN") << c.target;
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

// The ZPL renderer (9 MB) goes out as it is stored, gzip-compressed, to a client that takes
// that; every other client, small files and a file on disk that takes its place go out plain.
TEST_F(PagesProcessTest, LargeStoredFilesAreSentCompressed) {
  start();
  const std::string plain = embed::Asset("embed/zpl-renderer.js").value_or("");
  const auto stored = embed::StoredGzip("embed/zpl-renderer.js");
  ASSERT_TRUE(stored.has_value());
  ASSERT_GT(plain.size(), 5u << 20);
  const std::string gzip(reinterpret_cast<const char*>(stored->data()), stored->size());
  struct Case {
    std::string acceptEncoding;
    bool compressed;
  } cases[] = {
      {"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true}, {"", false}, {"gzip;q=0", false},
      {"deflate", false},          {"gzip;q=0.000", false},
  };
  for (const Case& c : cases) {
    const std::string headers =
        c.acceptEncoding.empty() ? "" : "Accept-Encoding: " + c.acceptEncoding + "\r\n";
    RawResponse r = get("/static/zpl-renderer.js", headers);
    ASSERT_EQ(r.status, 200) << c.acceptEncoding;
    EXPECT_EQ(r.Header("Content-Encoding").value_or(""), c.compressed ? "gzip" : "")
        << c.acceptEncoding;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/x-javascript");
    EXPECT_TRUE(r.body == (c.compressed ? gzip : plain)) << c.acceptEncoding;
  }
  EXPECT_FALSE(
      get("/static/style.css", "Accept-Encoding: gzip\r\n").Header("Content-Encoding").has_value());
  fs::create_directories(p_.Path("embed"));
  p_.WriteFile("embed/zpl-renderer.js", "// mine");
  EXPECT_EQ(get("/static/zpl-renderer.js", "Accept-Encoding: gzip\r\n").body, "// mine");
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
                                            "/printers", "/shutdown",     "/config",
                                            "/log",      "/preview",      "/jobs"};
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
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("Wrong user name or password"), std::string::npos);
  EXPECT_EQ(wrong.body.find("printTestLabel"), std::string::npos) << "no actions on the login page";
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

  // Any non-empty text the start-up reads, byte for byte.
  const std::string text = "{\"port\": \"1\",\r\n \"x\": \"&<>\xc3\xa9+%\"}\n\t ";
  RawResponse saved = save(text);
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.Header("Location").value_or(""), "/config");
  EXPECT_EQ(p_.ReadFile("config.json"), text);
  struct stat after {};
  ASSERT_EQ(::stat(p_.Path("config.json").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not written in place";
  EXPECT_EQ(after.st_mode & 07777, 0600u) << "the password's file is the owner's alone";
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
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Five failed logins from one client make it wait (429 with Retry-After); every address of
// 127.0.0.0/8 is this machine, one client, so changing the address gains nothing. Every
// failure is logged with its address and without its password, and the right password before
// the limit opens a session and clears the count.
TEST_F(PagesProcessTest, FailedLoginsAreLimitedPerClient) {
  start(R"("username": "admin", "password": "s3cret-pw")");
  const std::string wrong = "username=admin&password=guess-one";
  const std::string right = "username=admin&password=s3cret-pw";

  for (int i = 0; i < 4; ++i) ASSERT_EQ(login("127.0.0.3", wrong).status, 401) << i;
  RawResponse ok = login("127.0.0.3", right);
  ASSERT_EQ(ok.status, 302);
  EXPECT_TRUE(cookieOf(ok).starts_with("session=")) << cookieOf(ok);

  // Five failures spread over four loopback addresses: the fifth begins the wait.
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.4"}) {
    RawResponse r = login(source, wrong);
    ASSERT_EQ(r.status, 401) << source;
    EXPECT_NE(r.body.find("Wrong user name or password"), std::string::npos);
  }
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.5"}) {
    for (const std::string& body : {wrong, right}) {
      RawResponse refused = login(source, body);
      ASSERT_EQ(refused.status, 429) << source << " " << body;
      const std::string after = refused.Header("Retry-After").value_or("");
      ASSERT_TRUE(after == "1" || after == "2" || after == "3" || after == "4" || after == "5")
          << after;
      EXPECT_NE(refused.body.find("Too many failed logins; try again in " + after + " s"),
                std::string::npos);
      EXPECT_FALSE(refused.Header("Set-Cookie").has_value());
    }
  }

  const std::string log = p_.Log();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" Failed login for user \"admin\" from 127.0.0.1\n"), 2u) << log;
  EXPECT_EQ(count(" Failed login for user \"admin\" from 127.0.0.2\n"), 1u) << log;
  EXPECT_EQ(count(" Failed login for user \"admin\" from 127.0.0.3\n"), 5u) << log;
  EXPECT_EQ(count(" Failed login for user \"admin\" from 127.0.0.5\n"), 0u) << log;
  EXPECT_EQ(count(" Logins and tokens from loopback refused for 5 s after repeated failures\n"), 1u)
      << log;
  EXPECT_EQ(count("guess-one"), 0u);
  EXPECT_EQ(count("s3cret"), 0u);
}

// What the start-up would refuse is not saved: the page says what is wrong and where, keeps
// the posted text in the editor, and config.json stays as it was.
TEST_F(PagesProcessTest, ConfigEditorRefusesWhatTheStartWouldRefuse) {
  start();
  const std::string before = p_.ReadFile("config.json");
  struct Case {
    std::string text;
    std::string error;  // as the page shows it
  };
  const std::string queue = R"({"queues": [{"type": "beanstalkd", "port": 11300}]})";
  const std::vector<Case> cases = {
      {"{\n  \"port\": \"1\",\n}", "line 3, column 1: syntax error while parsing object key"},
      {"{\r\n  \"host\": \"127.0.0.1\",\r\n  \"port\": 8080\r\n}",
       "line 3, column 11: json: cannot unmarshal number into field Config.port of type string"},
      {R"({"use_ssl": "yes"})",
       "line 1, column 13: json: cannot unmarshal string into field Config.use_ssl of type bool"},
      {R"({"heart_beat_interval": 30.5})",
       "line 1, column 25: json: cannot unmarshal number 30.5 into field "
       "Config.heart_beat_interval of type int32"},
      {queue, "line 1, column " + std::to_string(queue.find("11300") + 1) +
                  ": json: cannot unmarshal number into field Config.queues of type string"},
      {"[]", "line 1, column 1: json: cannot unmarshal array into value of type Config"},
      {"{} x", "line 1, column 4: syntax error while parsing value"},
      {"\xEF\xBB\xBF{}", "line 1, column 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RawResponse r = save(c.text);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(
        r.body.find("Not saved: the server would refuse this text at its next start: " + c.error),
        std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(textArea(c.text)), std::string::npos) << "the posted text is kept";
    EXPECT_EQ(r.body.find("Changes will take effect"), std::string::npos);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
    EXPECT_EQ(p_.ReadFile("config.json"), before);
  }
  EXPECT_NE(p_.Log().find("config.json not saved: line 3, column 1: "), std::string::npos);

  // A text the start-up takes is saved as before.
  const std::string good = "{\"port\": \"1\", \"heart_beat_interval\": 30, \"queues\": null}";
  EXPECT_EQ(save(good).status, 302);
  EXPECT_EQ(p_.ReadFile("config.json"), good);
}

// A save that cannot be written says so, with the system's reason, instead of the message
// that changes take effect; the text stays in the editor.
// A config.json that cannot be read shows an empty editor, and the log says why.
TEST_F(PagesProcessTest, ConfigEditorThatCannotReadSaysWhy) {
  start();
  struct Case {
    std::function<void()> spoil;
    std::string line;
  };
  const std::string path = p_.Path("config.json").string();
  const Case cases[] = {
      {[&] { fs::remove(path); }, "open " + path + ": No such file or directory"},
      {[&] { fs::create_directory(path); }, "read " + path + ": Is a directory"},
  };
  for (const auto& c : cases) {
    c.spoil();
    RawResponse r = get("/config", "");
    EXPECT_EQ(r.status, 200) << c.line;
    EXPECT_NE(r.body.find(textArea("")), std::string::npos) << r.body;
    EXPECT_TRUE(p_.WaitForLog(" " + c.line + "\n")) << p_.Log();
  }
}

TEST_F(PagesProcessTest, ConfigSaveThatFailsSaysWhy) {
  start();
  // A folder where the file should be: no one, not even root, can rename a file over it.
  fs::remove(p_.Path("config.json"));
  fs::create_directory(p_.Path("config.json"));
  const std::string text = R"({"printer": "<new>"})";
  RawResponse r = save(text);
  EXPECT_EQ(r.status, 500);
  const std::string reason = "rename " + p_.Path("config.json").string() + ": Is a directory";
  EXPECT_NE(r.body.find("Not saved: " + reason), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Changes will take effect"), std::string::npos);
  EXPECT_NE(r.body.find(textArea(text)), std::string::npos);
  EXPECT_FALSE(r.Header("Set-Cookie").has_value());
  EXPECT_NE(p_.Log().find(reason), std::string::npos) << p_.Log();
  EXPECT_TRUE(fs::is_empty(p_.Path("config.json")));
  for (const auto& entry : fs::directory_iterator(p_.Dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".config.json."))
        << "a temporary file was left: " << entry.path();
  }
}

}  // namespace
