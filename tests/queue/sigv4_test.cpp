// The Signature Version 4 signer against the published example vectors (the generic test suite:
// AKIDEXAMPLE, us-east-1, service "service", 2015-08-30 12:36:00 UTC; and the IAM example).
#include "queue/aws/sigv4.h"

#include <gtest/gtest.h>

#include "queue/aws/digest.h"

namespace {

using queue::aws::Credentials;
using queue::aws::SignableRequest;

// The third field is the session token; left empty, the signature covers no token header.
const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

// Built from calendar parts in UTC, so the machine's time zone has no influence on the signatures.
std::chrono::system_clock::time_point suiteTime() {
  using namespace std::chrono;
  return sys_days(year(2015) / 8 / 30) + hours(12) + minutes(36);
}

struct Vector {
  std::string name;
  // Filled in the order method, path, query parameters, headers, body.
  SignableRequest request;
  std::string sessionToken;
  std::string service;
  // The names as they must stand in the Authorization header: lower case, sorted and joined with
  // semicolons.
  std::string signedHeaders;
  std::string signature;
};

TEST(SigV4Test, PublishedVectors) {
  // The pieces are joined by the compiler into one token without blanks or breaks; a changed
  // character would change the signature.
  const std::string stsToken =
      "AQoDYXdzEPT//////////"
      "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwth"
      "Ax7mSEI/qkPpKPi/"
      "kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcH"
      "NVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+"
      "scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";
  // The requests carry no date header, yet x-amz-date is in every expected list: the signer adds
  // it from the time it is given.
  const queue::aws::HeaderList host = {{"Host", "example.amazonaws.com"}};
  // Each vector adds one difficulty. The query vector gives Param2 before Param1, and its
  // signature comes out right only if they are sorted first; another has a header beyond Host, one
  // a form body, one a session token, and the last a different service and host.
  const std::vector<Vector> vectors = {
      {"get-vanilla",
       {"GET", "/", {}, host, ""},
       "",
       "service",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, host, ""},
       "",
       "service",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       {"POST", "/", {}, host, ""},
       "",
       "service",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-header-value-case",
       {"POST", "/", {}, {{"Host", "example.amazonaws.com"}, {"My-Header1", "VALUE1"}}, ""},
       "",
       "service",
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-x-www-form-urlencoded",
       {"POST",
        "/",
        {},
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "example.amazonaws.com"}},
        "Param1=value1"},
       "",
       "service",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-sts-header-before",
       {"POST", "/", {}, host, ""},
       stsToken,
       "service",
       "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
      {"IAM ListUsers",
       {"GET",
        "/",
        {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"}},
        ""},
       "",
       "iam",
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    // A copy, because the token differs between vectors and kExample stays as it is for the other
    // tests.
    Credentials credentials = kExample;
    credentials.SessionToken = v.sessionToken;
    // value() throws if signing failed, which fails the test at once instead of comparing empty
    // text.
    auto sig = queue::aws::SignV4(v.request, credentials, "us-east-1", v.service, suiteTime()).value();
    // Checked before the full header, so a wrong signature can be told from a wrongly assembled
    // header.
    EXPECT_EQ(sig.signature, v.signature);
    // The scope's date, 20150830, is the day of the signing time; the key id is in clear, while
    // the secret goes only into the signature.
    EXPECT_EQ(sig.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/" +
                                     v.service + "/aws4_request, SignedHeaders=" + v.signedHeaders +
                                     ", Signature=" + v.signature);
  }
}

// Checks the intermediate texts, so that a signature that does not match can be traced to the
// first stage that differs.
TEST(SigV4Test, StagesOfTheFormVector) {
  SignableRequest request{
      "POST",
      "/",
      {},
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "example.amazonaws.com"}},
      "Param1=value1"};
  auto sig = queue::aws::SignV4(request, kExample, "us-east-1", "service", suiteTime()).value();
  // One line each for method, path and query, here empty, then the headers, a blank line, the
  // signed names and the SHA-256 of the body.
  EXPECT_EQ(
      sig.canonicalRequest,
      "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
      "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
      "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e");
  // Algorithm, time, scope, and on the last line the SHA-256 of the canonical request above. If
  // only that line differs, the mistake lies in the canonical request.
  EXPECT_EQ(sig.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281");
  // The headers to send: the date, then the Authorization header.
  ASSERT_EQ(sig.headers.size(), 2u);
  EXPECT_EQ(sig.headers[0],
            (std::pair<std::string, std::string>{"X-Amz-Date", "20150830T123600Z"}));
  // Only the name is checked; the value for this same request is covered by the vectors above.
  EXPECT_EQ(sig.headers[1].first, "Authorization");
}

