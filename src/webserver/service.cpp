// The service routes: printer choice, printer list, server information, heartbeat test
// receiver and shutdown.
#include "webserver/service.h"

#include <Poco/Net/StreamSocket.h>

#include <istream>
#include <stdexcept>

#include "http/body.h"
#include "http/buffered_request.h"
#include "http/router.h"
#include "logging/logger.h"
#include "printroad/dispatch.h"
#include "util/hex.h"
#include "util/json_write.h"
#include "util/quote.h"
#include "webserver/flash.h"
#include "webserver/gate.h"

namespace webserver {
namespace {

// The most of it that goes into the log: a real heartbeat is a few hundred bytes, and the log
// is read by people and kept for a long time.
constexpr std::size_t kHeartbeatLogLimit = 64u << 10;

}  // namespace

std::string parsePrinterNameFromURL(std::string_view s) {
  if (s.starts_with("/printer/")) s.remove_prefix(9);
  std::string name;
  name.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      name.push_back(' ');
    } else if (s[i] != '%') {
      name.push_back(s[i]);
    } else if (i + 2 < s.size() && util::HexDigitValue(s[i + 1]) >= 0 &&
               util::HexDigitValue(s[i + 2]) >= 0) {
      name.push_back(
          static_cast<char>(util::HexDigitValue(s[i + 1]) * 16 + util::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      return std::string(s);
    }
  }
  return name;
}

void setPrinter(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (!RequireLogin(server, request, reply)) return;
  if (!RequireSameSite(server, request, reply)) return;
  if (!http::RequireWholeBody("/printer/", kIgnoredBodyLimit, request, reply)) return;
  std::string name = parsePrinterNameFromURL(http::RequestPath(request.getURI()));
  server.config.SetPrinter(name);
  SetFlash(reply, "alert-success", FlashText(FlashKind::PrinterSet, name));
  logging::Printf("Set printer to: {}", util::Escape(name));
  http::Redirect(request, reply, "/", 302);
}

void getPrinters(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (!RequireLogin(server, request, reply)) return;
  std::vector<printroad::Printer> printers = printroad::GetAvailablePrinters(server.Backend());
  const std::string current = server.config.Printer();
  util::json::Writer w;
  if (printers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : printers) {
      w.BeginObject().Key("name").String(p.Name()).Key("default").Bool(p.Name() == current);
      w.EndObject();
    }
    w.EndArray();
  }
  reply.SetHeader("Access-Control-Allow-Origin", "*");
  reply.SetHeader("Content-Type", "application/json");
  reply.WriteHeader(200);
  reply.Write(w.Text());
}

void infoGet(Server& server, Poco::Net::HTTPServerRequest&, http::Reply& reply) {
  util::json::Writer w;
  w.BeginObject()
      .Key("application")
      .String("Wexlow Print Server")
      .Key("build_date")
      .String(server.config.BuildDate)
      .Key("version")
      .String(server.config.Version)
      .EndObject();
  reply.SetHeader("Access-Control-Allow-Origin", "*");
  reply.SetHeader("Content-Type", "application/json");
  reply.WriteHeader(200);
  reply.Write(w.Text());
}

void heartBeatPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  // Any page could otherwise post megabytes into the log many times a second.
  if (!RequireSameSite(server, request, reply)) return;
  http::Body body = http::ReadBody(request, kHeartbeatBodyLimit, "a heartbeat post");
  if (body.status.Refused()) {
    logging::Println("Cant read heart beat post data");
    http::RefuseBody("/heartbeat", body.status, request, reply);
    return;
  }
  logging::Println("heart beat post back");
  logging::PrintlnHead({}, std::string_view(body.data).substr(0, kHeartbeatLogLimit),
                       body.data.size());
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply.WriteHeader(200);
  reply.Write(R"({"labels": ["foo", "fldD"]})");
}

void sendShutdownHeartBeat(Server& server) {
  if (!server.sendHeartbeat) throw std::logic_error("shutdown: no heartbeat sender");
  logging::Println("Sending shutdown heart beat");
  server.config.SetOnline("0");
  (void)server.sendHeartbeat(server.config);
}

void shutdown(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (!RequireLogin(server, request, reply)) return;
  if (!RequireSameSite(server, request, reply)) return;
  if (!server.exitProcess) throw std::logic_error("shutdown: no process exit");
  // Read before acting: a request that did not arrive whole stops nothing, and no unread
  // input is left at exit (the system would answer it by resetting the connection, which can
  // destroy the reply on its way).
  if (!http::RequireWholeBody("/shutdown", kIgnoredBodyLimit, request, reply)) return;
  if (!server.config.HeartBeatURL.empty()) sendShutdownHeartBeat(server);
  logging::Println("Initiating regular shutdown");
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply.WriteHeader(200);
  reply.Write("Goodbye. :)");

  // Hand the reply over completely before the process ends: flushed, and the sending side
  // closed.
  try {
    reply.Finish();
  } catch (const std::exception&) {
    // The client went away; the process ends all the same.
  }
  http::HandOverReply(request);
  server.exitProcess(0);
}

}  // namespace webserver
