// The credential chain: environment, shared credentials file and profile, instance role through
// a local fake of the metadata service; and which source wins.
#include "queue/aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/fake_http.h"

namespace {

using queue::aws::Environment;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string>;

// An environment of exactly `vars`; the process's own is never read. Metadata stays off unless
// a test names a fake endpoint.
Environment envOf(Vars vars) {
  // Without this a test that names no endpoint could send requests to the real metadata address of
  // the machine it runs on. emplace leaves an existing value alone, so a test can still set the
  // variable itself.
  if (!vars.contains("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
  }
  // vars is captured by copy, so the returned function stays valid after envOf's argument is gone.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // Unset gives nullopt and set-but-empty gives "", so the tests can show how the code treats
    // each of them.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A directory for one test, removed with all its contents at the end of the scope. The test's name
// is part of the path, so tests in this file do not share one; it also means a TempDir can be made
// only while a test runs, since current_test_info() is null otherwise.
struct TempDir {
  fs::path path = fs::temp_directory_path() /
                  ("creds-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                   "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  fs::path Write(const std::string& relative, const std::string& text) const {
    fs::path file = path / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(file) << text;
    return file;
  }
};

struct EnvCase {
  std::string name;
  Vars vars;
  // These are compared only when error is empty; a non-empty error makes the case expect a
  // failure.
  std::string id, secret, token;  // expected, or
  std::string error;              // the expected error's code
};

TEST(CredentialsTest, Environment) {
  // Key id and secret fall back separately: in "empty primary falls back" the id comes from the
  // second name (AK2) and the secret from the first (S1). A variable set to "" counts as missing
  // there.
  const std::vector<EnvCase> cases = {
      {"primary names",
       {{"AWS_ACCESS_KEY_ID", "AK1"}, {"AWS_SECRET_ACCESS_KEY", "S1"}},
       "AK1",
       "S1",
       "",
       ""},
      {"fallback names",
       {{"AWS_ACCESS_KEY", "AK2"}, {"AWS_SECRET_KEY", "S2"}},
       "AK2",
       "S2",
       "",
       ""},
      {"primary wins",
       {{"AWS_ACCESS_KEY_ID", "AK1"},
        {"AWS_ACCESS_KEY", "AK2"},
        {"AWS_SECRET_ACCESS_KEY", "S1"},
        {"AWS_SECRET_KEY", "S2"}},
       "AK1",
       "S1",
       "",
       ""},
      {"empty primary falls back",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_ACCESS_KEY", "AK2"}, {"AWS_SECRET_ACCESS_KEY", "S1"}},
       "AK2",
       "S1",
       "",
       ""},
      {"session token",
       {{"AWS_ACCESS_KEY_ID", "AK1"}, {"AWS_SECRET_ACCESS_KEY", "S1"}, {"AWS_SESSION_TOKEN", "T"}},
       "AK1",
       "S1",
       "T",
       ""},
      {"no key id", {{"AWS_SECRET_ACCESS_KEY", "S1"}}, "", "", "", "EnvAccessKeyNotFound"},
      {"no secret", {{"AWS_ACCESS_KEY_ID", "AK1"}}, "", "", "", "EnvSecretNotFound"},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = queue::aws::FromEnvironment(envOf(c.vars));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->AccessKeyID, c.id);
      EXPECT_EQ(got->SecretAccessKey, c.secret);
      EXPECT_EQ(got->SessionToken, c.token);
    } else {
      ASSERT_FALSE(got.has_value());
      // An error starts with its code, then ": " and the text, so the code can be matched without
      // fixing the wording.
      EXPECT_THAT(got.error(), StartsWith(c.error + ": "));
      // Means most for "no key id", where the secret was set and could have slipped into the
      // message.
      EXPECT_THAT(got.error(), Not(HasSubstr("S1")));
    }
  }
}

TEST(CredentialsTest, SharedFileAndProfile) {
  TempDir dir;
  const std::string text =
      "# comment\n"
      "[default]\n"
      "aws_access_key_id = AKDEFAULT\n"
      "aws_secret_access_key=SDEFAULT\n"
      "\n"
      "[ work ]\n"
      "; another comment\n"
      "  aws_access_key_id   =   AKWORK  \r\n"
      "aws_secret_access_key = SWORK\r\n"
      "aws_session_token = TWORK\r\n"
      "[half]\n"
      "aws_secret_access_key = SHALF\n"
      "[nosecret]\n"
      "aws_access_key_id = AKNOSECRET\n";
  fs::path named = dir.Write("elsewhere/creds", text);
  // Each file holds a different key id, so the id that comes back tells which file was read.
  dir.Write("home/.aws/credentials",
            "[default]\naws_access_key_id = AKHOME\naws_secret_access_key = SHOME\n");
  dir.Write("profile/.aws/credentials",
            "[default]\naws_access_key_id = AKUP\naws_secret_access_key = SUP\n");
  const std::string home = (dir.path / "home").string();
  const std::string userProfile = (dir.path / "profile").string();

  // Holds no expected secret; the loop checks only that a successful case has one.
  struct Case {
    std::string name;
    Vars vars;
    std::string id, token, error;
  };
  // "file under HOME" sets USERPROFILE too, which shows that HOME is tried first. An unknown
  // profile, a missing file and no home at all share the code SharedCredsLoad, while a profile
  // that exists but lacks a key gets a code naming that key.
  const std::vector<Case> cases = {
      {"named file, default profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", named}},
       "AKDEFAULT",
       "",
       ""},
      {"named profile, blanks and CR LF",
       {{"AWS_SHARED_CREDENTIALS_FILE", named}, {"AWS_PROFILE", "work"}},
       "AKWORK",
       "TWORK",
       ""},
      {"file under HOME", {{"HOME", home}, {"USERPROFILE", userProfile}}, "AKHOME", "", ""},
      {"file under USERPROFILE", {{"USERPROFILE", userProfile}}, "AKUP", "", ""},
      {"named file wins over HOME",
       {{"AWS_SHARED_CREDENTIALS_FILE", named}, {"HOME", home}},
       "AKDEFAULT",
       "",
       ""},
      {"unknown profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", named}, {"AWS_PROFILE", "nope"}},
       "",
       "",
       "SharedCredsLoad"},
      {"profile without key id",
       {{"AWS_SHARED_CREDENTIALS_FILE", named}, {"AWS_PROFILE", "half"}},
       "",
       "",
       "SharedCredsAccessKey"},
      {"profile without secret",
       {{"AWS_SHARED_CREDENTIALS_FILE", named}, {"AWS_PROFILE", "nosecret"}},
       "",
       "",
       "SharedCredsSecret"},
      {"missing file",
       {{"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "none").string()}},
       "",
       "",
       "SharedCredsLoad"},
      {"no home", {}, "", "", "SharedCredsLoad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = queue::aws::FromSharedFile(envOf(c.vars));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->AccessKeyID, c.id);
      EXPECT_EQ(got->SessionToken, c.token);
      EXPECT_FALSE(got->SecretAccessKey.empty());
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the code is fixed here, so the text behind it may change without breaking the test.
      EXPECT_THAT(got.error(), StartsWith(c.error + ": "));
      // The file's secrets never appear in an error text.
      for (const char* secret : {"SDEFAULT", "SWORK", "TWORK", "SHALF"}) {
        EXPECT_THAT(got.error(), Not(HasSubstr(secret)));
      }
    }
  }
}

