// The job journal's routes: GET /jobs (a filtered page of records, newest first),
// GET /jobs/{id} (one record with its history), POST /jobs/{id}/reprint and
// POST /jobs/{id}/cancel. Another site reads only the jobs it created and changes none; a
// page without an origin reads none.
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "journal/journal.h"
#include "logging/logger.h"
#include "printroad/road.h"
#include "util/json_write.h"
#include "util/quote.h"
#include "webserver/gate.h"
#include "webserver/handlers.h"
#include "webserver/outcome.h"

namespace webserver {
namespace {

void replyError(http::Reply& reply, int status, std::string_view reason) {
  util::json::Writer w;
  w.BeginObject().Key("error").String(reason).EndObject();
  reply.SetHeader("Content-Type", "application/json");
  reply.WriteHeader(status);
  reply.Write(w.Text());
}

// A whole non-negative decimal number, or nullopt.
std::optional<int64_t> number(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

void writeJob(util::json::Writer& w, const journal::Job& job, bool history) {
  w.BeginObject()
      .Key("id")
      .Int(job.id)
      .Key("created")
      .Int(job.created)
      .Key("updated")
      .Int(job.updated)
      .Key("source")
      .String(job.source)
      .Key("detail")
      .String(job.detail);
  w.Key("reprint_of");
  if (job.reprintOf != 0) {
    w.Int(job.reprintOf);
  } else {
    w.Null();
  }
  w.Key("origin").String(job.origin).Key("printer").String(job.printer);
  w.Key("road").String(job.road).Key("size").Int(static_cast<int64_t>(job.size));
  w.Key("idempotency_key").String(job.idempotencyKey).Key("spooler_job").String(job.spoolerJob);
  w.Key("state").String(journal::StateName(job.state)).Key("error").String(job.error);
  w.Key("expires");
  if (job.expiresAt != 0) {
    w.Int(job.expiresAt);
  } else {
    w.Null();
  }
  w.Key("content_kept").Bool(job.hasContent);
  if (!job.contentNote.empty()) w.Key("content_note").String(job.contentNote);
  if (history) {
    w.Key("history").BeginArray();
    for (const journal::Event& e : job.history) {
      w.BeginObject().Key("at").Int(e.at).Key("state").String(journal::StateName(e.state));
      w.Key("note").String(e.note).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Reads the query into `filter`; the error names the parameter that is wrong.
std::optional<std::string> readFilter(const Poco::Net::HTTPServerRequest& request,
                                      journal::Filter& filter) {
  Poco::URI::QueryParameters query;
  try {
    query = Poco::URI(request.getURI()).getQueryParameters();
  } catch (const Poco::Exception&) {
    return "the query cannot be read";
  }
  for (const auto& [name, value] : query) {
    if (name == "state") {
      filter.state = journal::StateNamed(value);
      if (!filter.state) {
        return "unknown state; use queued, sent, completed, failed, canceled or expired";
      }
    } else if (name == "printer") {
      filter.printer = value;
    } else if (name == "source") {
      filter.source = value;
    } else if (name == "since" || name == "until" || name == "before" || name == "limit") {
      const auto n = number(value);
      if (!n) return name + " must be a whole number";
      if (name == "since") filter.since = *n * 1000;
      if (name == "until") filter.until = *n * 1000;
      if (name == "before") filter.before = *n;
      if (name == "limit") {
        if (*n < 1 || *n > 500) return std::string("limit must be 1 to 500");
        filter.limit = static_cast<int>(*n);
      }
    }
  }
  return std::nullopt;
}

// 410 for a record whose bytes are gone: dropped by the retention limits, or never kept.
void replyGone(http::Reply& reply, const journal::Job& job) {
  replyError(reply, 410,
             job.contentNote.empty() ? std::string("the label's bytes are no longer kept")
                                     : "the label's bytes were " + job.contentNote);
}

}  // namespace

// POST /jobs/{id}/reprint: the kept bytes again, as a new record; /cancel: a job the spooler
// still holds.
void jobAction(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply,
               int64_t id, std::string_view action) {
  if (!RequireSameSite(server, request, reply)) return;
  journal::Journal* journal = server.Backend().journal;
  std::optional<journal::Job> job = journal != nullptr ? journal->Get(id) : std::nullopt;
  if (!job) {
    replyError(reply, 404, "no such job");
    return;
  }
  if (action == "cancel") {
    if (journal::Final(job->state)) {
      replyError(reply, 409, "the job has ended: " + std::string(journal::StateName(job->state)));
      return;
    }
    uint32_t spoolerId = 0;
    const std::string& text = job->spoolerJob;
    std::from_chars(text.data(), text.data() + text.size(), spoolerId);
    if (spoolerId == 0) {
      replyError(reply, 409, "the spooler gave this job no id to cancel it by");
      return;
    }
    if (auto canceled = server.Backend().Spooler().CancelJob({job->printer, spoolerId});
        !canceled) {
      logging::Printf("Unable to cancel job {} on {}: {}", spoolerId, util::Quote(job->printer),
                      canceled.error().message);
      replyError(reply, 502, canceled.error().message);
      return;
    }
    journal->Update(id, journal::State::kCanceled, "canceled on request");
    job = journal->Get(id);
  } else {
    const std::optional<std::string> content = journal->Content(id);
    if (!content || job->road.empty()) {
      replyGone(reply, *job);
      return;
    }
    const auto options = ReadPrintOptions(QueryValue(request, "wait"), {});
    if (!options) {
      replyError(reply, 400, options.error());
      return;
    }
    // The bytes that went to the printer: ZPL (a picture's too) goes raw, a document again
    // through Ghostscript.
    const printroad::Policy policy{
        .documents = job->road == "document", .pictures = false, .logRaw = false};
    const std::string origin = RequestOrigin(request);
    const std::string detail = "/jobs/" + std::to_string(id) + "/reprint";
    printroad::LabelResult printed = printroad::PrintLabel(
        printroad::Printer(job->printer, &server.Backend()), policy, *content, {},
        printroad::Asker{.source = "reprint",
                         .detail = detail,
                         .origin = origin,
                         .idempotencyKey = {},
                         .reprintOf = id,
                         .expiresAt = 0});
    std::vector<LabelRecord> records{
        LabelRecord{"reprint", std::string(printroad::RoadName(printed.road)), job->printer,
                    std::move(printed.job), printed.journalId, printed.state}};
    AwaitRecords(server.Backend(), records, options->waitSeconds);
    util::json::Writer w;
    w.BeginObject();
    WriteLabels(w, records);
    w.EndObject();
    reply.SetHeader("Content-Type", "application/json");
    reply.WriteHeader(OutcomeStatus(records));
    reply.Write(w.Text());
    return;
  }
  util::json::Writer w;
  writeJob(w, *job, true);
  reply.SetHeader("Content-Type", "application/json");
  reply.WriteHeader(200);
  reply.Write(w.Text());
}

void jobsGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  const std::string path = request.getURI().substr(0, request.getURI().find('?'));
  const bool post = request.getMethod() == "POST";
  // A page of another site sees only the jobs it created, and may read them (CORS for that
  // origin alone; a refusal of its login or token carries none); the server's own pages, and
  // programs that name no site, see every job. Reprint and cancel are the same-site gate's: no
  // CORS for them.
  std::optional<std::string> site;
  if (!post && !CheckSameSite(request, request.secure(),
                              SiteNames{server.config.Host, server.machineName})) {
    site = RequestOrigin(request);
    if (NobodysOrigin(*site)) {
      // Every sandboxed frame and data: page sends "null": what one created is not another's.
      replyError(reply, 403, "a page without an origin reads no job records");
      return;
    }
    if (request.has("Origin")) {
      reply.SetHeader("Access-Control-Allow-Origin", *site);
      reply.SetHeader("Vary", "Origin");
    }
  }
  if (IsPreflight(request)) {
    // Asked before a read that sends the api_token.
    reply.SetHeader("Access-Control-Allow-Methods", "GET");
    reply.SetHeader("Access-Control-Allow-Headers", "Authorization, Accept");
    reply.WriteHeader(204);
    return;
  }
  if (!RequireLogin(server, request, reply, Programs::kByToken)) return;
  if (post) {
    // /jobs/{id}/reprint or /jobs/{id}/cancel
    const std::string_view rest = std::string_view(path).substr(std::min<size_t>(path.size(), 6));
    const size_t slash = rest.find('/');
    const auto id = number(rest.substr(0, slash));
    const std::string_view action =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (path.starts_with("/jobs/") && id && (action == "reprint" || action == "cancel")) {
      jobAction(server, request, reply, *id, action);
      return;
    }
  }
  if (request.getMethod() != "GET" && request.getMethod() != "HEAD") {
    reply.SetHeader("Allow", "GET, HEAD");
    replyError(reply, 405, "use GET, or POST to /jobs/{id}/reprint or /jobs/{id}/cancel");
    return;
  }
  journal::Journal* journal = server.Backend().journal;
  if (journal == nullptr) {
    replyError(reply, 503, "the job journal is not kept");
    return;
  }
  util::json::Writer w;
  if (path == "/jobs" || path == "/jobs/") {
    journal::Filter filter;
    if (auto wrong = readFilter(request, filter)) {
      replyError(reply, 400, *wrong);
      return;
    }
    filter.origin = site;
    const std::vector<journal::Job> jobs = journal->List(filter);
    w.BeginObject().Key("jobs").BeginArray();
    for (const journal::Job& job : jobs) writeJob(w, job, false);
    w.EndArray().Key("next");
    // The cursor of the next page: only a full page may have one.
    if (static_cast<int>(jobs.size()) == filter.limit) {
      w.Int(jobs.back().id);
    } else {
      w.Null();
    }
    w.EndObject();
  } else if (path.ends_with("/preview")) {
    const std::string_view rest = std::string_view(path).substr(std::string_view("/jobs/").size());
    const auto id = number(rest.substr(0, rest.size() - std::string_view("/preview").size()));
    std::optional<journal::Job> job;
    if (id) job = journal->Get(*id);
    // What a label showed is for the user and programs only: another site never sees bytes.
    if (!job || site) {
      replyError(reply, 404, "no such job");
      return;
    }
    const std::optional<std::string> content = journal->Content(*id);
    if (!content || job->road.empty()) {
      replyGone(reply, *job);
      return;
    }
    const printroad::Road road = job->road == "image"      ? printroad::Road::Image
                                 : job->road == "document" ? printroad::Road::Document
                                                           : printroad::Road::Raw;
    w.BeginObject().Key("labels").BeginArray();
    WritePreview(w, "journal", printroad::PreviewKept(server.Backend(), road, *content));
    w.EndArray().EndObject();
  } else {
    const auto id = number(std::string_view(path).substr(std::string_view("/jobs/").size()));
    std::optional<journal::Job> job;
    if (id) job = journal->Get(*id);
    // Another site's job is as unknown as a missing one.
    if (!job || (site && job->origin != *site)) {
      replyError(reply, 404, "no such job");
      return;
    }
    writeJob(w, *job, true);
  }
  reply.SetHeader("Content-Type", "application/json");
  reply.SetHeader("Cache-Control", "no-store");
  reply.WriteHeader(200);
  reply.Write(w.Text());
}

}  // namespace webserver
