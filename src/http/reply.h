// The reply of one request: status decided once, headers before it, body buffered.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Handlers write through a Reply. The first WriteHeader (or the first Write, which implies
// status 200) fixes the status; headers set afterwards are ignored, later WriteHeader calls
// have no effect. The body is buffered and sent with its length by Finish, so connections
// stay alive between requests.
class Reply {
 public:
  explicit Reply(Poco::Net::HTTPServerResponse& response) : response_(response) {}

  // Sets (replaces) a header; ignored once the status is fixed.
  void SetHeader(const std::string& name, const std::string& value);
  // Adds a header line (e.g. another Set-Cookie); ignored once the status is fixed.
  void AddHeader(const std::string& name, const std::string& value);
  // Removes every line of a header set so far; ignored once the status is fixed.
  void RemoveHeader(const std::string& name);
  // Fixes the status on the first call; later calls do nothing.
  void WriteHeader(int status);
  // Appends to the body; fixes status 200 when no status was fixed yet.
  void Write(std::string_view data);
  // Makes `bytes`, which stay valid while `owner` lives (no owner: static storage), the body
  // (after anything written before) without copying them: a large stored file is held once,
  // however many replies send it. Fixes status 200 when no status was fixed yet.
  void WriteShared(std::string_view bytes, std::shared_ptr<const void> owner);

  bool HeaderWritten() const { return status_ != 0; }
  int Status() const { return status_; }

  // Sends status (200 when none was fixed), headers and body. Called once by the server
  // after the handler returns; later calls do nothing.
  void Finish();
  // True when the handler asked for the connection to be dropped without any reply.
  void Abandon() { abandoned_ = true; }
  bool Abandoned() const { return abandoned_; }

 private:
  Poco::Net::HTTPServerResponse& response_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::string_view shared_;
  std::shared_ptr<const void> sharedOwner_;
  int status_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
};

// The headers of every HTML reply (pages, error pages, a redirect's short body): no other
// site may frame it (Content-Security-Policy frame-ancestors 'self' and X-Frame-Options
// SAMEORIGIN), its scripts and style sheets come from this server alone and no inline ones run
// (but the handler "t" of jQuery's feature test; 'wasm-unsafe-eval' lets the ZPL renderer
// start its WebAssembly), pictures may come from
// anywhere and from data:/blob: addresses (previews, the configured logo), nothing is sniffed
// and the referrer stays on this site. `connectTo` ("http://host:port"), when given and made of
// address characters alone, is an origin the page's script may ask besides this one (the
// editor's wait for a restarted server on another port); anything else there is left out.
void SetPageHeaders(Reply& reply, std::string_view connectTo = "");

// The Content-Security-Policy SetPageHeaders sends.
std::string PagePolicy(std::string_view connectTo = "");

// Escapes text for HTML: <, >, &, ' and ".
std::string EscapeHTML(std::string_view s);

// A redirect: Location = target, status 301 or 302; a GET gets the short HTML body
// "<a href=\"TARGET\">Found</a>.\n" (the reason phrase of the status), other methods none.
// A relative target is resolved against the request path.
void Redirect(Poco::Net::HTTPServerRequest& request, Reply& reply, const std::string& target,
              int status);

}  // namespace http
