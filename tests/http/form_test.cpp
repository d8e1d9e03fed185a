// Form reading: query and body order, exact names, URL-encoded and multipart bodies, limits,
// temporary files, broken bodies, and ReadForm on a real connection with a receive timeout.
#include "http/form.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using http::Form;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kURLEncoded = "application/x-www-form-urlencoded";

// The stream lives only for the length of this call, while the tests query the returned Form
// afterwards, so ParseForm has to take what it needs from the body before it returns.
Form parse(std::string_view content_type, std::string_view query, const std::string& body,
           const http::FormLimits& limits = {}) {
  std::istringstream in(body);
  return http::ParseForm(content_type, query, &in, limits);
}

// Copies each value into a string of its own, so the list no longer depends on the form's storage
// and keeps the order in which the form gives the values.
std::vector<std::string> values(const Form& form, std::string_view name) {
  std::vector<std::string> out;
  for (auto v : form.Values(name)) out.emplace_back(v);
  return out;
}

// Builds a multipart/form-data body part by part.
struct Multipart {
  // Held without the two leading dashes of a delimiter line, which the methods add. Each part
  // writes the boundary into the body as it is added, so a different boundary has to be set before
  // the first part, or the earlier parts would carry the old one.
  std::string boundary = "----formBoundary7MA4YWxkTrZu0gW";
  // The parts added so far, with no closing boundary. Tests pass it as it is when they want a body
  // that stops too early.
  std::string body;

  std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
  Multipart& value(const std::string& name, const std::string& v) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            v + "\r\n";
    return *this;
  }
  // The name and file name go between the quotes unescaped, so a quote or line break in them would
  // change the header itself.
  Multipart& file(const std::string& name, const std::string& filename, const std::string& data) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
            data + "\r\n";
    return *this;
  }
  // For headers the other two methods cannot produce. Pass them without a final CRLF: the one
  // added here ends the last header line, and the next makes the blank line before the data.
  Multipart& raw(const std::string& headers, const std::string& data) {
    body += "--" + boundary + "\r\n" + headers + "\r\n\r\n" + data + "\r\n";
    return *this;
  }
  // Returns a closed copy and leaves the builder as it was, so `body` can still be used afterwards
  // as the unterminated form of the same upload.
  std::string done() const { return body + "--" + boundary + "--\r\n"; }
};

TEST(ParseForm, BodyValuesComeBeforeQueryValuesAndNamesAreExact) {
  Form form =
      parse(kURLEncoded, "label=q1&printer=qp&Only=query", "label=b1&Label=B&printer=p&label=b2");
  EXPECT_THAT(values(form, "label"), ElementsAre("b1", "b2", "q1"));
  EXPECT_THAT(values(form, "Label"), ElementsAre("B"));
  EXPECT_THAT(values(form, "LABEL"), IsEmpty());
  // Both sources have a printer. Value gives the first in order, and the body's values come first,
  // so "p" wins over the query's "qp".
  EXPECT_EQ(form.Value("printer"), "p");
  EXPECT_EQ(form.Value("Only"), "query");
  // An absent name and an empty value both read as "", so where the difference matters the tests
  // ask Has.
  EXPECT_EQ(form.Value("only"), "");
  EXPECT_TRUE(form.Has("Label"));
  EXPECT_FALSE(form.Has("missing"));
  EXPECT_EQ(form.Body().end, http::BodyEnd::kComplete);
}

TEST(ParseForm, DecodesEscapesAndDropsOnlyMalformedPairs) {
  // The escapes of a, c, k% and l are not followed by two hex digits, so those pairs go as a whole
  // and their neighbours stay. In d, %41 gives A, %62 gives b and the plus gives a space: "Ab c".
  Form form = parse(kURLEncoded, "",
                    "a=%zz&b=1&c=%4&d=%41%62+c&e&=x&;f=1&g=1;h=2&&i=%E2%9C%93&j=a%2Bb%26c%3Dd"
                    "&k%=1&l=100%");
  EXPECT_FALSE(form.Has("a"));
  EXPECT_EQ(form.Value("b"), "1");
  EXPECT_FALSE(form.Has("c"));
  EXPECT_EQ(form.Value("d"), "Ab c");
  EXPECT_TRUE(form.Has("e"));
  EXPECT_EQ(form.Value("e"), "");
  EXPECT_EQ(form.Value(""), "x");
  // A semicolon does not separate pairs. A pair that contains one is dropped whole, so ";f=1" and
  // "g=1;h=2" give neither a name with a semicolon in it nor a plain g.
  EXPECT_FALSE(form.Has(";f"));
  EXPECT_FALSE(form.Has("g"));
  EXPECT_EQ(form.Value("i"), "\xE2\x9C\x93");
  // The text is split at & and = before escapes are decoded, so %26 and %3D end up as characters
  // of the value and do not start a new pair or value.
  EXPECT_EQ(form.Value("j"), "a+b&c=d");
  EXPECT_FALSE(form.Has("k%"));
  EXPECT_FALSE(form.Has("k"));
  EXPECT_FALSE(form.Has("l"));
}

