// The handler of "/": CORS headers, the host and access gates, then the page or the label
// endpoint.
#include <Poco/Net/HTTPRequest.h>

#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "printroad/dispatch.h"
#include "webserver/flash.h"
#include "webserver/gate.h"
#include "webserver/handlers.h"
#include "webserver/pages.h"

namespace webserver {

void SetCORSHeaders(http::Reply& reply) {
  reply.SetHeader("Access-Control-Allow-Origin", "*");
  reply.SetHeader("Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS");
  reply.SetHeader("Access-Control-Allow-Headers",
                  "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With, "
                  "Accept");
}

bool IsPreflight(const Poco::Net::HTTPServerRequest& request) {
  return request.getMethod() == Poco::Net::HTTPRequest::HTTP_OPTIONS &&
         request.has("Access-Control-Request-Method");
}

void home(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  const bool post = request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST;
  const bool preflight = IsPreflight(request);
  // The page lists the printers: not for a page of another site that reaches this machine
  // through a name of its own. The label endpoint (and its preflight) answers every name.
  if (!post && !preflight && !RequireOwnName(server, request, reply)) return;
  // Before the login, so a refused cross-origin request carries them too.
  SetCORSHeaders(reply);
  // A shop page that sends the api_token (or an Idempotency-Key header) asks first; the answer
  // carries only the headers above, so it needs no login.
  if (preflight) {
    reply.WriteHeader(204);
    return;
  }
  // The api_token opens printing only; the page is the login's.
  if (!RequireLogin(server, request, reply, post ? Programs::kByToken : Programs::kRefused)) {
    return;
  }
  if (post) {
    printPost(server, request, reply);
    return;
  }
  std::vector<printroad::Printer> printers = printroad::GetAvailablePrinters(server.Backend());
  std::string list;
  for (const auto& p : printers) list += (list.empty() ? "" : " ") + p.Name();
  logging::Printf("[{}]", list);

  kainjow::mustache::data params = newTemplateParams(server);
  if (!TrackingPixelBase().empty()) {
    params.set("TrackingPixelUrl",
               buildTrackingPixel(TrackingPixelBase(),
                                  {{"version", server.config.Version}, {"os", "windows"}}));
  }
  params.set("AlertSuccess", TakeFlashMarkup(reply, request, "alert-success"));
  renderPage(reply, "/embed/index.html", params, true);
}

}  // namespace webserver
