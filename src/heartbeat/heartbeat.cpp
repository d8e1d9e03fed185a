// The heartbeat client: the request, the exchange, the loop and the printing of the reply.
#include "heartbeat/heartbeat.h"

#include <exception>
#include <thread>

#include "heartbeat/curl_client.h"
#include "logging/logger.h"
#include "printroad/dispatch.h"
#include "printroad/road.h"
#include "sys/exit.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace heartbeat {

// Runs the heartbeat as a loop with one exchange per round. Start calls Send, which posts the text
// of RequestJSON through env.http, and hands the returned body to processHeartbeatResp, which
// decodes the labels and prints them. Rounds run one after another on the thread that calls Start.
// The pause begins only when a round is over, so the time from one heartbeat to the next is the
// interval plus the length of the round.
Env SystemEnv() {
  Env env;
  env.http = std::make_shared<CurlClient>();
  env.getPrinters = [] { return printroad::GetAvailablePrinterNames(); };
  env.pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  env.exitProcess = sys::ExitProcess;
  return env;
}

std::string RequestJSON(const configuration::Config& config,
                        const std::vector<std::string>& printers) {
  util::json::Writer w;
  w.BeginObject().Key("printer").BeginObject();
  w.Key("printer").String(config.Printer());
  w.Key("available_printers");
  if (printers.empty()) {
    w.Null();
  } else {
    w.StringList(printers);
  }
  w.Key("port").String(config.Port());
  w.Key("online").String(config.Online());
  w.Key("ip").String(config.Host);
  w.Key("version").String(config.Version);
  w.Key("params");
  if (config.HeartBeatParams.empty()) {
    w.Null();
  } else {
    w.StringMap(config.HeartBeatParams);
  }
  w.EndObject().EndObject();
  return std::move(w).Text();
}

const std::vector<std::pair<std::string, std::string>>& RequestHeaders() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"User-Agent", "Wexlow-PrintServer/1.1"},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
  };
  return headers;
}

std::string Send(const configuration::Config& config, const Env& env) {
  logging::Println("start of heart beat");
  HttpRequest request;
  request.url = config.HeartBeatURL;
  request.headers = RequestHeaders();
  request.body = RequestJSON(config, env.getPrinters());

  auto reply = env.http->Post(request);
  if (!reply) {
    if (reply.error().kind == HttpError::Kind::BadURL) {
      logging::Println(reply.error().message);
      env.exitProcess(1);
      // Reached only when env.exitProcess returns, as a test's may; the empty body then prints
      // nothing.
      return {};
    }
    logging::Printf("Error sending heart beat json: {}", reply.error().message);
    return {};
  }
  // The reply carries the labels to print.
  logging::PrintLabel({.kind = "reply", .head = reply->body, .size = reply->body.size()},
                      config.LogLabels, "heartbeat result body: ");
  logging::Println("end of heart beat");
  // The move comes after the log call, which still reads the body.
  return std::move(reply->body);
}

void Start(int32_t interval, const configuration::Config& config, const Env& env) {
  if (interval == 0) {
    logging::Println("Interval was set to 0, skipping heart beat");
    return;
  }
  if (interval < 0) {
    logging::Printf("Interval was set to {} (negative), skipping heart beat", interval);
    return;
  }
  for (;;) {
    // The try sits inside the loop, so an exception costs one round only. The pause stands outside
    // it and follows a failed round too, which keeps failures from repeating without rest.
    try {
      logging::Println("Sending heartbeat");
      // config is a reference read anew in each round, while interval is a copy that stays fixed
      // for the whole loop.
      std::string body = Send(config, env);
      processHeartbeatResp(body, config, env.backend);
    } catch (const std::exception& e) {
      logging::Printf("heartbeat: {}", e.what());
    } catch (...) {
      logging::Println("heartbeat: unknown exception");
    }
    env.pause(std::chrono::seconds(interval));
  }
}

void processHeartbeatResp(std::string_view body, const configuration::Config& config,
                          const printroad::Backend* backend) {
  // Send gives an empty body when no reply came; returning here keeps that from being logged a
  // second time as a decoding failure.
  if (body.empty()) return;
  std::vector<std::string> labels;
  util::json::Fields fields("heartbeatResp");
  fields.TextList("labels", labels);
  // The reader fills labels as it goes, so a fault does not return here: the loop below still
  // prints what was read.
  if (auto read = util::json::ReadText(body, fields); !read) {
    logging::Println("Unable to unmarshal heartbeat body from remote:  " + read.error());
  }
  for (const std::string& label : labels) {
    // Labels are handled independently: of three with a bad second one, the first and third still
    // go to the printer.
    auto data = util::DecodeBase64(label);
    if (!data) {
      logging::Println("Found labels in heartbeat, but unable to base64 decode:  " + data.error());
      continue;
    }
    // Every failure is logged on the road; nobody waits for the outcome of a heartbeat label.
    (void)printroad::PrintLabel(printroad::Printer(config.Printer(), backend),
                                printroad::kHeartbeatReplies, *data, {},
                                printroad::Asker{.source = "heartbeat",
                                                 .detail = {},
                                                 .origin = {},
                                                 .idempotencyKey = {},
                                                 .reprintOf = 0,
                                                 .expiresAt = 0});
  }
}

}  // namespace heartbeat
