// The request router: path cleaning, subtree and exact patterns, longest match wins.
#include "http/router.h"

#include <Poco/Net/HTTPRequest.h>

#include <vector>

#include "util/hex.h"

namespace http {

namespace {

// Decodes %XX escapes ("+" stays "+", as in any path). False on a broken escape.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: with "a%4", i is 1 and i + 2 equals the size 3, so
    // the escape is broken.
    if (i + 2 >= in.size()) return false;
    int hi = util::HexDigitValue(in[i + 1]);
    int lo = util::HexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // The decoded byte may be a slash or a dot, so "%2e%2e" reaches CleanPath as "..".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// ASCII letters only, whatever the locale; EscapePath therefore escapes every byte of a UTF-8
// letter such as "é".
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a request target: origin form "/path?query" or absolute form
// "scheme://authority/path?query".
struct Target {
  std::string prefix;  // "scheme://authority" of the absolute form, else empty
  // Still percent-encoded. Like `query`, it views the parsed target's characters, which must
  // outlive this struct.
  std::string_view rawPath;
  // Tells "/a?" from "/a", since `query` is empty for both.
  bool hasQuery = false;
  std::string_view query;
};

// Splits a target without decoding it; false when it is empty, holds a control character or fits
// neither form.
bool parseTarget(std::string_view target, Target& out) {
  // Match copies the query and prefix unescaped into a Location header, so a line break must not
  // get past here.
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    // Absolute form: a scheme, "://", an authority, then the path.
    if (!isAlpha(rest[0])) return false;
    size_t i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (rest.substr(i, 3) != "://") return false;
    std::string scheme(rest.substr(0, i));
    for (char& c : scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    rest.remove_prefix(i + 3);
    size_t end = rest.find_first_of("/?");
    if (end == std::string_view::npos) end = rest.size();
    out.prefix = scheme + "://" + std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.hasQuery = true;
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  out.rawPath = rest;
  return true;
}

}  // namespace

// The result starts with exactly one slash and is never empty, which lets Match call back() on it.
// "/a/b/../c/" keeps the elements a and c and gives "/a/c/"; "/.." gives "/".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Split into elements, resolving "." and ".." as we go; the path is rooted, so ".." at the
  // root has nowhere to climb and is dropped.
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
      // repeated slash or current-folder element
    } else if (e == "..") {
      if (!elems.empty()) elems.pop_back();
    } else {
      elems.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : elems) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // "%" and "?" are escaped too, so a decoded "%3F" put into a redirect stays in the path instead
  // of starting a query.
  for (char c : path) {
    if (isAlpha(c) || isDigit(c) ||
        std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Without the cast, a signed char above 0x7f would give a negative index into kHex; byte
      // 0xC3 becomes "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string RequestPath(std::string_view target) {
  Target t;
  std::string path;
  if (!parseTarget(target, t) || !unescapePath(t.rawPath, path)) return "";
  return path;
}

// Registering a pattern again replaces its handler and limit. No lock is taken here or in Match,
// so register everything before serving starts.
void Router::Handle(const std::string& pattern, Handler handler, uint64_t bodyLimit) {
  handlers_[pattern] = std::move(handler);
  bodyLimits_[pattern] = bodyLimit;
}

// Goes through Match so that the limit belongs to the very pattern Serve would choose; a target
// that reaches no handler gives 0.
uint64_t Router::BodyLimit(std::string_view target) const {
  Route route = Match(target);
  if (route.kind != Route::Kind::Handle) return 0;
  auto it = bodyLimits_.find(route.pattern);
  return it != bodyLimits_.end() ? it->second : 0;
}

Route Router::Match(std::string_view target) const {
  Route route;
  // Must come before parseTarget, which rejects "*".
  if (target == "*") {
    route.kind = Route::Kind::Options;
    return route;
  }
  Target t;
  std::string path;
  if (!parseTarget(target, t) || !unescapePath(t.rawPath, path)) {
    route.kind = Route::Kind::BadRequest;
    return route;
  }
  std::string clean = CleanPath(path);

  // "/tree" when only "/tree/" is registered: send the client to the subtree.
  if (clean.back() != '/' && !handlers_.contains(clean) && handlers_.contains(clean + "/")) {
    // Decided before the check for an unclean path, so "//tree" reaches "/tree/" in one redirect,
    // not two.
    route.kind = Route::Kind::Redirect;
    route.location = EscapePath(clean + "/");
    if (!t.query.empty()) route.location += "?" + std::string(t.query);
    return route;
  }
  // Past this point the path equals its cleaned form, so the lookups below never see "..", "." or
  // doubled slashes.
  if (clean != path) {
    route.kind = Route::Kind::Redirect;
    route.location = t.prefix + EscapePath(clean);
    if (t.hasQuery) route.location += "?" + std::string(t.query);
    return route;
  }

  auto exact = handlers_.find(path);
  if (exact != handlers_.end()) {
    route.kind = Route::Kind::Handle;
    // Points into handlers_, so the route is usable only while that entry stays registered.
    route.handler = &exact->second;
    route.pattern = exact->first;
    return route;
  }
  size_t best = 0;
  for (const auto& [pattern, handler] : handlers_) {
    // Only patterns ending in a slash cover a subtree. Skipping those no longer than the best
    // makes the result independent of the map's order: for "/api/x", "/api/" (5) beats "/" (1).
    if (pattern.back() != '/' || pattern.size() <= best) continue;
    if (path.starts_with(pattern)) {
      best = pattern.size();
      route.kind = Route::Kind::Handle;
      route.handler = &handler;
      route.pattern = pattern;
    }
  }
  return route;
}

void Router::Serve(Poco::Net::HTTPServerRequest& request, Reply& reply) const {
  Route route = Match(request.getURI());
  switch (route.kind) {
    case Route::Kind::Handle:
      (*route.handler)(request, reply);
      return;
    case Route::Kind::Redirect:
      Redirect(request, reply, route.location, 301);
      return;
    case Route::Kind::Options:
      // "*" addresses the server as a whole, so only OPTIONS is answered, with an empty 200; other
      // methods fall through to the 400.
      if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_OPTIONS) {
        reply.WriteHeader(200);
        return;
      }
      [[fallthrough]];
    case Route::Kind::BadRequest:
      reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
      reply.SetHeader("Connection", "close");
      reply.WriteHeader(400);
      reply.Write("400 Bad Request");
      return;
    case Route::Kind::NotFound:
      reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
      reply.SetHeader("X-Content-Type-Options", "nosniff");
      reply.WriteHeader(404);
      reply.Write("404 page not found\n");
      return;
  }
}

}  // namespace http
