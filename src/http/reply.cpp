// The buffered reply and redirects.
#include "http/reply.h"

#include <Poco/Net/HTTPResponse.h>

#include "http/buffered_request.h"
#include "http/router.h"

namespace http {

void Reply::SetHeader(const std::string& name, const std::string& value) {
  if (status_ != 0) return;
  for (auto& h : headers_) {
    if (Poco::icompare(h.first, name) == 0) {
      h.second = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void Reply::AddHeader(const std::string& name, const std::string& value) {
  if (status_ != 0) return;
  headers_.emplace_back(name, value);
}

void Reply::RemoveHeader(const std::string& name) {
  if (status_ != 0) return;
  std::erase_if(headers_, [&name](const auto& h) { return Poco::icompare(h.first, name) == 0; });
}

void Reply::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
}

void Reply::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (!shared_.empty()) {
    // Text after a shared body: the body becomes this reply's own after all.
    body_.append(shared_);
    shared_ = {};
    sharedOwner_.reset();
  }
  body_.append(data);
}

void Reply::WriteShared(std::string_view bytes, std::shared_ptr<const void> owner) {
  if (status_ == 0) status_ = 200;
  if (!body_.empty() || !shared_.empty()) {
    Write(bytes);
    return;
  }
  shared_ = bytes;
  sharedOwner_ = std::move(owner);
}

void Reply::Finish() {
  if (finished_ || abandoned_) return;
  finished_ = true;
  if (status_ == 0) status_ = 200;
  response_.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status_));
  for (const auto& [name, value] : headers_) {
    if (Poco::icompare(name, "Set-Cookie") == 0) {
      response_.add(name, value);
    } else {
      response_.set(name, value);
    }
  }
  // These replies have no body and must not announce one.
  if (status_ < 200 || status_ == 204 || status_ == 304) {
    body_.clear();
    shared_ = {};
    sharedOwner_.reset();
  } else {
    response_.setContentLength(
        static_cast<std::streamsize>(shared_.empty() ? body_.size() : shared_.size()));
  }
  std::ostream& out = response_.send();
  if (auto* buffered = dynamic_cast<BufferedResponse*>(&response_)) {
    // The body goes to the connection as it is, never copied into the head's buffer.
    out.flush();
    if (!shared_.empty()) {
      buffered->SetBody(ReplyBody{shared_, std::move(sharedOwner_), 0});
    } else if (!body_.empty()) {
      buffered->SetBody(ReplyBody::Own(std::move(body_)));
    }
    return;
  }
  const std::string_view body = shared_.empty() ? std::string_view(body_) : shared_;
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.flush();
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// True when `origin` is "http://" or "https://" and a host (name, IPv4 or bracketed IPv6) with
// an optional port: nothing in it can end or extend the policy it goes into.
bool isPlainOrigin(std::string_view origin) {
  std::string_view rest = origin;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (char c : rest) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                         c == ']';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::string PagePolicy(std::string_view connectTo) {
  std::string connect = "'self'";
  if (isPlainOrigin(connectTo)) connect += " " + std::string(connectTo);
  // The one inline handler allowed is jQuery's feature test at its start, which sets the
  // attribute onfocusin="t" to see how the browser keeps it; a handler of any other text,
  // an injected one say, is refused.
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
         "script-src-attr 'unsafe-hashes' 'sha256-47mKTaMaEn1L3m5DAz9muidMqw636xxw7EFAK/YnPdg='; "
         "style-src 'self'; img-src * data: blob:; connect-src " +
         connect +
         "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'";
}

void SetPageHeaders(Reply& reply, std::string_view connectTo) {
  reply.SetHeader("Content-Security-Policy", PagePolicy(connectTo));
  reply.SetHeader("X-Frame-Options", "SAMEORIGIN");
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  reply.SetHeader("Referrer-Policy", "same-origin");
}

namespace {

// True when the target names its own scheme ("https:...") or host ("//host/..."): such a
// target is used as it stands.
bool hasSchemeOrHost(std::string_view target) {
  if (target.starts_with("//")) return true;
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

// Makes a target without scheme and host absolute against the request path and cleans it,
// keeping a trailing slash and the query, as browsers would resolve it.
std::string resolveTarget(const std::string& request_uri, const std::string& target) {
  if (hasSchemeOrHost(target)) return target;
  std::string url = target;
  if (url.empty() || url[0] != '/') {
    std::string_view old = request_uri;
    old = old.substr(0, old.find('?'));
    if (!old.starts_with('/')) {
      // Absolute-form request target: skip "scheme://authority".
      size_t authority = old.find("//");
      size_t slash = authority == std::string_view::npos ? std::string_view::npos
                                                         : old.find('/', authority + 2);
      old = slash == std::string_view::npos ? std::string_view("/") : old.substr(slash);
    }
    url = std::string(old.substr(0, old.rfind('/') + 1)) + url;
  }
  std::string query;
  if (size_t q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  return CleanPath(url) + query;
}

}  // namespace

void Redirect(Poco::Net::HTTPServerRequest& request, Reply& reply, const std::string& target,
              int status) {
  std::string location = resolveTarget(request.getURI(), target);
  reply.SetHeader("Location", location);
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET) {
    reply.SetHeader("Content-Type", "text/html; charset=utf-8");
    SetPageHeaders(reply);
    reply.WriteHeader(status);
    std::string reason = Poco::Net::HTTPResponse::getReasonForStatus(
        static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    reply.Write("<a href=\"" + EscapeHTML(location) + "\">" + reason + "</a>.\n");
  } else {
    reply.WriteHeader(status);
  }
}

}  // namespace http