// A fake of the instance metadata service: token, role list, role credentials.
struct FakeMetadata {
  // The handler reads these fields at each request, so a test may change them after construction,
  // but should do so before it calls Get.
  std::string expiration = "2030-01-01T00:00:00Z";
  int tokenStatus = 200;
  std::string code = "Success";
  // Declared last so that it is built after the fields its handler reads and destroyed before
  // them. The handler holds this, so a FakeMetadata must stay where it was created.
  testsupport::FakeHttpServer server{[this](const testsupport::HttpExchange& r) {
    testsupport::HttpReply reply;
    if (r.method == "PUT" && r.uri == "/latest/api/token") {
      reply.status = tokenStatus;
      // Only a 200 carries a token, so a refused client has nothing it could send on.
      reply.body = tokenStatus == 200 ? "META-TOKEN" : "";
    } else if (r.uri == "/latest/meta-data/iam/security-credentials/") {
      // The newline has to be stripped by the client: with it left on, the next path would not
      // match the one below and would get 404.
      reply.body = "printer-role\n";
    } else if (r.uri == "/latest/meta-data/iam/security-credentials/printer-role") {
      // Built in pieces so that a test can change Code and Expiration while the keys stay in the
      // document, even when Code reports a failure.
      reply.body = R"({"Code":")" + code +
                   R"(","Type":"AWS-HMAC","AccessKeyId":"ASIAROLE","SecretAccessKey":"SROLE",)"
                   R"("Token":"TROLE","Expiration":")" +
                   expiration + R"("})";
    } else {
      reply.status = 404;
    }
    return reply;
  }};

  // The endpoint ends in a slash on purpose. The fake compares whole paths, so the client has to
  // join endpoint and path without doubling it.
  Vars vars() const { return {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.Url() + "/"}}; }
};

// Dereferences without a check, so pass only timestamps that ParseTimestamp accepts.
std::chrono::system_clock::time_point at(const std::string& timestamp) {
  return *queue::aws::ParseTimestamp(timestamp);
}

