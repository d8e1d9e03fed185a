// The asset store: stored entries inflate to the files they were built from, the working
// folder's embed/ takes precedence (even an empty file), and misses are logged.
#include "embed/embed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "embed/table.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path kSource = PRINTSERVER_TEST_SOURCE_DIR;

// Each stored entry against the file it was built from (the ones stored as they are).
TEST(AssetTest, StoredEntriesInflateToTheirSources) {
  struct Case {
    std::string name;
    fs::path source;
  };
  const std::vector<Case> cases = {
      {"embed/layout.html", kSource / "src/embed/files/layout.html"},
      {"embed/index.html", kSource / "src/embed/files/index.html"},
      {"embed/logo1x.png", kSource / "src/embed/files/logo1x.png"},
      {"embed/cardboard_flat_@2X.png", kSource / "src/embed/files/cardboard_flat_@2X.png"},
      {"embed/jquery.min.js", kSource / "node_modules/jquery/dist/jquery.min.js"},
      {"embed/glyphicons-halflings-regular.woff",
       kSource / "node_modules/bootstrap/dist/fonts/glyphicons-halflings-regular.woff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = embed::Asset(c.name);
    ASSERT_TRUE(got.has_value()) << got.error();
    std::string want = readFile(c.source);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(*got, want);
  }
}

TEST(AssetTest, PreparedEntries) {
  // The style sheet's icon fonts are served from /static/.
  auto css = embed::Asset("embed/bootstrap.min.css");
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->find("../fonts/"), std::string::npos);
  EXPECT_NE(css->find("url(/static/glyphicons-halflings-regular.woff)"), std::string::npos);

  // The script carries the EPL2 sample, which is base64 of CR LF text.
  auto script = embed::Asset("embed/script.js");
  auto epl = embed::Asset("embed/sample-label-epl2.txt");
  ASSERT_TRUE(script.has_value() && epl.has_value());
  EXPECT_EQ(script->find("@SAMPLE_LABEL_EPL2@"), std::string::npos);
  EXPECT_NE(script->find("'" + *epl + "'"), std::string::npos);
}

