// The buffered reply and redirects.
#include "webserver/reply.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

namespace webserver {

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

void Reply::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
}

void Reply::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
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
  response_.setContentLength(static_cast<std::streamsize>(body_.size()));
  std::ostream& out = response_.send();
  out.write(body_.data(), static_cast<std::streamsize>(body_.size()));
  out.flush();
}

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Resolves a relative redirect target against the request path, as browsers would.
std::string resolveTarget(const std::string& request_uri, const std::string& target) {
  if (target.find("://") != std::string::npos || (!target.empty() && target[0] == '/')) {
    return target;
  }
  try {
    Poco::URI base(request_uri);
    std::string path = base.getPath();
    if (path.empty()) path = "/";
    Poco::URI resolved("http://host" + path);
    resolved.resolve(target);
    std::string out = resolved.getPathEtc();
    return out;
  } catch (const Poco::Exception&) {
    return target;
  }
}

}  // namespace

void Redirect(Poco::Net::HTTPServerRequest& request, Reply& reply, const std::string& target,
              int status) {
  std::string location = resolveTarget(request.getURI(), target);
  reply.SetHeader("Location", location);
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET) {
    reply.SetHeader("Content-Type", "text/html; charset=utf-8");
    reply.WriteHeader(status);
    std::string reason = Poco::Net::HTTPResponse::getReasonForStatus(
        static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    reply.Write("<a href=\"" + htmlEscape(location) + "\">" + reason + "</a>.\n");
  } else {
    reply.WriteHeader(status);
  }
}

}  // namespace webserver