TEST(ParseForm, OnlyFormContentTypesContributeBodyValues) {
  struct Case {
    std::string content_type;
    bool body_counts;
  };
  // The media type is compared without regard to case or parameters. The last case is a multipart
  // type with no boundary, which leaves nothing to split the body by.
  for (const Case& c :
       {Case{"application/x-www-form-urlencoded", true},
        Case{"Application/X-WWW-Form-Urlencoded; charset=UTF-8", true}, Case{"text/plain", false},
        Case{"application/json", false}, Case{"", false}, Case{"multipart/form-data", false}}) {
    Form form = parse(c.content_type, "q=1", "label=fldD");
    EXPECT_EQ(form.Has("label"), c.body_counts) << c.content_type;
    EXPECT_EQ(form.Value("q"), "1") << c.content_type;
  }
  Form no_body = http::ParseForm(kURLEncoded, "label=x", nullptr);
  EXPECT_EQ(no_body.Value("label"), "x");
  // With no stream there is no body to judge, and the end is kNone. A body that was present and
  // read to its end, even one that gave no values, is kComplete.
  EXPECT_EQ(no_body.Body().end, http::BodyEnd::kNone);
}

TEST(ParseForm, URLEncodedBodyOverTenMiBGivesNoValues) {
  // 10 << 20 is 10,485,760 bytes. "label=fldD&pad=" takes 15 of them, so 10,485,745 fill bytes
  // make a body of exactly the limit, which is still accepted.
  const size_t limit = 10 << 20;
  std::string at_limit = "label=fldD&pad=" + std::string(limit - 15, 'x');
  ASSERT_EQ(at_limit.size(), limit);
  Form fits = parse(kURLEncoded, "q=1", at_limit);
  EXPECT_EQ(fits.Value("label"), "fldD");
  EXPECT_EQ(fits.Body().end, http::BodyEnd::kComplete);

  Form over = parse(kURLEncoded, "q=1", at_limit + "x");
  // The label stands at the very start, far inside the limit, yet it is gone too: a body that is
  // too large gives nothing, not the part that would have fitted.
  EXPECT_FALSE(over.Has("label"));
  EXPECT_FALSE(over.Has("pad"));
  EXPECT_EQ(over.Value("q"), "1");
  EXPECT_EQ(over.Body().end, http::BodyEnd::kTooLarge);
  EXPECT_EQ(over.Body().limit, limit);
  EXPECT_EQ(over.Body().Reason(), "larger than the limit for a URL-encoded form (10 MiB)");
}

TEST(ParseForm, AMillionTinyFields) {
  // Four bytes a field make 4,000,000 bytes, below the 10 MiB limit, so the number of fields alone
  // is under test. Any work that grows with the square of that number would show here as a test
  // that hardly ends.
  std::string same;
  same.reserve(4 << 20);
  for (int i = 0; i < 1'000'000; ++i) same += "a=1&";
  Form form = parse(kURLEncoded, "", same);
  auto all = form.Values("a");
  // The text ends in "&". The empty piece after it is not a field, or the count would be
  // 1,000,001.
  EXPECT_EQ(all.size(), 1'000'000u);
  EXPECT_EQ(form.Value("a"), "1");

  std::string distinct;
  distinct.reserve(8 << 20);
  // The numbers take 5,888,890 digits and the "=&" pairs 2,000,000 bytes, so with "last=x" the
  // body is 7,888,896 bytes, within the limit checked below.
  for (int i = 0; i < 1'000'000; ++i) distinct += std::to_string(i) + "=&";
  distinct += "last=x";
  ASSERT_LE(distinct.size(), 10u << 20);
  Form many = parse(kURLEncoded, "", distinct);
  EXPECT_TRUE(many.Has("0"));
  EXPECT_TRUE(many.Has("999999"));
  EXPECT_TRUE(many.Has("500000"));
  EXPECT_FALSE(many.Has("1000000"));
  EXPECT_EQ(many.Value("last"), "x");
}