TEST(CredentialsTest, InstanceRoleThroughTheMetadataServiceWithItsToken) {
  FakeMetadata metadata;
  queue::aws::InstanceRoleCredentials role;
  // The current time is passed in, one day before the fake's expiration, so the result does not
  // depend on the real clock.
  auto got = role.Get(envOf(metadata.vars()), at("2029-12-31T00:00:00Z"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->AccessKeyID, "ASIAROLE");
  EXPECT_EQ(got->SecretAccessKey, "SROLE");
  EXPECT_EQ(got->SessionToken, "TROLE");

  auto requests = metadata.server.Requests();
  // One fetch is three requests: the token, the role's name, then that role's credentials.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  // 21600 seconds are six hours.
  EXPECT_EQ(requests[0].headers["X-aws-ec2-metadata-token-ttl-seconds"], "21600");
  // Both GETs must carry the token the PUT returned.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].headers["X-aws-ec2-metadata-token"], "META-TOKEN");
  }
}

TEST(CredentialsTest, InstanceRoleIsKeptUntilFiveMinutesBeforeItExpires) {
  FakeMetadata metadata;
  // With expiry at 12:00:00 the limit is 11:55:00. At 11:54:59 there are 5 min 1 s left and the
  // kept credentials serve; at 11:55:00 exactly 5 min are left, which already counts as too late.
  metadata.expiration = "2030-01-01T12:00:00Z";
  queue::aws::InstanceRoleCredentials role;
  auto env = envOf(metadata.vars());
  ASSERT_TRUE(role.Get(env, at("2030-01-01T11:00:00Z")).has_value());
  ASSERT_TRUE(role.Get(env, at("2030-01-01T11:54:59Z")).has_value());
  EXPECT_EQ(metadata.server.Requests().size(), 3u) << "still valid: no new request";
  ASSERT_TRUE(role.Get(env, at("2030-01-01T11:55:00Z")).has_value());
  // Requests() covers the server's whole life, so 6 means a second complete round of three, token
  // included.
  EXPECT_EQ(metadata.server.Requests().size(), 6u) << "five minutes before expiry: fetched anew";
}

// Each block has its own fake and its own role object, so request counts start at zero and no kept
// credentials leak from one block into the next.
TEST(CredentialsTest, InstanceRoleFailuresAndTheOlderServiceWithoutTokens) {
  {
    SCOPED_TRACE("no token service: asked without a token");
    FakeMetadata metadata;
    // 405 is taken to mean that the service has no tokens, and the client goes on without one.
    metadata.tokenStatus = 405;
    queue::aws::InstanceRoleCredentials role;
    ASSERT_TRUE(role.Get(envOf(metadata.vars()), at("2029-01-01T00:00:00Z")).has_value());
    auto requests = metadata.server.Requests();
    // The refused PUT is counted as well, followed by the two GETs.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[1].headers.contains("X-aws-ec2-metadata-token"));
  }
  {
    SCOPED_TRACE("token refused");
    FakeMetadata metadata;
    // Unlike 405, a 403 ends the attempt: no GET follows, hence the single request below.
    metadata.tokenStatus = 403;
    queue::aws::InstanceRoleCredentials role;
    auto got = role.Get(envOf(metadata.vars()), at("2029-01-01T00:00:00Z"));
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith("EC2RoleRequestError: "));
    EXPECT_EQ(metadata.server.Requests().size(), 1u);
  }
  {
    SCOPED_TRACE("document not a success");
    FakeMetadata metadata;
    // The reply is still HTTP 200 and still holds the keys, so the client must look at Code; it
    // also gives the checks on the error text something to find.
    metadata.code = "Failure";
    queue::aws::InstanceRoleCredentials role;
    auto got = role.Get(envOf(metadata.vars()), at("2029-01-01T00:00:00Z"));
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith("EC2RoleRequestError: "));
    EXPECT_THAT(got.error(), Not(HasSubstr("SROLE")));
    EXPECT_THAT(got.error(), Not(HasSubstr("TROLE")));
  }
  {
    SCOPED_TRACE("disabled: nothing is asked");
    FakeMetadata metadata;
    Vars vars = metadata.vars();
    // In capitals, where envOf writes "true", so the comparison must ignore case. The switch wins
    // even though an endpoint is set.
    vars["AWS_EC2_METADATA_DISABLED"] = "TRUE";
    queue::aws::InstanceRoleCredentials role;
    auto got = role.Get(envOf(vars), at("2029-01-01T00:00:00Z"));
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), HasSubstr("AWS_EC2_METADATA_DISABLED"));
    EXPECT_TRUE(metadata.server.Requests().empty());
  }
}

