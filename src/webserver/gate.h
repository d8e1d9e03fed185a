// The gates in front of the routes: the same-site gate of the routes that change the
// server's state (/shutdown, /printer/, /config), which refuses requests a browser sends on
// behalf of another site; the host gate of every route that answers data or pages, which
// refuses requests for a host name that is not this machine's (DNS rebinding); and the
// machine gate, which keeps the network off the service routes while no login is set.
#pragma once

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>

#include <expected>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "webserver/server.h"

namespace webserver {

// The names a request may address the server by, besides IP addresses and "localhost".
struct SiteNames {
  std::string configuredHost;  // Config.Host
  std::string machineName;     // this machine's host name
};

// Decides whether `request` may change the server's state; the error says why not:
//  - a Host header whose name is neither an IPv4 or bracketed IPv6 address, "localhost" (or a
//    name under ".localhost"), the machine's name (also under ".local") nor the configured
//    host (letter case and a final dot ignored): a page on another site whose name was pointed
//    at this machine;
//  - Sec-Fetch-Site "cross-site" or "same-site": the browser says another site sent it;
//  - an Origin header that names another origin than the one the request addresses (its
//    scheme, `secure` meaning https, and its Host), "null" included.
// Requests without those headers (command-line clients, scripts) pass, as do the pages' own
// links and scripts (Sec-Fetch-Site "same-origin", or "none" for a typed address).
std::expected<void, std::string> CheckSameSite(const Poco::Net::HTTPRequest& request, bool secure,
                                               const SiteNames& names);

// For handlers of state-changing routes: true when CheckSameSite admits the request; otherwise
// logs the refusal, answers 403 and returns false (the handler then stops).
bool RequireSameSite(const Server& server, Poco::Net::HTTPServerRequest& request,
                     http::Reply& reply);

// Decides whether `request` addresses the server by one of its own names: CheckSameSite's
// rule for the Host header alone. A request without a Host header passes (HTTP/1.0 clients).
std::expected<void, std::string> CheckOwnName(const Poco::Net::HTTPRequest& request,
                                              const SiteNames& names);

// For routes that answer records, printers or pages: true when CheckOwnName admits the
// request. Otherwise it logs one line (the name cut to a bounded length), answers
// 421 Misdirected Request with the reason in plain text and returns false: a page of another
// site whose name was pointed at this machine reads nothing of it but the label endpoints'
// own replies.
bool RequireOwnName(const Server& server, Poco::Net::HTTPServerRequest& request,
                    http::Reply& reply);

// Whose idempotency keys and records a label request's are: RequestOrigin (outcome.h), except
// that a request without an Origin that addresses the server by a name of another site is that
// name's, "Host: NAME" (a page whose name was pointed at this machine sends no Origin with its
// GETs, and must not share the keys of the programs, which send none either).
std::string LabelOwner(const Server& server, const Poco::Net::HTTPRequest& request);

// Whether a route that changes the server or reads what it printed may answer a client at
// `peer`: any client once a login is set (the login guards the route then); while none is
// set, only a client on this machine (IsLoopback).
bool MachineGateAdmits(bool loginSet, const Poco::Net::IPAddress& peer);

// For those routes: true when MachineGateAdmits the request's peer (clientAddress); otherwise
// it logs the refusal, answers 403 saying that a login must be set first and returns false.
bool RequireThisMachine(const Server& server, Poco::Net::HTTPServerRequest& request,
                        http::Reply& reply);

}  // namespace webserver