TEST(ParseForm, MultipartValuesAndFiles) {
  // The data holds a line break followed by two dashes, which a reader could mistake for a
  // delimiter unless it compares the whole boundary. The s suffix matters: without it the literal
  // would end at its first zero byte.
  const std::string png =
      "\x89PNG\r\n\x1A\n\0\0\r\n--not-the-boundary\r\n"s + std::string(3000, '\xFF');
  Multipart m;
  m.value("label", "Xl5YQQ==")
      .file("file", "label.png", png)
      .file("file", "second.zpl", "^XA^XZ")
      .value("file", "text named file")
      .value("label[]", "")
      .value("Printer", "Zebra")
      .raw("Content-Disposition: form-data", "no name")
      .raw("Content-Disposition: attachment; name=\"label\"", "not form data")
      .raw("Content-Disposition: form-data; name=\"empty\"; filename=\"\"", "empty file name")
      .raw("content-disposition: FORM-DATA; NAME=\"quoted;name\"", "odd");
  Form form = parse(m.contentType(), "label=fromquery", m.done());
  EXPECT_EQ(form.Body().end, http::BodyEnd::kComplete);
  // The attachment part also names itself label but is not form-data, so it adds nothing. As with
  // URL-encoded bodies, the body's value comes before the query's.
  EXPECT_THAT(values(form, "label"), ElementsAre("Xl5YQQ==", "fromquery"));
  EXPECT_THAT(values(form, "label[]"), ElementsAre(""));
  // Values and files are kept apart under the same name. The two uploads called "file" do not show
  // up here, and the text part does not hide them from HasFile.
  EXPECT_THAT(values(form, "file"), ElementsAre("text named file"));
  EXPECT_EQ(form.Value("Printer"), "Zebra");
  EXPECT_EQ(form.Value("printer"), "");
  // A file name that is present but empty does not make the part a file; its data counts as an
  // ordinary value.
  EXPECT_EQ(form.Value("empty"), "empty file name");
  // Header names, the disposition type and parameter names match in any case, and a semicolon
  // inside quotes belongs to the name and does not end it.
  EXPECT_EQ(form.Value("quoted;name"), "odd");
  EXPECT_TRUE(form.HasFile("file"));
  // There are two uploads named "file", and the first one in the body is returned. Comparing
  // inside EXPECT_TRUE keeps 3,000 binary bytes out of a failure message.
  EXPECT_TRUE(form.FileContents("file") == png);
  EXPECT_FALSE(form.HasFile("label"));
  EXPECT_EQ(form.FileContents("label"), std::nullopt);
}

// The whole body is capped: up to the limit it reads as always, one byte beyond it gives no
// values and kTooLarge, whatever the body's kind; the query still counts.
TEST(ParseForm, BodiesBeyondTheRequestLimitAreRefused) {
  Multipart upload;
  upload.file("file", "label.zpl", std::string(900, 'Z'));
  const std::string multipart = upload.done();
  const std::string urlencoded = "label=" + std::string(900, 'Z');
  struct Case {
    std::string content_type;
    std::string body;
    uint64_t limit;
    bool refused;
  } cases[] = {
      {upload.contentType(), multipart, multipart.size(), false},
      {upload.contentType(), multipart, multipart.size() - 1, true},
      {kURLEncoded, urlencoded, urlencoded.size(), false},
      {kURLEncoded, urlencoded, urlencoded.size() - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " limit " + std::to_string(c.limit));
    http::FormLimits limits;
    limits.max_body = c.limit;
    // The hint equals the real length in all four cases, so a refusal cannot be put down to a hint
    // that disagrees with the body.
    limits.size_hint = c.body.size();
    Form form = parse(c.content_type, "printer=P1", c.body, limits);
    EXPECT_EQ(form.Body().end, c.refused ? http::BodyEnd::kTooLarge : http::BodyEnd::kComplete);
    // One check serves both kinds: the multipart cases carry only a file and the URL-encoded ones
    // only a label, so an accepted body has exactly one of the two and a refused body neither.
    EXPECT_EQ(form.HasFile("file") || form.Has("label"), !c.refused);
    EXPECT_EQ(form.Value("printer"), "P1");
  }
}

TEST(ParseForm, TakenFileIsMovedOutOnce) {
  Multipart m;
  m.file("file", "a.zpl", std::string(5000, 'A'));
  Form form = parse(m.contentType(), "", m.done());
  auto taken = form.TakeFileContents("file");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, std::string(5000, 'A'));
  EXPECT_EQ(form.TakeFileContents("missing"), std::nullopt);
}