TEST(CredentialsTest, ChainOrder) {
  TempDir dir;
  fs::path file =
      dir.Write("creds", "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = SFILE\n");
  FakeMetadata metadata;
  const Vars envKeys = {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "SENV"}};
  const Vars fileKeys = {{"AWS_SHARED_CREDENTIALS_FILE", file.string()}};

  auto resolve = [&](Vars vars) {
    // A new object for every call, so credentials kept from one call cannot answer the next and
    // the request count below stays meaningful.
    queue::aws::InstanceRoleCredentials role;
    return queue::aws::ResolveCredentials(envOf(std::move(vars)), role, at("2029-01-01T00:00:00Z"));
  };
  Vars all = metadata.vars();
  // insert does not overwrite, but the three sets share no names, so all sources are on offer at
  // once.
  all.insert(envKeys.begin(), envKeys.end());
  all.insert(fileKeys.begin(), fileKeys.end());
  EXPECT_EQ(resolve(all)->AccessKeyID, "AKENV");

  Vars fileAndRole = metadata.vars();
  fileAndRole.insert(fileKeys.begin(), fileKeys.end());
  EXPECT_EQ(resolve(fileAndRole)->AccessKeyID, "AKFILE");

  Vars roleOnly = metadata.vars();
  // Points at a file that does not exist, so the file source fails and the role gets its turn.
  roleOnly["AWS_SHARED_CREDENTIALS_FILE"] = (dir.path / "missing").string();
  EXPECT_EQ(resolve(roleOnly)->AccessKeyID, "ASIAROLE");
  // The fake was reachable in all three calls above, yet the total is one round of three: the
  // first two stopped at an earlier source.
  EXPECT_EQ(metadata.server.Requests().size(), 3u) << "the role is asked only when needed";

  // Names no metadata endpoint, so envOf turns the role off and the last source fails too.
  auto none = resolve({{"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "missing").string()}});
  ASSERT_FALSE(none.has_value());
  // When every source fails, the error lists each one's own error on a line with a tab in front,
  // starting with the environment.
  EXPECT_THAT(none.error(), StartsWith("NoCredentialProviders: no valid providers in chain\n"
                                       "\tEnvAccessKeyNotFound: "));
  EXPECT_THAT(none.error(), HasSubstr("\n\tSharedCredsLoad: "));
  EXPECT_THAT(none.error(), HasSubstr("\n\tEC2RoleRequestError: "));
}

// Whole seconds are the result: the .123 in the second check is dropped, not rounded or refused.
TEST(CredentialsTest, Timestamps) {
  using namespace std::chrono;
  EXPECT_EQ(queue::aws::ParseTimestamp("2030-01-02T03:04:05Z"),
            sys_days(year(2030) / 1 / 2) + hours(3) + minutes(4) + seconds(5));
  EXPECT_EQ(queue::aws::ParseTimestamp("2030-01-02T03:04:05.123Z"),
            queue::aws::ParseTimestamp("2030-01-02T03:04:05Z"));
  // In order: empty, a blank for the T, a day that does not exist, no zone, an offset in place of
  // Z, and a month of one digit.
  for (const char* bad : {"", "2030-01-02 03:04:05Z", "2030-02-30T00:00:00Z", "2030-01-02T03:04:05",
                          "2030-01-02T03:04:05+01:00", "2030-1-02T03:04:05Z"}) {
    EXPECT_FALSE(queue::aws::ParseTimestamp(bad).has_value()) << bad;
  }
  // Years the clock cannot reach are refused, never wrapped around into another time.
  struct Far {
    const char* text;
    sys_seconds when;
  };
  // Second 60 rolls over: 4048 is a leap year, so one second after 23:59:59 on 29 February is
  // midnight on 1 March. The end of 9999 is written as the start of 10000 less one second.
  for (const Far& far : {
           Far{"4048-02-29T23:59:60Z", sys_days(year(4048) / 3 / 1)},
           Far{"9999-12-31T23:59:59Z", sys_days(year(10000) / 1 / 1) - seconds(1)},
           Far{"0001-01-01T00:00:00Z", sys_days(year(1) / 1 / 1)},
       }) {
    auto got = queue::aws::ParseTimestamp(far.text);
    // Both outcomes are right, depending on the clock's tick. A signed 64-bit count of nanoseconds
    // from 1970 ends in April 2262 and must refuse these years, while a coarser clock may hold
    // them and then has to give the exact second.
    if (got) {
      EXPECT_EQ(time_point_cast<seconds>(*got), far.when) << far.text;
    }
  }
  // The last second a clock of nanoseconds holds still reads.
  EXPECT_EQ(queue::aws::ParseTimestamp("2262-04-11T23:47:16Z"),
            sys_days(year(2262) / 4 / 11) + hours(23) + minutes(47) + seconds(16));
}

}  // namespace
