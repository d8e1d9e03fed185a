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

// "/" and every path no other route takes: CORS headers, then the access gate; POST goes to
// printPost, every other method gets the home page.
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
// only the records it created (CORS for its origin alone), and never a label's bytes.
// POST "/jobs/{id}/reprint" (the kept bytes again, as a new record; `wait` as for labels) and
// POST "/jobs/{id}/cancel" (a job the spooler still holds) pass the same-site gate too.
void jobsGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

}  // namespace webserver