TEST(ParseForm, MultipartEmptyPartsAndPreamble) {
  Multipart m;
  m.value("a", "").file("f", "empty.bin", "");
  // Text before the first boundary is skipped and does not make the body malformed.
  Form form = parse(m.contentType(), "", "preamble line\r\n" + m.done());
  EXPECT_EQ(form.Body().end, http::BodyEnd::kComplete);
  EXPECT_TRUE(form.Has("a"));
  // An empty upload is a file with no bytes. A missing one would give nullopt, which does not
  // equal "".
  EXPECT_EQ(form.FileContents("f"), "");
}

// Runs with TMPDIR pointing at a private folder so the temporary files can be watched.
class SpillTest : public testing::Test {
 protected:
  // The order matters. temp_directory_path reads TMPDIR itself, so the folder is worked out before
  // the variable is changed, and the old value is copied before setenv may overwrite the text that
  // getenv points to. The process id and test name keep runs side by side from sharing a folder.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("form_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set is removed again and not left empty, since the two are different
    // states for later tests.
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir_);
  }
  // The files anywhere in the temporary folder (the server keeps its own in a private folder
  // there).
  std::vector<std::filesystem::path> files() const {
    // Folders are skipped, so the server's private folder may outlive its files without being
    // counted. The iterator promises no order; the tests check a count, emptiness or a single
    // path.
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (!e.is_directory()) out.push_back(e.path());
    }
    return out;
  }

  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

