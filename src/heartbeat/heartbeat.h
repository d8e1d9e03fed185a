// The heartbeat client: reports the server to a remote service at a fixed interval and prints
// the labels the service sends back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configuration/config.h"
#include "heartbeat/http_client.h"
#include "printroad/dispatch.h"

namespace heartbeat {

// What a heartbeat takes from outside; SystemEnv() gives the real ones, tests their own.
struct Env {
  // Posts the request (one exchange per heartbeat).
  std::shared_ptr<HttpClient> http;
  // The installed printers' names, reported as "available_printers".
  std::function<std::vector<std::string>()> getPrinters;
  // The rest between two heartbeats of the loop.
  std::function<void(std::chrono::seconds)> pause;
  // Ends the process with a status; the real one never returns.
  std::function<void(int status)> exitProcess;
  // What reply labels print through (not owned); nullptr: the system's spooler and Ghostscript.
  const printroad::Backend* backend = nullptr;
};

// libcurl with its default limits (CurlLimits), printroad::GetAvailablePrinterNames, a sleep of
// the calling thread and sys::ExitProcess.
Env SystemEnv();

// The request as sent: compact JSON {"printer":{"printer":..,"available_printers":[..],
// "port":..,"online":..,"ip":..,"version":..,"params":{..}}} in that order; an empty printer
// list or parameter map is null; params keys in ascending byte order; <, > and & escaped.
std::string RequestJSON(const configuration::Config& config,
                        const std::vector<std::string>& printers);

// The header lines every heartbeat carries, in the order sent.
const std::vector<std::pair<std::string, std::string>>& RequestHeaders();

// One heartbeat exchange: posts RequestJSON (printer, port and online read under the
// configuration lock now) to config.HeartBeatURL and returns the reply body, whatever its
// status; empty when no reply came (logged). Does not look at the reply. A URL that cannot be
// made into a request logs the reason and ends the process with status 1 through
// env.exitProcess (empty result should that return).
std::string Send(const configuration::Config& config, const Env& env);

// The heartbeat loop: a heartbeat at once, its labels printed, then a pause of `interval`
// seconds, for ever. Returns at once, sending nothing, when `interval` is 0 or negative
// (a negative interval would otherwise send heartbeats without rest). Whatever a heartbeat
// throws is logged and the loop goes on; only what env.pause throws leaves it.
void Start(int32_t interval, const configuration::Config& config, const Env& env);

// Decodes a reply ({"labels":["<base64>",...]}, letter case of the key ignored, other members
// ignored) and prints each label on the configured default printer as it stands now: PDF and
// PostScript through the document printer, everything else raw. A reply that does not decode
// is logged and the labels read before the fault still print; a label that is not valid
// base64 is logged and skipped.
void processHeartbeatResp(std::string_view body, const configuration::Config& config,
                          const printroad::Backend* backend = nullptr);

}  // namespace heartbeat
