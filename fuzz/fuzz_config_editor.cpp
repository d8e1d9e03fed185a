// Fuzzes the configuration editor with posted bodies: the first byte picks a URL-encoded or a
// multipart body, the rest is the body. The "config" value is saved exactly as posted when the
// start-up would read it, and otherwise not at all (nor without one); the editor page shows the
// saved or the refused text HTML-escaped inside its text area, and any text posted as a
// browser encodes it comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>

#include "configuration/config.h"
#include "http/form.h"
#include "http/reply.h"
#include "http_fakes.h"
#include "printroad/dispatch.h"
#include "support/fake_spooler.h"
#include "webserver/pages.h"
#include "webserver/server.h"

namespace {

// Ends the run with the line of the property that failed.
void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed\n", where.file_name(), where.line());
  std::abort();
}

constexpr std::string_view kUntouched = "untouched by the editor";
constexpr const char* kMultipart = "multipart/form-data; boundary=b";
constexpr const char* kURLEncoded = "application/x-www-form-urlencoded";

// A server whose folder is a private temporary one, removed when the fuzzer ends.
// The hosts the fixture's server can listen at ("" makes the start look for its own).
bool listenable(const std::string& host) {
  return host.empty() || host == "127.0.0.1" || host == "localhost";
}

struct Fixture {
  std::filesystem::path dir;
  fake::FakeSpooler spooler{{"zebra"}};
  printroad::Backend backend{&spooler};
  configuration::Config config;
  webserver::Server server{config, "0"};

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("fuzz_config_editor-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    config.ExecPath = dir.string();
    config.New();
    server.backend = &backend;
    // Only this machine's own names can be listened at; no name is looked up.
    server.listenRefusal = [](const std::string& host) {
      return listenable(host) ? std::string() : "cannot listen at " + host;
    };
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path file() const { return dir / "config.json"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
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
        out.push_back(c);
    }
  }
  return out;
}

// The "config" value of a body, read the way the editor reads it; `refused` (when given) tells
// whether the body as a whole is refused (malformed, cut, over a limit).
std::string postedValue(const char* type, const std::string& body, bool* refused = nullptr) {
  std::istringstream in(body);
  http::Form form = http::ParseForm(type, "", &in);
  if (refused != nullptr) *refused = form.Body().Refused();
  return form.Value("config");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const char* type = (data[0] & 1) ? kMultipart : kURLEncoded;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    std::ofstream out(f.file(), std::ios::binary | std::ios::trunc);
    out << kUntouched;
  }

  // Saving what the next start would read, and nothing else.
  // A post without a body (Content-Length 0) has no form to refuse: nothing to save.
  bool refused = false;
  const std::string value = postedValue(type, body, body.empty() ? nullptr : &refused);
  configuration::Config next;
  const bool parsed = !value.empty() && configuration::Parse(value, next).has_value();
  // The next start reads it and can listen where it says.
  bool readable = false;
  if (parsed) {
    next.New();
    readable = listenable(next.Host);
  }
  fuzzfake::Request post(body);
  post.setMethod("POST");
  post.setURI("/config");
  post.setContentType(type);
  post.setContentLength(static_cast<std::streamsize>(body.size()));
  fuzzfake::Response postResponse;
  http::Reply postReply(postResponse);
  webserver::editConfigGet(f.server, post, postReply);
  postReply.Finish();
  const std::string saved = readFile(f.file());
  if (refused) {
    // A body that is not whole and well-formed changes nothing.
    const int status = postResponse.getStatus();
    check((status == 400 || status == 413) && saved == kUntouched);
  } else if (value.empty() || readable) {
    check(postResponse.getStatus() == 302 && postResponse.get("Location", "") == "/config");
    check(saved == (readable ? value : std::string(kUntouched)));
  } else {
    // Refused: the posted text back in the editor, the reason beside it (for a text the start
    // would not read, with its place).
    check(postResponse.getStatus() == 400 && saved == kUntouched);
    const std::string page = postResponse.body.str();
    check(page.find("id=\"config\">" + escaped(value) + "</textarea>") != std::string::npos);
    check(page.find(parsed ? "cannot listen at " : "at its next start: line ") !=
          std::string::npos);
  }

  // Showing: the file's text, escaped, is the whole content of the text area.
  fuzzfake::Request get;
  get.setMethod("GET");
  get.setURI("/config");
  fuzzfake::Response getResponse;
  http::Reply getReply(getResponse);
  webserver::editConfigGet(f.server, get, getReply);
  getReply.Finish();
  check(getResponse.getStatus() == 200);
  const std::string page = getResponse.body.str();
  check(page.find("id=\"config\">" + escaped(saved) + "</textarea>") != std::string::npos);

  // Any text a browser posts, URL-encoded or as a multipart part, is the value read.
  check(postedValue(kURLEncoded, "config=" + webserver::urlEncode(body)) == body);
  // A browser picks a boundary that occurs nowhere in the value (a bare line feed before it
  // also ends the part).
  if (body.find("--b") == std::string::npos) {
    std::string part =
        "--b\r\nContent-Disposition: form-data; name=\"config\"\r\n\r\n" + body + "\r\n--b--\r\n";
    check(postedValue(kMultipart, part) == body);
  }
  return 0;
}
