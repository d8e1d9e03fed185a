// The request router: path cleaning, subtree and exact patterns, longest match wins.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "http/reply.h"

namespace http {

// A request handler. The server calls Reply::Finish after it returns.
using Handler = std::function<void(Poco::Net::HTTPServerRequest&, Reply&)>;

// What the router decided for one request target.
struct Route {
  enum class Kind {
    Handle,      // run `handler`, registered under `pattern`
    Redirect,    // 301 to `location` (unclean path, or a subtree pattern without its slash)
    BadRequest,  // the request target cannot be parsed
    Options,     // "OPTIONS *": an empty 200
    NotFound,    // no pattern matches (only when "/" is not registered)
  };
  Kind kind = Kind::NotFound;
  const Handler* handler = nullptr;
  std::string pattern;
  std::string location;
};

// Patterns ending in "/" match every path beginning with them, others only the identical path;
// the longest matching pattern wins. Methods take no part in routing.
class Router {
 public:
  // Registers `handler` for `pattern` (a path beginning with "/"); a later registration of the
  // same pattern replaces the earlier one. `bodyLimit`: the longest request body the handler
  // takes (a longer one is refused before it is read); by default the listener's limit.
  void Handle(const std::string& pattern, Handler handler,
              uint64_t bodyLimit = std::numeric_limits<uint64_t>::max());

  // The longest body the request target's handler takes; 0 when no handler runs (a redirect,
  // an unparsable target), as the router's own replies read no body.
  uint64_t BodyLimit(std::string_view target) const;

  // Decides what a request target (the raw target of the request line, query included) gets.
  // Paths with "." or ".." elements or repeated slashes redirect to their cleaned form, the
  // query kept; "/tree" redirects to "/tree/" when only the subtree pattern exists.
  Route Match(std::string_view target) const;

  // Routes the request and runs the handler, or writes the redirect / error reply.
  void Serve(Poco::Net::HTTPServerRequest& request, Reply& reply) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, uint64_t, std::less<>> bodyLimits_;
};

// Lexical cleaning of a slash-separated path: repeated slashes collapse, "." elements go,
// ".." removes the element before it (never climbing above the root). A trailing slash of a
// non-root path is kept; "" becomes "/" and a missing leading slash is added.
std::string CleanPath(std::string_view path);

// The path of a request target (origin or absolute form) with its percent escapes resolved,
// as the router matches it; "" when the target cannot be parsed.
std::string RequestPath(std::string_view target);

// Percent-escapes a path for a Location header: letters, digits and "-_.~$&+,/:;=@" stay,
// every other byte becomes "%XX".
std::string EscapePath(std::string_view path);

}  // namespace http