TEST(SigV4Test, SessionTokenTravelsAsSignedHeader) {
  SignableRequest request{"POST", "/", {}, {{"Host", "example.amazonaws.com"}}, ""};
  Credentials credentials = kExample;
  credentials.SessionToken = "token/with+chars==";
  auto sig = queue::aws::SignV4(request, credentials, "us-east-1", "service", suiteTime()).value();
  // The line breaks on both sides make this match the whole header line. The value stands there as
  // it is: "/", "+" and "=" are not percent-encoded as they would be in a query.
  EXPECT_NE(sig.canonicalRequest.find("\nx-amz-security-token:token/with+chars==\n"),
            std::string::npos);
  bool sent = false;
  // Searches the list, so the test does not depend on where among the headers the token is placed.
  for (const auto& [name, value] : sig.headers) {
    sent = sent || (name == "X-Amz-Security-Token" && value == "token/with+chars==");
  }
  EXPECT_TRUE(sent);
}

TEST(SigV4Test, HeaderValuesAreTrimmedAndInnerBlanksCollapsed) {
  // Returns the text that gets signed, so two values that give the same text also give the same
  // signature.
  auto canonical = [](std::string value) {
    SignableRequest request{"GET", "/", {}, {{"Host", "h"}, {"My-Header1", value}}, ""};
    return queue::aws::SignV4(request, kExample, "us-east-1", "service", suiteTime())
        .value()
        .canonicalRequest;
  };
  // The blanks at both ends go, and each run inside becomes a single blank, including the one with
  // the tab.
  EXPECT_EQ(canonical("  a   b \t c  "), canonical("a b c"));
  // Guards against the opposite mistake, dropping inner blanks altogether, which the line above
  // would not notice.
  EXPECT_NE(canonical("a b c"), canonical("abc"));
}

TEST(SigV4Test, UriEncoding) {
  // The flag decides about "/" alone: "a b/c" gives "a%20b%2Fc" without it and "a%20b/c" with it.
  // A blank becomes %20 and never "+", the hex digits are upper case, and a character of two UTF-8
  // bytes is encoded byte by byte, as in %C3%BC.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"-._~AZaz09", false, "-._~AZaz09"},
      {"a b/c", false, "a%20b%2Fc"},
      {"a b/c", true, "a%20b/c"},
      {"*!'()+=&", false, "%2A%21%27%28%29%2B%3D%26"},
      {"\xc3\xbc", false, "%C3%BC"},
      {"http://localhost:4576/queues/q", false, "http%3A%2F%2Flocalhost%3A4576%2Fqueues%2Fq"},
  };
  for (const auto& [in, keepSlash, out] : cases) {
    EXPECT_EQ(queue::aws::UriEncode(in, keepSlash), out) << in;
  }
}

TEST(SigV4Test, DigestsMatchKnownValues) {
  // Hex writes lower-case digits, the form the canonical request needs, unlike the upper case of
  // UriEncode.
  EXPECT_EQ(queue::aws::Hex(queue::aws::Md5("hello w").value()), "c92a8c4c9639c8eea645ae900d2d55d0");
  EXPECT_EQ(queue::aws::Hex(queue::aws::Sha256("").value()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The compact form without dashes or colons; its first eight characters are the date used in the
  // scope.
  EXPECT_EQ(queue::aws::AmzDate(suiteTime()), "20150830T123600Z");
}

}  // namespace
