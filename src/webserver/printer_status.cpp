// "/printers/status": each installed printer's state as the spooler sees it and, for printers
// on a raw TCP port, as the printer itself reports it (ZPL's ~HS).
#include <chrono>
#include <optional>
#include <vector>

#include "logging/logger.h"
#include "printerstatus/status.h"
#include "util/json_write.h"
#include "webserver/gate.h"
#include "webserver/service.h"

namespace webserver {
namespace {

void writeHostStatus(util::json::Writer& w, const printerstatus::HostStatus& s) {
  w.BeginObject()
      .Key("paper_out")
      .Bool(s.paper_out)
      .Key("ribbon_out")
      .Bool(s.ribbon_out)
      .Key("head_open")
      .Bool(s.head_open)
      .Key("paused")
      .Bool(s.paused)
      .Key("buffer_full")
      .Bool(s.buffer_full)
      .Key("under_temperature")
      .Bool(s.under_temperature)
      .Key("over_temperature")
      .Bool(s.over_temperature)
      .Key("corrupt_ram")
      .Bool(s.corrupt_ram)
      .Key("label_waiting")
      .Bool(s.label_waiting)
      .Key("formats_in_buffer")
      .Int(s.formats_in_buffer)
      .Key("labels_remaining")
      .Int(s.labels_remaining)
      .Key("label_length")
      .Int(s.label_length)
      .EndObject();
}

}  // namespace

void getPrinterStatus(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (!RequireLogin(server, request, reply)) return;
  // Asking a printer for ~HS makes one that does not speak ZPL print the text: no page of
  // another site may do that by embedding this address as an image.
  if (!RequireSameSite(server, request, reply)) return;
  reply.SetHeader("Content-Type", "application/json");
  auto statuses = server.Backend().Spooler().ReadStatus();
  if (!statuses) {
    logging::Printf("Reading the printers' state failed: {}", statuses.error().message);
    util::json::Writer w;
    w.BeginObject().Key("error").String(statuses.error().message).EndObject();
    reply.WriteHeader(502);
    reply.Write(w.Text());
    return;
  }

  // Only the devices the spooler itself names are asked, all at once.
  std::vector<printerstatus::Device> devices;
  std::vector<std::optional<size_t>> deviceOf(statuses->size());
  for (size_t i = 0; i < statuses->size(); ++i) {
    if (auto device = printerstatus::SocketDevice((*statuses)[i].device)) {
      deviceOf[i] = devices.size();
      devices.push_back(std::move(*device));
    }
  }
  std::vector<printerstatus::QueryResult> answers;
  if (!devices.empty()) answers = printerstatus::QueryAll(devices, server.hostStatusLimit);

  const std::string current = server.config.Printer();
  util::json::Writer w;
  w.BeginObject().Key("printers").BeginArray();
  for (size_t i = 0; i < statuses->size(); ++i) {
    const printer::PrinterStatus& s = (*statuses)[i];
    w.BeginObject()
        .Key("name")
        .String(s.name)
        .Key("default")
        .Bool(s.name == current)
        .Key("state")
        .String(printer::StateName(s.state))
        .Key("accepting_jobs")
        .Bool(s.accepting)
        .Key("jobs");
    if (s.jobs >= 0) {
      w.Int(s.jobs);
    } else {
      w.Null();
    }
    w.Key("reasons").StringList(s.reasons).Key("message").String(s.message).Key("device");
    if (s.device.empty()) {
      w.Null();
    } else {
      w.String(printerstatus::WithoutCredentials(s.device));
    }
    w.Key("printer_status");
    if (deviceOf[i] && answers[*deviceOf[i]].status) {
      writeHostStatus(w, *answers[*deviceOf[i]].status);
    } else {
      w.Null();
    }
    if (deviceOf[i] && !answers[*deviceOf[i]].status)
      w.Key("printer_status_error").String(answers[*deviceOf[i]].error);
    w.EndObject();
  }
  w.EndArray().EndObject();
  reply.WriteHeader(200);
  reply.Write(w.Text());
}

}  // namespace webserver
