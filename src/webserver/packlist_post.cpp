// The pack list endpoint ("/packlist"): a JSON order becomes a ZPL packing slip, printed raw,
// and the caller learns how its body decoded.
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/body.h"
#include "logging/logger.h"
#include "printroad/dispatch.h"
#include "printroad/road.h"
#include "util/json_write.h"
#include "util/quote.h"
#include "webserver/gate.h"
#include "webserver/handlers.h"
#include "webserver/outcome.h"
#include "zpl/packlist.h"

namespace webserver {
namespace {

// A slip past its bounds prints nothing: one log line with the reason (never the slip) and 413
// with the reason, as JSON for a caller that asked for JSON.
void refuseOversized(http::Reply& reply, bool json, const std::string& reason) {
  logging::Printf("Pack list request refused: {}", reason);
  if (json) {
    util::json::Writer w;
    w.BeginObject().Key("error").String(reason).EndObject();
    reply.WriteHeader(413);
    reply.Write(w.Text());
    return;
  }
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  reply.WriteHeader(413);
  reply.Write(reason + "\n");
}

}  // namespace

void printPacklist(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (IsPreflight(request)) {
    // A browser asks before every cross-origin JSON post. A slip printed for the question
    // would waste a label per post, and without the allowed headers the browser would refuse
    // the real post anyway.
    SetCORSHeaders(reply);
    reply.WriteHeader(204);
    return;
  }
  reply.SetHeader("Access-Control-Allow-Origin", "*");

  // Half an order prints nothing: a slip is printed only from a body that arrived whole.
  http::Body body = http::ReadBody(request, kMaxPackListBody, "a pack list");
  if (http::RefuseBody("/packlist", body.status, request, reply)) return;
  auto key = IdempotencyKey(request, QueryValue(request, "idempotency_key"), reply);
  if (!key) return;
  const bool json = WantsJSON(request);
  reply.SetHeader("Content-Type", "application/json");
  const auto options =
      ReadPrintOptions(QueryValue(request, "wait"), QueryValue(request, "expires_in"));
  if (!options) {
    logging::Printf("Refused print options: {}", options.error());
    util::json::Writer w;
    w.BeginObject().Key("error").String(options.error()).EndObject();
    reply.WriteHeader(400);
    reply.Write(w.Text());
    return;
  }

  IdempotencyStore::Ticket ticket;
  const std::string origin = LabelOwner(server, request);
  if (!key->empty() && NobodysOrigin(origin)) {
    logging::Printf("Idempotency key {} not kept: a page without an origin ({}) has no keys",
                    util::Quote(*key), util::Quote(origin));
  } else if (!key->empty() && server.idempotency) {
    ticket = server.idempotency->Begin(origin, "/packlist " + *key);
    if (ticket.StillPrinting()) {
      ReplyStillPrinting(reply, *key);
      return;
    }
    if (const auto& earlier = ticket.Earlier()) {
      logging::Printf("Idempotency key {} was used before: not printed again", util::Quote(*key));
      if (json) {
        ReplyRepeated(reply, *earlier);
        return;
      }
      std::string status = "OK";
      auto remembered = nlohmann::json::parse(earlier->body, nullptr, false);
      if (remembered.is_object() && remembered.contains("Status") &&
          remembered["Status"].is_string()) {
        status = remembered["Status"].get<std::string>();
      }
      util::json::Writer w;
      w.BeginObject()
          .Key("Status")
          .String(status)
          .Key("Message")
          .String(RepeatedMessage(*earlier))
          .EndObject();
      reply.SetHeader(std::string(kRepeatedHeader), "true");
      reply.WriteHeader(200);
      reply.Write(w.Text());
      return;
    }
  }

  zpl::PackList packList;
  std::string status = "OK";
  std::string message;
  if (auto decoded = zpl::ReadPackList(body.data, packList); !decoded) {
    // The slip still prints, from whatever could be read.
    status = "Error";
    message = decoded.error();
  }
  // Within the bounds, a body under kMaxPackListBody renders to at most
  // zpl::MaxSlipSize(kMaxPackListBody) bytes, printed and logged once each.
  static_assert(zpl::MaxSlipSize(kMaxPackListBody) < (size_t{4} << 20));
  if (auto bounded = packList.CheckBounds(); !bounded) {
    refuseOversized(reply, json, bounded.error());
    ticket.Release();  // nothing printed: a smaller slip may use the key
    return;
  }

  std::string zplLabel = packList.Generate();
  logging::PrintLabel({.kind = "packing slip", .head = zplLabel, .size = zplLabel.size()},
                      server.config.LogLabels);

  std::string printerName = packList.Printer;
  if (printerName.empty()) printerName = server.config.Printer();
  logging::Printf("Sending print job to: printer: `{}`", util::Escape(printerName));
  printroad::LabelResult printed = printroad::PrintLabel(
      printroad::Printer(printerName, &server.Backend()), printroad::kRawOnly, zplLabel, {},
      printroad::Asker{.source = "packlist",
                       .detail = "/packlist",
                       .origin = origin,
                       .idempotencyKey = *key,
                       .reprintOf = 0,
                       .expiresAt = options->expiresAt});
  std::vector<LabelRecord> records{
      LabelRecord{"packlist", std::string(printroad::RoadName(printed.road)), printerName,
                  printed.job, printed.journalId, printed.state}};
  int64_t n = ++server.labelsPrinted;
  logging::Printf("Number of labels printed increased to: {}", n);
  AwaitRecords(server.Backend(), records, options->waitSeconds);

  // The reply asked for, and the record kept under an idempotency key, carry the slip's
  // outcome too; the plain reply tells only how the body decoded.
  util::json::Writer w;
  w.BeginObject().Key("Status").String(status).Key("Message").String(message);
  WriteLabels(w, records);
  w.EndObject();
  std::string outcome = std::move(w).Text();
  const int code = OutcomeStatus(records);
  if (records.front().job.ok) {
    ticket.Finish(code, outcome);
  } else {
    ticket.Release();  // nothing printed: a retry may print
  }
  if (json) {
    reply.WriteHeader(code);
    reply.Write(FreshReply(outcome));
    return;
  }
  util::json::Writer plain;
  plain.BeginObject().Key("Status").String(status).Key("Message").String(message).EndObject();
  reply.WriteHeader(200);
  reply.Write(plain.Text());
}

}  // namespace webserver
