// The request handlers of the web interface, each bound to the process's Server by routes.cpp.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>

#include <cstddef>
#include <string_view>

#include "http/reply.h"
#include "webserver/server.h"

namespace webserver {

// The three cross-origin headers of the print endpoints: any origin may post labels.
void SetCORSHeaders(http::Reply& reply);

// A browser's question before a cross-origin request (OPTIONS with
// Access-Control-Request-Method): answered with the CORS headers alone, before any login.
bool IsPreflight(const Poco::Net::HTTPServerRequest& request);

// "/" and every path no other route takes: CORS headers, then the gates; POST goes to
// printPost (the login or the api_token), every other method gets the home page (the login
// only, and only for a request addressed by one of the server's own names: RequireOwnName).
void home(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// The label print endpoint behind POST "/" (called by home after the gate admitted the request).
void printPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/packlist": decodes the body's first JSON value into a packing slip, prints it raw (on the
// slip's printer, else the configured one) even when decoding failed, and answers
// {"Status":"OK"|"Error","Message":...}. Every method is handled so, except a browser's CORS
// preflight, which gets 204 with the CORS headers and prints nothing. A body above
// kMaxPackListBody gets 413 and prints nothing, and so does a slip past its bounds
// (zpl::PackList::CheckBounds), with the reason.
void printPacklist(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);
// A slip's JSON grows a lot on its way to the printer: it is parsed, rendered (an item of 2
// bytes, "0,", is about 190 bytes of ZPL) and logged whole; a 1 MiB list of such items peaked
// at about 380 MiB. A real order is a few KiB, a thousand items some 200 KiB.
inline constexpr size_t kMaxPackListBody = size_t{1} << 20;

// "/jobs" and "/jobs/{id}" (GET): the job journal's records as JSON, behind the access gate.
// The server's own pages and programs that name no site read every record; another site reads
// only the records it created (CORS for its origin alone), and never a label's bytes; a page
// of no origin (Origin: null, or a browser request marked cross-site that names none) reads
// no record. The route table lets only requests addressed by the server's own names in, and
// without a login only clients on this machine (gate.h).
// POST "/jobs/{id}/reprint" (the kept bytes again, as a new record; `wait` as for labels) and
// POST "/jobs/{id}/cancel" (a job the spooler still holds) pass the same-site gate too.
// "/preview": what POST / would print, printed nowhere: the dots of pictures and documents
// as PNG, the text of raw labels, as JSON.
void previewPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

void jobsGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/cert.pem" (open: a certificate is public): the certificate blocks of the HTTPS listener's
// cert.pem as a download (application/x-pem-file, attachment "cert.pem"), never anything else
// the file holds; 404 when there is no such file or it holds no certificate.
void certPemGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);
// "/certificate" (open): a page with the https address, the certificate's names, SHA-256
// fingerprint and end of validity, the download link and how to trust it on Windows and Linux.
void certificateGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

}  // namespace webserver
