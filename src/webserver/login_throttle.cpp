// Failed logins per client address: free ones, then doubling waits.
#include "webserver/login_throttle.h"

#include <Poco/Net/IPAddress.h>

#include <algorithm>

namespace webserver {

// Keeps a count of failures and a wait for each client, and decides whether a login may be checked
// now. Logins go through Attempt, which books the failure in advance, and Succeeded then erases
// it. Credentials sent with every request go through Check, which books nothing, and Failed counts
// afterwards. Both paths share one table, clients_, and the recency list byAge_, which change
// together under mu_. ClientKey turns an address into the table's key.
LoginThrottle::LoginThrottle() : LoginThrottle(Policy()) {}

LoginThrottle::LoginThrottle(Policy policy) : policy_(policy) {}

// Call with mu_ held. A known client moves to the recent end of byAge_; splice keeps the stored
// iterator valid, so age needs no update.
LoginThrottle::Entry& LoginThrottle::entryFor(const std::string& client) {
  if (auto it = clients_.find(client); it != clients_.end()) {
    byAge_.splice(byAge_.end(), byAge_, it->second.age);
    return it->second;
  }
  if (clients_.size() >= policy_.maxClients && !byAge_.empty()) {
    // The map entry goes first, because its key is read from the list node that pop_front
    // destroys.
    clients_.erase(byAge_.front());
    byAge_.pop_front();
  }
  byAge_.push_back(client);
  Entry& entry = clients_[client];
  entry.age = std::prev(byAge_.end());
  return entry;
}

LoginThrottle::Decision LoginThrottle::Attempt(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& entry = entryFor(client);
  Decision decision;
  if (now < entry.waitEnds) {
    // Whole seconds, rounded up, so a client that waits as told is taken.
    auto left = std::chrono::ceil<std::chrono::seconds>(entry.waitEnds - now);
    decision.retryAfter = std::max(left, std::chrono::seconds(1));
    return decision;
  }
  // After an admitted attempt that began no wait, waitEnds is that attempt's time, so the quiet
  // period then runs from there.
  if (entry.failures > 0 && now - entry.waitEnds >= policy_.quietPeriod) {
    entry.failures = 0;
    entry.wait = std::chrono::seconds(0);
  }
  decision.admitted = true;
  entry.waitEnds = now;
  // With the default policy attempts 1 to 4 begin no wait, the fifth gives 5 s, the sixth 10 s,
  // and so on up to 900 s.
  if (++entry.failures >= policy_.freeFailures) {
    entry.wait =
        entry.wait.count() == 0 ? policy_.firstWait : std::min(entry.wait * 2, policy_.maxWait);
    entry.waitEnds = now + entry.wait;
    decision.waitIfWrong = entry.wait;
  }
  return decision;
}

LoginThrottle::Decision LoginThrottle::Check(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Decision decision;
  auto it = clients_.find(client);
  if (it != clients_.end() && now < it->second.waitEnds) {
    auto left = std::chrono::ceil<std::chrono::seconds>(it->second.waitEnds - now);
    decision.retryAfter = std::max(left, std::chrono::seconds(1));
    return decision;
  }
  decision.admitted = true;
  return decision;
}

std::chrono::seconds LoginThrottle::Failed(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& entry = entryFor(client);
  if (entry.failures > 0 && now - entry.waitEnds >= policy_.quietPeriod) {
    entry.failures = 0;
    entry.wait = std::chrono::seconds(0);
  }
  // Failures checked together while the client was not yet waiting all count; the wait then
  // begins once, from the last of them.
  if (++entry.failures < policy_.freeFailures) {
    // Callers take `now` before the lock, so an older time may arrive later; max keeps waitEnds
    // from moving back.
    entry.waitEnds = std::max(entry.waitEnds, now);
    return std::chrono::seconds(0);
  }
  if (now < entry.waitEnds) return std::chrono::seconds(0);  // waiting already
  entry.wait =
      entry.wait.count() == 0 ? policy_.firstWait : std::min(entry.wait * 2, policy_.maxWait);
  entry.waitEnds = now + entry.wait;
  return entry.wait;
}

void LoginThrottle::Succeeded(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  // The list node goes first, as its iterator is stored in the map entry.
  byAge_.erase(it->second.age);
  clients_.erase(it);
}

size_t LoginThrottle::Size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

bool IsLoopback(const Poco::Net::IPAddress& address) {
  if (address.isLoopback()) return true;  // 127.0.0.0/8 and ::1
  // Byte 12 exists only in a 16-byte IPv6 address, where a mapped IPv4 address fills bytes 12 to
  // 15.
  if (address.family() != Poco::Net::IPAddress::IPv6 || !address.isIPv4Mapped()) return false;
  return static_cast<const unsigned char*>(address.addr())[12] == 127;
}

std::string ClientKey(const Poco::Net::IPAddress& address) {
  if (IsLoopback(address)) return "loopback";
  if (address.family() != Poco::Net::IPAddress::IPv6) return address.toString();
  if (address.isIPv4Mapped()) {
    // ::ffff:a.b.c.d is the IPv4 client a.b.c.d on a dual-stack socket.
    const auto* bytes = static_cast<const unsigned char*>(address.addr());
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
           std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
  }
  // The mask clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
  Poco::Net::IPAddress network = address & Poco::Net::IPAddress(64, Poco::Net::IPAddress::IPv6);
  return network.toString() + "/64";
}

}  // namespace webserver
