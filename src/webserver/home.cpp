// The handler of "/": CORS headers, the access gate, then the page or the label endpoint.
#include <Poco/Net/HTTPRequest.h>

#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "printroad/dispatch.h"
#include "webserver/flash.h"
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
  // Before the gate, so a refused cross-origin request carries them too.
  SetCORSHeaders(reply);
  // A shop page that sends the api_token (or an Idempotency-Key header) asks first; the answer
  // carries only the headers above, so it needs no login.
  if (IsPreflight(request)) {
    reply.WriteHeader(204);
    return;
  }
  if (!RequireLogin(server, request, reply, Programs::kByToken)) return;
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST) {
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