TEST_F(SpillTest, LargeFilesGoToPrivateTemporaryFilesRemovedWithTheForm) {
  http::FormLimits limits;
  // The allowance is shared by all files of a form: 600 bytes go to the first and leave 400, so
  // the second file of 600 goes to disk although it would fit by itself.
  limits.max_file_memory = 1000;
  // The large file ends with the beginning of a delimiter, directly followed by the real one. A
  // reader that holds back a possible match has to give these five bytes back to the file.
  const std::string small(600, 's'), second(600, 't'), big = std::string(100000, 'b') + "\r\n--x";
  Multipart m;
  m.file("small", "s.bin", small).file("second", "t.bin", second).file("big", "b.bin", big);
  m.value("label", "v");
  {
    // The inner block ends the life of the form and of whatever takes over its files, so the check
    // after it sees what destruction leaves behind.
    Form form = parse(m.contentType(), "", m.done(), limits);
    ASSERT_EQ(form.Body().end, http::BodyEnd::kComplete);
    EXPECT_EQ(form.Value("label"), "v");
    // The first file fits; the second no longer fits into what is left; the third never.
    auto spilled = files();
    ASSERT_EQ(spilled.size(), 2u);
    for (const auto& p : spilled) {
      // The mode also carries the file type, so it is masked to the permission bits before it is
      // compared. 0600 lets the owner read and write, and 0700 on the folder lets nobody else
      // enter it.
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
      // In the server's own folder: no Ghostscript run can reach a spilled upload there.
      const std::filesystem::path folder = p.parent_path();
      EXPECT_EQ(folder.parent_path(), dir_);
      // rfind with position 0 can match only at the start, so a result of 0 means that the name
      // has this prefix.
      EXPECT_EQ(folder.filename().string().rfind("printserver-", 0), 0u) << folder;
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(form.FileContents("small"), small);
    EXPECT_EQ(form.FileContents("second"), second);
    EXPECT_TRUE(form.FileContents("big") == big);

    // Moving the form hands the files over; only the last owner removes them.
    Form moved = std::move(form);
    // Overwriting the source runs its clean-up. If the move had left the file paths behind in it,
    // the files would be removed here while `moved` still needs them.
    form = Form();
    EXPECT_EQ(files().size(), 2u);
    EXPECT_TRUE(moved.FileContents("big") == big);
  }
  EXPECT_THAT(files(), IsEmpty());
}

// One file above max_file_in_memory goes to disk even when the memory allowance would hold it;
// FileOnDisk names that file (and only that one), with the upload's bytes in it.
TEST_F(SpillTest, FileAboveThePerFileLimitGoesToDiskAndIsNamed) {
  http::FormLimits limits;
  // Only the per-file limit is lowered. The small file has exactly 1000 bytes and stays in memory,
  // so the limit itself is still allowed.
  limits.max_file_in_memory = 1000;
  const std::string small(1000, 's'), big = std::string(1001, 'b') + "\r\n--x\0end";
  Multipart m;
  m.file("small", "s.bin", small).file("big", "b.bin", big);
  {
    Form form = parse(m.contentType(), "", m.done(), limits);
    ASSERT_EQ(form.Body().end, http::BodyEnd::kComplete);
    EXPECT_EQ(form.FileOnDisk("small"), std::nullopt);
    EXPECT_EQ(form.FileOnDisk("missing"), std::nullopt);
    auto path = form.FileOnDisk("big");
    ASSERT_TRUE(path.has_value());
    // The list must hold this path and nothing else, which also shows that the small file was not
    // written to disk.
    EXPECT_THAT(files(), ElementsAre(*path));
    std::ifstream in(*path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
    EXPECT_EQ(form.FileContents("small"), small);
    // Taking works for a spilled file as well: its contents come back as a string, whether they
    // were in memory or on disk.
    EXPECT_TRUE(form.TakeFileContents("big") == big);
  }
  EXPECT_THAT(files(), IsEmpty());
}

// Without a usable temporary folder a file above the per-file limit stays in memory while the
// memory allowance holds it; a file beyond the allowance is refused.
TEST_F(SpillTest, NoTemporaryFolderKeepsFilesInMemoryWithinTheAllowance) {
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  // TMPDIR now names a folder that does not exist; TearDown puts back the value saved in SetUp,
  // not this one. The 4000 bytes are above the 100 allowed per file but within the 5000 in all, so
  // they stay in memory. The 6000 further down fit neither.
  http::FormLimits limits;
  limits.max_file_in_memory = 100;
  limits.max_file_memory = 5000;
  const std::string fits(4000, 'f');
  Multipart ok;
  ok.file("file", "f.bin", fits);
  Form form = parse(ok.contentType(), "", ok.done(), limits);
  EXPECT_EQ(form.Body().end, http::BodyEnd::kComplete);
  EXPECT_EQ(form.FileOnDisk("file"), std::nullopt);
  EXPECT_TRUE(form.FileContents("file") == fits);

  Multipart tooBig;
  tooBig.file("file", "f.bin", std::string(6000, 'x'));
  Form refused = parse(tooBig.contentType(), "", tooBig.done(), limits);
  EXPECT_FALSE(refused.HasFile("file"));
}

TEST_F(SpillTest, UnreadableBodyRemovesFilesAlreadyWritten) {
  http::FormLimits limits;
  limits.max_file_memory = 10;
  Multipart m;
  m.file("big", "b.bin", std::string(5000, 'b')).value("label", "v");
  Form form = parse(m.contentType(), "", m.body);  // no closing boundary
  EXPECT_FALSE(form.HasFile("big"));
  EXPECT_FALSE(form.Has("label"));
  EXPECT_THAT(files(), IsEmpty());
}

TEST(ParseForm, MultipartOverTheMemoryAllowanceGivesNoValues) {
  http::FormLimits limits;
  limits.max_memory = 2000;
  Multipart ok;
  ok.value("label", std::string(1000, 'v'));
  EXPECT_TRUE(parse(ok.contentType(), "", ok.done(), limits).Has("label"));

  Multipart big;
  // 1900 bytes would fit into 2000, so the refusal shows that a part is charged for more than the
  // bytes of its value.
  big.value("label", std::string(1900, 'v'));
  Form one = parse(big.contentType(), "q=1", big.done(), limits);
  EXPECT_FALSE(one.Has("label"));
  EXPECT_EQ(one.Value("q"), "1");
  EXPECT_EQ(one.Body().end, http::BodyEnd::kTooLarge);
  EXPECT_EQ(one.Body().limit, 2000u);

  Multipart many;
  // Twenty parts hold just 20 bytes of values. To pass 2000 they must be charged more than 100
  // bytes each on average, and it is this charge that bounds the number of parts.
  for (int i = 0; i < 20; ++i) many.value("l", "x");
  EXPECT_FALSE(parse(many.contentType(), "", many.done(), limits).Has("l"));
}

// Each part is charged against the memory allowance, so countless tiny parts are refused as a
// whole once it is used up (with the server's allowance after about 200 000 parts).
TEST(ParseForm, CountlessTinyMultipartPartsAreRefused) {
  // A part is 52 bytes, so the body comes to about 52 MB; the 16 extra bytes reserved cover the 7
  // of the closing boundary.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  std::string body;
  body.reserve(part.size() * 1'000'000 + 16);
  for (int i = 0; i < 1'000'000; ++i) body += part;
  body += "--b--\r\n";
  http::FormLimits limits;
  limits.max_memory = 1 << 20;
  Form form = parse("multipart/form-data; boundary=b", "a=q", body, limits);
  EXPECT_THAT(values(form, "a"), ElementsAre("q"));
  EXPECT_EQ(form.Body().end, http::BodyEnd::kTooLarge);
  // The reason names the limit that was hit, here the 1,048,576 bytes set above, which tells this
  // refusal from one over the size of the whole body.
  EXPECT_EQ(form.Body().Reason(),
            "larger than the limit for a multipart form held in memory (1 MiB)");

  // Parts without a name count too, though they give no value.
  const std::string nameless = "--b\r\nContent-Disposition: form-data\r\n\r\n1\r\n";
  // The named part comes first and is complete, so its value has been read before the allowance
  // runs out. It must be dropped all the same.
  std::string ignored = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nkept\r\n";
  for (int i = 0; i < 100'000; ++i) ignored += nameless;
  ignored += "--b--\r\n";
  Form refused = parse("multipart/form-data; boundary=b", "", ignored, limits);
  EXPECT_FALSE(refused.Has("a"));
  EXPECT_EQ(refused.Body().end, http::BodyEnd::kTooLarge);

  // Well inside the allowance, many parts are fine.
  Multipart some;
  // Set before the first part is added, because the parts copy it.
  some.boundary = "b";
  for (int i = 0; i < 20'000; ++i) some.value("a", std::to_string(i));
  Form fine = parse(some.contentType(), "", some.done());
  auto all = fine.Values("a");
  ASSERT_EQ(all.size(), 20'000u);
  EXPECT_EQ(all.front(), "0");
  EXPECT_EQ(all.back(), "19999");
}

TEST(ParseForm, BrokenMultipartBodiesContributeNothing) {
  Multipart m;
  m.value("label", "Xl5YQQ==").file("file", "a.png", "\x89PNG data");
  const std::string good = m.done();
  const std::string type = m.contentType();
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  // Cutting two bytes past the start of "PNG" ends the body after "PN", in the middle of the file.
  // Dropping the last 6 bytes takes "--", CRLF and the last two characters of the boundary, so the
  // closing line no longer matches.
  const std::vector<Case> cases = {
      {"NoClosingBoundary", type, m.body},
      {"CutInsideAPart", type, good.substr(0, good.find("PNG") + 2)},
      {"CutInsideClosingBoundary", type, good.substr(0, good.size() - 6)},
      {"OtherBoundary", "multipart/form-data; boundary=other", good},
      {"EmptyBody", type, ""},
      {"HeadersNeverEnd", type,
       "--" + m.boundary + "\r\nContent-Disposition: form-data; name=\"a\""},
      {"TooManyHeaders", type,
       "--" + m.boundary + "\r\n" +
           [] {
             // These lines come to 2090 bytes, so this case turns on the number of headers, while
             // HugeHeaderLine has few headers and one name of 20,000 bytes.
             std::string h;
             for (int i = 0; i < 200; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--" + m.boundary + "--\r\n"},
      {"HugeHeaderLine", type,
       "--" + m.boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(20000, 'n') +
           "\"\r\n\r\nv\r\n--" + m.boundary + "--\r\n"},
      {"Garbage", type, "\0\xff\r\n--\r\n\r\n"s},
  };
  for (const Case& c : cases) {
    Form form = parse(c.content_type, "label=q", c.body);
    // Several of these bodies hold a complete label part before the damage. Its value must not
    // appear beside the query's "q".
    EXPECT_THAT(values(form, "label"), ElementsAre("q")) << c.name;
    EXPECT_FALSE(form.HasFile("file")) << c.name;
    EXPECT_EQ(form.Body().end, http::BodyEnd::kMalformed) << c.name;
    // The s suffix makes this a comparison of text; two plain literals would be compared by
    // address.
    if (c.name == "NoClosingBoundary"s) {
      EXPECT_EQ(form.Body().why, "multipart body ended before its closing boundary");
    }
    // Part headers the reader cannot take say why, for the log line and the reply.
    if (c.name == "TooManyHeaders"s || c.name == "HugeHeaderLine"s) {
      EXPECT_THAT(form.Body().why, ::testing::StartsWith("malformed multipart body: ")) << c.name;
      EXPECT_GT(form.Body().why.size(), std::string("malformed multipart body: ").size());
    }
  }
}

// A multipart head that names no usable boundary says nothing of how to read its body: the
// body contributes no values and is not refused, so the query's values count.
TEST(ParseForm, MultipartWithoutUsableBoundaryContributesNothingAndIsNotRefused) {
  Multipart m;
  m.value("label", "Xl5YQQ==").file("file", "a.png", "\x89PNG data");
  const std::string good = m.done();
  const std::vector<std::pair<std::string, std::string>> types = {
      {"NoBoundaryParameter", "multipart/form-data"},
      {"EmptyBoundary", "multipart/form-data; boundary="},
      {"EmptyQuotedBoundary", "multipart/form-data; boundary=\"\""},
      {"BoundaryTooLong", "multipart/form-data; boundary=" + std::string(600, 'b')},
  };
  for (const auto& [name, type] : types) {
    // With no boundary the contents make no difference, so a good body, an empty one and garbage
    // end alike. The same empty body under a usable boundary is malformed in the test above.
    for (const std::string& body : {good, std::string(), std::string("garbage\r\n--x--")}) {
      Form form = parse(type, "label=q", body);
      EXPECT_THAT(values(form, "label"), ElementsAre("q")) << name;
      EXPECT_FALSE(form.HasFile("file")) << name;
      EXPECT_EQ(form.Body().end, http::BodyEnd::kComplete) << name;
      EXPECT_FALSE(form.Body().Refused()) << name;
    }
  }
}

// ReadForm on real connections: a Poco server on loopback whose handler reports the form in
// its reply and records it, with the connection's keep-alive decision.
class FormServer : public testing::Test {
 protected:
  // Shared by the server's threads, which write it, and the test's thread, which reads it. The
  // mutex guards the three plain fields, and `changed` is signalled after each update.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int requests = 0;
    std::string form;
    // Starts as true, so a test that expects false passes only if a handler has recorded it.
    bool keep_alive = true;
  };

  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(Seen& seen) : seen_(seen) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
      Form form = http::ReadForm(request);
      std::string out;
      for (auto v : form.Values("label")) out += "label=" + std::string(v) + "\n";
      if (auto f = form.FileContents("file")) out += "file=" + *f + "\n";
      {
        // Recorded before the reply is sent, so the test learns of the request even if the client
        // is gone and sending fails. The block releases the lock before the notification, so a
        // woken waiter need not wait for it again.
        std::lock_guard lock(seen_.mutex);
        ++seen_.requests;
        seen_.form = out;
        // Asked after ReadForm, so a decision to close the connection that was taken while reading
        // the body is included.
        seen_.keep_alive = response.getKeepAlive();
      }
      seen_.changed.notify_all();
      // The announced length tells the client where this reply ends, so the next one can follow on
      // the same connection.
      response.setContentLength(static_cast<std::streamsize>(out.size()));
      response.send() << out;
    }

   private:
    Seen& seen_;
  };
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(Seen& seen) : seen_(seen) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
      // Poco's server deletes the handler after the request, and each request gets a new one; what
      // has to last is kept in Seen.
      return new Handler(seen_);
    }

   private:
    Seen& seen_;
  };

  void SetUp() override {
    // Port 0 lets the system choose a free port, which is read back for the clients, so runs side
    // by side do not collide.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    port_ = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    // One second without data ends a read on the server's side. It stays well below the client's
    // ten seconds, so the server is the first to give up on a short body.
    params->setTimeout(Poco::Timespan(1, 0));
    params->setKeepAlive(true);
    // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the
    // process. Once ignored, the write fails with an error. The setting holds for the whole
    // process and stays after the test.
    std::signal(SIGPIPE, SIG_IGN);
    // The server takes over the factory and the parameters, so neither is deleted here.
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(seen_), socket, params);
    server_->start();
  }
  void TearDown() override { server_->stopAll(true); }

  // Sends `request` and reads until the server closes the connection or `done` says so.
  std::string exchange(const std::string& request,
                       const std::function<bool(const std::string&)>& done = nullptr) {
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port_));
    s.setReceiveTimeout(Poco::Timespan(10, 0));
    s.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string reply;
    char buffer[4096];
    // Without `done` the loop relies on the server closing the connection, so such a request
    // should ask for that or run into the server's timeout. If nothing arrives for ten seconds,
    // receiveBytes throws.
    while (!done || !done(reply)) {
      int n = s.receiveBytes(buffer, sizeof(buffer));
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    return reply;
  }

  // Waits until the handler has run `count` times in all; returns what it saw last.
  std::pair<std::string, bool> awaitRequests(int count) {
    // The count is compared with >=, so a handler that ran before this call is not missed and a
    // second call with the same count returns at once. The result is copied while the lock is
    // held.
    std::unique_lock lock(seen_.mutex);
    EXPECT_TRUE(seen_.changed.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return seen_.requests >= count; }));
    return {seen_.form, seen_.keep_alive};
  }

  // Declared before the server and so destroyed after it, because the factory and the handlers
  // keep references to it.
  Seen seen_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  uint16_t port_ = 0;
};

