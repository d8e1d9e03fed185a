// The web interface's process-wide state: the shared Config, the version, the label counter,
// the open login sessions and the route table.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "configuration/config.h"
#include "http/reply.h"
#include "http/router.h"
#include "printroad/dispatch.h"
#include "webserver/idempotency.h"
#include "webserver/login_throttle.h"

namespace webserver {

// Sends one heartbeat built from the record and returns the reply body.
using HeartbeatSender = std::function<std::string(const configuration::Config&)>;

// One per process (Listen makes it); tests make their own. Handlers reach it through the
// closures that register them (see routes.cpp), so there is no global.
class Server {
 public:
  Server(configuration::Config& config, std::string version)
      : config(config), VERSION(std::move(version)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The one configuration record shared with start-up and the other tasks (not a copy).
  configuration::Config& config;
  // The program's version text.
  const std::string VERSION;
  // Labels printed since Listen began; raised by the print endpoints, shown by the pages.
  std::atomic<int64_t> labelsPrinted{0};
  // The route table shared by the plain and the HTTPS listener; filled before serving starts
  // and only read afterwards.
  http::Router router;
  // What the handlers print and list printers through (not owned); nullptr: the system's
  // spooler and Ghostscript. Tests hand in fakes.
  const printroad::Backend* backend = nullptr;
  // Keeps `backend` alive where the server shares it with start-up's other tasks.
  std::shared_ptr<const printroad::Backend> sharedBackend;
  const printroad::Backend& Backend() const {
    return backend != nullptr ? *backend : printroad::SystemBackend();
  }

  // The idempotency keys of the print endpoints (Listen keeps them beside config.json); null:
  // keys are checked for form but not remembered.
  std::unique_ptr<IdempotencyStore> idempotency;

  // How long /printers/status waits for the printers' own ~HS replies (asked all at once).
  std::chrono::milliseconds hostStatusLimit{500};

  // Set by Listen before serving; tests set their own.
  // This machine's host name: a name the state-changing routes accept in Host (gate.h).
  std::string machineName;
  // Sends one heartbeat built from the record and returns the reply body.
  HeartbeatSender sendHeartbeat;
  // Ends the process at once with a status (the /shutdown route); the real one never returns.
  std::function<void(int status)> exitProcess;
  // Starts the server again in place of this process, reading config.json anew (the editor's
  // "Save and restart"); the real one returns only when it could not, with the reason.
  std::function<std::expected<void, std::string>()> restartProcess;
  // Why the server could not listen at `host` at its next start, "" when it can: what the
  // config editor checks before it saves. Empty: try to bind a listener there (which asks the
  // resolver for a name). Fuzzing hands in its own, so that no made-up name is looked up.
  std::function<std::string(const std::string& host)> listenRefusal;
  // How long a restart waits once its page has gone out: time for the browser to fetch the
  // page's style sheets and script from this run before it ends. Tests set their own.
  std::chrono::milliseconds restartDelay{1000};
  // How long the listeners keep trying their configured ports before they give up (the plain
  // one then takes a free port): 0 for one try. A run that replaces an earlier one on Windows
  // waits for the ports, which that run's last connections keep a while after it ended.
  std::chrono::milliseconds portPatience{0};

  // Failed logins (loginPost) and failed api_tokens (RequireLogin) per client (ClientKey),
  // and the time it goes by: the system's steady clock, or a test's own.
  LoginThrottle loginThrottle;
  std::function<LoginThrottle::Clock::time_point()> clock = LoginThrottle::Clock::now;

  // Opens a login session: a new identifier of 256 bits from the system's cryptographic random
  // source, as 64 lower-case hex digits, valid until the process ends. Fails ("session: ...")
  // when the cryptographic library cannot be loaded or its random source fails.
  [[nodiscard]] std::expected<std::string, std::string> OpenSession();
  bool IsOpenSession(std::string_view id) const;
  // Ends the session `id` (logout); nothing happens for an unknown one.
  void CloseSession(std::string_view id);

  // The access gate: admitted when no user name is configured, or when the request's
  // "session" cookie names an open session.
  bool isLoggedIn(const Poco::Net::HTTPServerRequest& request) const;

  // True when the request carries "Authorization: Bearer <token>" with the configured
  // api_token (compared in constant time); never when no token is configured.
  bool HasApiToken(const Poco::Net::HTTPServerRequest& request) const;

 private:
  mutable std::mutex sessionsMu_;
  std::unordered_set<std::string> sessions_;
};

// Whether a protected route admits programs by the api_token as well as people by the login.
enum class Programs : uint8_t { kRefused, kByToken };

// For handlers of protected routes: true when the request is admitted (no login set, an open
// session, or with kByToken the api_token). Otherwise it answers and returns false (the handler
// then stops): a request that sends an Authorization header or asks for JSON gets 401 with a
// JSON reason and "WWW-Authenticate: Bearer"; any other (a person's browser) the 302 redirect
// to "/login".
// With kByToken, a token is checked only when the client (TokenClient) is not waiting after
// failed tokens or logins (server.loginThrottle): a waiting client gets 429 with Retry-After
// and its token is not looked at. A wrong token counts as a failure and is logged with the
// client's address, never with the token; the right one forgets the client's failures, as the
// right password does. A 401 or 429 carries no CORS header: no page of another site reads why.
bool RequireLogin(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply,
                  Programs programs = Programs::kRefused);

// The client a token's failures are counted for: the ClientKey of the request's address; for
// requests a browser sends on behalf of another site (refused by CheckSameSite), that key
// with " (pages of other sites)", so that a page guessing tokens through the user's browser
// makes only other sites' pages wait, not the user's login nor the programs on the machine.
std::string TokenClient(const Server& server, const Poco::Net::HTTPServerRequest& request);

// Compares two secrets in time that depends on neither's content nor length: both are hashed
// first and only the digests are compared. Without libcrypto nothing matches (and the log says
// why, `what` naming the caller).
bool SameSecret(std::string_view a, std::string_view b, std::string_view what);

}  // namespace webserver
