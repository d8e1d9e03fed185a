// The service routes: choosing the default printer, listing printers, identifying the server,
// the heartbeat test receiver and stopping the server.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "webserver/server.h"

namespace webserver {

// The most of a /heartbeat body that is read; what it reads goes into memory.
inline constexpr std::size_t kHeartbeatBodyLimit = 10u << 20;
// The most of a body that a route with no use for it reads before acting.
inline constexpr std::size_t kIgnoredBodyLimit = 1u << 20;

// The printer name a "/printer/..." path carries (`s` with its percent escapes resolved): the
// rest after "/printer/", decoded once more as a URL query component ("+" a space, "%XX" a
// byte); when that decoding fails the rest is used unchanged.
std::string parsePrinterNameFromURL(std::string_view s);

// "/printer/NAME": login, then the same-site gate; makes NAME the default printer (any text),
// leaves the flash message "alert-success" and redirects to "/" (302).
void setPrinter(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/printers": login; the installed printers as [{"name":..,"default":..},...], or null when
// there are none.
void getPrinters(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/printers/status": login, then the same-site gate; {"printers":[...]} with, per installed
// printer in the spooler's order, the spooler's view (state, jobs, reasons, message, device URI
// without credentials) and "printer_status", the flags of the printer's own ~HS reply when its
// device is a raw TCP socket that answered within Server::hostStatusLimit (else null, with
// "printer_status_error" for a socket device). 502 {"error":...} when the spooler cannot say.
void getPrinterStatus(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/info" (open): {"application":"Wexlow Print Server","build_date":..,"version":..}.
void infoGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/heartbeat" (no login; the same-site gate; without a login only this machine, routes.h): logs
// the posted body (its first 64 KiB, then how many bytes were left out) and answers a fixed
// heartbeat reply holding one label that is not base64 and one that asks the printer for its
// configuration label.
void heartBeatPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// "/shutdown": login, then the same-site gate; the last heartbeat (when a heartbeat URL is
// configured), "Goodbye. :)" handed to the client, then the process ends with status 0.
void shutdown(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply);

// Sets Online to "0" and sends one heartbeat; its reply is not looked at.
void sendShutdownHeartBeat(Server& server);

}  // namespace webserver