TEST_F(FormServer, ReadsQueryAndURLEncodedBody) {
  const std::string body = "label=b%2B1&label=b2";
  std::string reply = exchange(
      "POST /?label=q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  // %2B decodes to a real plus sign, where a bare plus would have become a space. The match starts
  // at the blank line, so "label=b+1" must be the first line of the reply's body.
  EXPECT_THAT(reply, testing::HasSubstr("\r\n\r\nlabel=b+1\nlabel=b2\nlabel=q\n"));
}

TEST_F(FormServer, ReadsMultipartUploadAndKeepsTheConnectionUsable) {
  Multipart m;
  m.value("label", "fldD").file("file", "a.zpl", "^XA^XZ");
  const std::string body = m.done();
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: " + m.contentType() +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
  // Two requests on one connection: the second is read cleanly after the first body.
  std::string reply = exchange(request + request, [](const std::string& r) {
    // The connection stays open after both replies, so the exchange stops at the second file line
    // and does not wait for the server to drop the idle connection.
    size_t first = r.find("file=^XA^XZ\n");
    return first != std::string::npos && r.find("file=^XA^XZ\n", first + 1) != std::string::npos;
  });
  // The second status line follows directly on the first reply's body. Bytes of the first upload
  // left unread would have been taken for the start of the second request.
  EXPECT_THAT(reply, testing::HasSubstr("label=fldD\nfile=^XA^XZ\nHTTP/1.1 200"));
  EXPECT_THAT(reply, testing::EndsWith("label=fldD\nfile=^XA^XZ\n"));
}

TEST_F(FormServer, BodyShorterThanAnnouncedEndsAtTheReceiveTimeout) {
  for (const std::string& type :
       {"application/x-www-form-urlencoded"s, "multipart/form-data; boundary=b"s}) {
    // Both kinds stop in the middle. The URL-encoded one even looks like a complete pair, but its
    // value must be left out because the body is shorter than announced.
    const std::string partial =
        type.starts_with("multipart")
            ? "--b\r\nContent-Disposition: form-data; name=\"label\"\r\n\r\nx"
            : "label=x";
    auto start = std::chrono::steady_clock::now();
    // The announced 10,000,000 bytes are below the 10,485,760 allowed for a URL-encoded form, so
    // it is the missing data that ends the read and not the size.
    std::string reply = exchange("POST /?label=q HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                                 "\r\nContent-Length: 10000000\r\n\r\n" + partial);
    auto waited = std::chrono::steady_clock::now() - start;
    // The server answered (after its one-second receive timeout) with the query value only
    // and closed the connection.
    EXPECT_THAT(reply, testing::HasSubstr("\r\n\r\nlabel=q\n")) << type;
    EXPECT_THAT(reply, testing::HasSubstr("Connection: Close")) << type;
    // Leaves room above the one-second timeout on a slow machine, yet stays below the client's own
    // ten seconds.
    EXPECT_LT(waited, std::chrono::seconds(8)) << type;
  }
}

TEST_F(FormServer, OversizedURLEncodedBodyClosesTheConnection) {
  // 11 << 20 is 11,534,336 bytes of fill, more than the 10 MiB that a URL-encoded body may have.
  const std::string body = "label=x&pad=" + std::string(11 << 20, 'p');
  const std::string request =
      "POST /?label=q HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // The server stops reading early, so sending may fail; what the handler saw is checked.
  try {
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port_));
    s.sendBytes(request.data(), static_cast<int>(request.size()));
    // Waits while the socket is still open, so the client does not hang up before the handler has
    // recorded its result. If sending throws, this wait is skipped and the one after the block
    // does the work.
    awaitRequests(1);
  } catch (const Poco::Exception&) {
  }
  auto [form, keep_alive] = awaitRequests(1);
  EXPECT_EQ(form, "label=q\n");
  EXPECT_FALSE(keep_alive);
}

TEST_F(FormServer, GetReadsOnlyTheQuery) {
  // "Connection: close" makes the server end the connection after its reply, which is what lets
  // the exchange finish without a `done` check.
  std::string reply =
      exchange("GET /?label=a&label=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(reply, testing::HasSubstr("\r\n\r\nlabel=a\nlabel=b\n"));
}

}  // namespace
