// The failed-login limit on its own, with times handed in: free failures, doubling waits up to
// the cap, what ends a wait or the count, the bound on remembered clients, and client keys.
#include "webserver/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using webserver::LoginThrottle;
using Time = LoginThrottle::Clock::time_point;

// A start far from the clock's epoch, as a real steady clock's would be.
const Time kStart = Time() + 1000h;

// Fails `n` admitted attempts of `client` at `now`; false when one is refused.
bool failAdmitted(LoginThrottle& t, const std::string& client, int n, Time now) {
  for (int i = 0; i < n; ++i) {
    if (!t.Attempt(client, now).admitted) return false;
  }
  return true;
}

TEST(LoginThrottleTest, FiveFreeFailuresThenDoublingWaitsUpToTheCap) {
  LoginThrottle t;
  Time now = kStart;
  ASSERT_TRUE(failAdmitted(t, "10.0.0.1", 4, now));
  // The fifth failure begins the first wait.
  LoginThrottle::Decision fifth = t.Attempt("10.0.0.1", now);
  ASSERT_TRUE(fifth.admitted);
  EXPECT_EQ(fifth.waitIfWrong, 5s);

  // Each failure after a wait doubles the next one: 5 s, 10 s, ... capped at 15 min.
  const std::vector<std::chrono::seconds> waits = {5s,   10s,  20s,  40s,  80s, 160s,
                                                   320s, 640s, 900s, 900s, 900s};
  for (size_t i = 0; i + 1 < waits.size(); ++i) {
    SCOPED_TRACE(i);
    LoginThrottle::Decision refused = t.Attempt("10.0.0.1", now);
    EXPECT_FALSE(refused.admitted);
    EXPECT_EQ(refused.retryAfter, waits[i]);
    // Refusals do not lengthen the wait.
    EXPECT_EQ(t.Attempt("10.0.0.1", now + waits[i] - 1s).retryAfter, 1s);
    now += waits[i];
    LoginThrottle::Decision next = t.Attempt("10.0.0.1", now);
    ASSERT_TRUE(next.admitted);
    EXPECT_EQ(next.waitIfWrong, waits[i + 1]);
  }
}

TEST(LoginThrottleTest, RetryAfterRoundsUp) {
  LoginThrottle t;
  ASSERT_TRUE(failAdmitted(t, "c", 5, kStart));
  EXPECT_EQ(t.Attempt("c", kStart + 1ms).retryAfter, 5s);
  EXPECT_EQ(t.Attempt("c", kStart + 4001ms).retryAfter, 1s);
  EXPECT_EQ(t.Attempt("c", kStart + 4999ms).retryAfter, 1s);
  EXPECT_TRUE(t.Attempt("c", kStart + 5s).admitted);
}

TEST(LoginThrottleTest, SuccessForgetsTheFailures) {
  LoginThrottle t;
  // Four failures, then the right password on the fifth attempt: no wait follows.
  ASSERT_TRUE(failAdmitted(t, "c", 5, kStart));
  t.Succeeded("c");
  EXPECT_EQ(t.Size(), 0u);
  ASSERT_TRUE(failAdmitted(t, "c", 4, kStart));
  EXPECT_EQ(t.Attempt("c", kStart).waitIfWrong, 5s) << "counted from zero again";
}

// Tokens: a check counts nothing, so a program's many requests sent together are all checked;
// only wrong tokens count, with the same free failures and doubling waits as logins.
TEST(LoginThrottleTest, TokenChecksCountOnlyFailures) {
  LoginThrottle t;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.Check("p", kStart).admitted) << i;
  EXPECT_EQ(t.Size(), 0u) << "a check remembered a client";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.Failed("p", kStart), 0s) << i;
  EXPECT_TRUE(t.Check("p", kStart).admitted);
  EXPECT_EQ(t.Failed("p", kStart), 5s);
  EXPECT_EQ(t.Failed("p", kStart), 0s) << "a failure checked before the wait began adds none";
  LoginThrottle::Decision waiting = t.Check("p", kStart + 1s);
  EXPECT_FALSE(waiting.admitted);
  EXPECT_EQ(waiting.retryAfter, 4s);
  EXPECT_TRUE(t.Check("p", kStart + 5s).admitted);
  EXPECT_EQ(t.Failed("p", kStart + 5s), 10s);
  // Logins and tokens share the count.
  EXPECT_FALSE(t.Attempt("p", kStart + 6s).admitted);
  t.Succeeded("p");
  EXPECT_TRUE(t.Check("p", kStart + 6s).admitted);
}

TEST(LoginThrottleTest, QuietPeriodAfterTheWaitForgetsTheFailures) {
  LoginThrottle t;
  Time now = kStart;
  ASSERT_TRUE(failAdmitted(t, "c", 5, now));  // wait of 5 s
  now += 5s;
  ASSERT_TRUE(failAdmitted(t, "c", 1, now));  // wait of 10 s, ending at now + 10 s
  // An hour after the wait's end, not after the failure, the count starts afresh.
  LoginThrottle::Decision early = t.Attempt("c", now + 10s + 1h - 1s);
  ASSERT_TRUE(early.admitted);
  EXPECT_EQ(early.waitIfWrong, 20s) << "still counted";
  now += 10s + 1h - 1s + 20s + 1h;
  ASSERT_TRUE(failAdmitted(t, "c", 4, now));
  EXPECT_EQ(t.Attempt("c", now).waitIfWrong, 5s);
}

TEST(LoginThrottleTest, ClientsAreCountedApart) {
  LoginThrottle t;
  ASSERT_TRUE(failAdmitted(t, "a", 5, kStart));
  EXPECT_FALSE(t.Attempt("a", kStart).admitted);
  LoginThrottle::Decision other = t.Attempt("b", kStart);
  EXPECT_TRUE(other.admitted);
  EXPECT_EQ(other.waitIfWrong, 0s);
}

TEST(LoginThrottleTest, TableKeepsTheClientsSeenLast) {
  LoginThrottle::Policy policy;
  policy.maxClients = 3;
  LoginThrottle t(policy);
  ASSERT_TRUE(failAdmitted(t, "waiting", 5, kStart));
  ASSERT_TRUE(failAdmitted(t, "b", 1, kStart));
  ASSERT_TRUE(failAdmitted(t, "c", 1, kStart));
  // Seen again (refused): now the newest, so "b" goes first.
  ASSERT_FALSE(t.Attempt("waiting", kStart).admitted);
  ASSERT_TRUE(failAdmitted(t, "d", 1, kStart));
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_FALSE(t.Attempt("waiting", kStart).admitted);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(failAdmitted(t, "new" + std::to_string(i), 1, kStart));
  EXPECT_EQ(t.Size(), 3u);
  // Pushed out by a hundred newer clients, the waiting one is forgotten.
  EXPECT_TRUE(t.Attempt("waiting", kStart).admitted);
}

TEST(ClientKeyTest, Table) {
  struct Case {
    std::string address, key;
  };
  const std::vector<Case> cases = {
      // Whoever is on this machine sends from any loopback address: one client.
      {"127.0.0.1", "loopback"},
      {"127.5.6.7", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:127.200.0.9", "loopback"},
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"128.0.0.1", "128.0.0.1"},
      {"::2", "::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webserver::ClientKey(Poco::Net::IPAddress(c.address)), c.key) << c.address;
  }
}

}  // namespace
