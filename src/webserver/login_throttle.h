// Limits failed logins per client address: a few are free, then each failure makes the client
// wait longer before its next attempt is taken.
#pragma once

#include <Poco/Net/IPAddress.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace webserver {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    // Failures a client may have before it has to wait.
    int freeFailures = 5;
    // The first wait; each further failure doubles it, up to maxWait. Long enough that a burst
    // of guesses meets it, short enough for a person who mistyped.
    std::chrono::seconds firstWait{5};
    std::chrono::seconds maxWait{15 * 60};
    // A client without a failure for this long (counted from the end of its wait) starts
    // afresh. Longer than maxWait, so a patient guesser does not get its free failures back
    // after every wait.
    std::chrono::seconds quietPeriod{60 * 60};
    // Clients remembered at most; beyond it the one seen longest ago is forgotten. An entry
    // is about 200 bytes, so the table stays near 2 MiB whatever the clients do.
    size_t maxClients = 10000;
  };

  // What Attempt decided.
  struct Decision {
    // False: the client is waiting; the attempt must not be checked.
    bool admitted = false;
    // When refused: whole seconds (at least 1) until the client's wait ends.
    std::chrono::seconds retryAfter{0};
    // When admitted: the wait that begins now if the attempt turns out wrong (0 s: none).
    std::chrono::seconds waitIfWrong{0};
  };

  LoginThrottle();
  explicit LoginThrottle(Policy policy);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Takes a login attempt of `client` (a ClientKey) at `now`. An admitted attempt counts as a
  // failure until Succeeded says otherwise, so attempts that arrive together cannot slip past
  // the limit before their outcome is known.
  [[nodiscard]] Decision Attempt(const std::string& client, Clock::time_point now);
  // The admitted attempt of `client` had the right credentials: its failures are forgotten.
  void Succeeded(const std::string& client);

  // For a credential that programs send with every request, many at once (the api_token):
  // whether `client` may have it checked at `now`, counting nothing, so a program's requests
  // sent together are never refused for each other's sake. Remembers no new client.
  [[nodiscard]] Decision Check(const std::string& client, Clock::time_point now);
  // The checked credential of `client` was wrong: counts the failure and returns the wait it
  // begins (0 s: none yet).
  std::chrono::seconds Failed(const std::string& client, Clock::time_point now);
  // Clients remembered now.
  size_t Size() const;

 private:
  struct Entry {
    int failures = 0;
    std::chrono::seconds wait{0};  // the last wait given, doubled by the next
    Clock::time_point waitEnds{};  // no attempt is taken before then
    std::list<std::string>::iterator age;
  };

  Entry& entryFor(const std::string& client);

  const Policy policy_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> clients_;
  std::list<std::string> byAge_;  // least recently seen first
};

// The key under which a client's failures (logins and api_tokens) are counted: an IPv4
// address as it is (also when mapped into IPv6), an IPv6 address by its /64 network, as one
// client usually holds a whole /64 and could otherwise guess from each of its addresses in
// turn; every loopback address (IsLoopback) is the one client "loopback", as whoever is on
// this machine can send from any address of 127.0.0.0/8.
std::string ClientKey(const Poco::Net::IPAddress& address);

// True for an address of this machine's loopback range: 127.0.0.0/8, ::1, and 127.x.y.z
// mapped into IPv6 (::ffff:127.x.y.z, as a dual-stack socket reports an IPv4 client).
bool IsLoopback(const Poco::Net::IPAddress& address);

}  // namespace webserver