std::string decodeBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The three sample labels: base64 of one test label each, in its printer language, with the
// line ends, set-up and closing commands the printers expect and the 15434 message envelope.
TEST(AssetTest, SampleLabels) {
  struct Case {
    std::string name;
    std::string begins;
    std::string ends;
    std::vector<std::string> holds;
    bool crlf;
  };
  const std::string envelope =
      "[)>\x1e"
      "01\x1d"
      "96";
  const std::vector<Case> cases = {
      {"embed/sample-label-epl2.txt",
       "\r\nN\r\n",
       "P1\r\n",
       {"q812\r\n", "Q1218,24\r\n", ",1E,", "TEST LABEL - DO NOT SHIP", "ACT WGT: 5.0 LB",
        "PKG 1 OF 1", envelope, "\x1e\x04\""},
       true},
      {"embed/sample-label-zpl2.txt",
       "^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI13^LH0,20\n",
       "^PQ1\n^XZ\n",
       {"^BCN,200,N,N,N^FD>;>8", "^B7N", "^FH^FD[)>_1E01_1D96", "_1E_04^FS", "TEST LABEL",
        "5.0 LB"},
       false},
      {"embed/sample-label-dpl.txt",
       "\x02L\r\n",
       "Q0001\r\nE\r\n",
       {"TEST LABEL - DO NOT SHIP", envelope, "\x1e\x04\r\n", "PKG 1 OF 1"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = embed::Asset(c.name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const std::string label = decodeBase64(*stored);
    EXPECT_TRUE(label.starts_with(c.begins)) << label.substr(0, 60);
    EXPECT_TRUE(label.ends_with(c.ends)) << label.substr(label.size() - 30);
    for (const auto& part : c.holds) EXPECT_NE(label.find(part), std::string::npos) << part;
    // Line ends: CR LF throughout, or LF alone.
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < label.size(); ++i) {
      if (label[i] != '\n') continue;
      ++lf;
      if (i > 0 && label[i - 1] == '\r') ++crlf;
    }
    EXPECT_EQ(crlf, c.crlf ? lf : 0u);
    // The control characters are the real bytes, not their written-out names.
    EXPECT_EQ(label.find("<RS>"), std::string::npos);
  }
}

TEST(AssetTest, CatalogueIsComplete) {
  const std::vector<std::string> names = {"layout.html",
                                          "index.html",
                                          "login.html",
                                          "config.html",
                                          "test.html",
                                          "script.js",
                                          "style.css",
                                          "bootstrap.min.css",
                                          "bootstrap.min.js",
                                          "jquery.min.js",
                                          "glyphicons-halflings-regular.eot",
                                          "glyphicons-halflings-regular.svg",
                                          "glyphicons-halflings-regular.ttf",
                                          "glyphicons-halflings-regular.woff",
                                          "logo1x.png",
                                          "LICENSE.txt",
                                          "glyphicons-halflings.png",
                                          "glyphicons-halflings-white.png",
                                          "cardboard_flat.png",
                                          "cardboard_flat_@2X.png",
                                          "sample-label-dpl.txt",
                                          "sample-label-epl2.txt",
                                          "sample-label-zpl2.txt",
                                          "test.txt",
                                          "log.html",
                                          "certificate.html",
                                          "favicon.svg",
                                          "zpl-renderer.js",
                                          "zpl-renderer.LICENSE.txt"};
  for (const auto& name : names) {
    auto got = embed::Asset("embed/" + name);
    EXPECT_TRUE(got.has_value() && !got->empty()) << name;
  }
  EXPECT_EQ(embed::StoredFiles().size(), names.size());
}

// The pictures are PNG files of the sizes the style sheets and pages expect.
TEST(AssetTest, PictureSizes) {
  struct Case {
    std::string name;
    uint32_t width, height;
  };
  const std::vector<Case> cases = {
      {"embed/logo1x.png", 358, 53},
      {"embed/glyphicons-halflings.png", 469, 159},
      {"embed/glyphicons-halflings-white.png", 469, 159},
      {"embed/cardboard_flat.png", 256, 256},
      {"embed/cardboard_flat_@2X.png", 512, 512},
  };
  auto be32 = [](const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = embed::Asset(c.name);
    ASSERT_TRUE(png.has_value());
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(*png, 16), c.width);
    EXPECT_EQ(be32(*png, 20), c.height);
  }
}

TEST(AssetTest, NamesAndMisses) {
  struct Case {
    std::string name;
    bool found;
  };
  const std::vector<Case> cases = {
      {"embed/test.txt", true},   {"embed\\test.txt", true},  // backslashes count as "/"
      {"/embed/test.txt", false},  // Asset takes the stored name, without the leading "/"
      {"embed/TEST.TXT", false},  {"embed/", false},         {"test.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embed::Asset(c.name).has_value(), c.found) << c.name;
  }
}

// GetFile looks in the working folder first; these tests run in a folder of their own.
class GetFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("embed-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "embed");
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  fs::path old_, dir_;
};

TEST_F(GetFileTest, DiskFirstThenStoreThenNothing) {
  const std::string stored = *embed::Asset("embed/test.txt");
  EXPECT_EQ(embed::GetFile("/embed/test.txt"), stored);

  write("embed/test.txt", "from disk");
  EXPECT_EQ(embed::GetFile("/embed/test.txt"), "from disk");

  write("embed/test.txt", "");  // an empty file still wins
  EXPECT_EQ(embed::GetFile("/embed/test.txt"), "");

  fs::create_directories(dir_ / "embed/index.html");  // a folder is not a file: the store
  EXPECT_EQ(embed::GetFile("/embed/index.html"), *embed::Asset("embed/index.html"));
}

TEST_F(GetFileTest, DiskFilesOnlyFromInsideTheRealEmbedFolder) {
  const std::string stored = *embed::Asset("embed/test.txt");
  write("outside.txt", "outside");
  write("embed/inside.txt", "inside");
  fs::create_directories(dir_ / "elsewhere");
  write("elsewhere/test.txt", "elsewhere");
  fs::create_symlink(dir_ / "outside.txt", dir_ / "embed/test.txt");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "embed/linked");
  fs::create_symlink("inside.txt", dir_ / "embed/alias.txt");
  // A link out of the folder is not followed: the stored file, or nothing, instead.
  EXPECT_EQ(embed::GetFile("/embed/test.txt"), stored);
  EXPECT_EQ(embed::GetFile("/embed/linked/test.txt"), "");
  EXPECT_EQ(embed::GetFile("/embed/alias.txt"), "inside");
  // A NUL never reaches the system, which would stop the name there.
  EXPECT_EQ(embed::GetFile(std::string_view("/embed/inside.txt\0.html", 23)), "");

  // The folder itself may be a link: its files are inside it wherever it lies.
  fs::remove_all(dir_ / "embed");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "embed");
  EXPECT_EQ(embed::GetFile("/embed/test.txt"), "elsewhere");
}

TEST_F(GetFileTest, MissIsLogged) {
  testsupport::LogCapture log;
  EXPECT_EQ(embed::GetFile("/embed/nothing.css"), "");
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "didn't find file in embed");
}

}  // namespace
