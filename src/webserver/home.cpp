// The handler of "/": CORS headers, the access gate, then the page or the label endpoint.
#include <Poco/Net/HTTPRequest.h>

#include <string>
#include <string_view>

#include "webserver/handlers.h"

namespace webserver {

void SetCORSHeaders(Reply& reply) {
  reply.SetHeader("Access-Control-Allow-Origin", "*");
  reply.SetHeader("Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS");
  reply.SetHeader("Access-Control-Allow-Headers",
                  "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With, "
                  "Accept");
}

void home(Server& server, Poco::Net::HTTPServerRequest& request, Reply& reply) {
  // Before the gate, so a refused cross-origin request carries them too.
  SetCORSHeaders(reply);
  if (!RequireLogin(server, request, reply)) return;
  if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST) {
    printPost(server, request, reply);
    return;
  }
  // A plain status page until the templated home page takes its place.
  reply.SetHeader("Content-Type", "text/html; charset=utf-8");
  reply.WriteHeader(200);
  reply.Write(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Wexlow Print Server</title>"
      "</head>\n<body><h1>Wexlow Print Server</h1>\n<p>The server is running, version " +
      EscapeHTML(server.VERSION) + ".</p></body></html>\n");
}

}  // namespace webserver
