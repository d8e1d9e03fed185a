// The job journal's routes: GET /jobs (a filtered page of records, newest first) and
// GET /jobs/{id} (one record with its history). Another site reads only the jobs it created.
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "journal/journal.h"
#include "util/json_write.h"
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

}  // namespace

void jobsGet(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  if (!RequireLogin(server, request, reply)) return;
  // A page of another site sees only the jobs it created, and may read them (CORS for that
  // origin alone); the server's own pages, and programs that name no site, see every job.
  const bool sameSite =
      CheckSameSite(request, request.secure(), SiteNames{server.config.Host, server.machineName})
          .has_value();
  std::optional<std::string> site;
  if (!sameSite) {
    site = RequestOrigin(request);
    if (request.has("Origin")) {
      reply.SetHeader("Access-Control-Allow-Origin", *site);
      reply.SetHeader("Vary", "Origin");
    }
  }
  if (request.getMethod() != "GET" && request.getMethod() != "HEAD") {
    reply.SetHeader("Allow", "GET, HEAD");
    replyError(reply, 405, "use GET");
    return;
  }
  journal::Journal* journal = server.Backend().journal;
  if (journal == nullptr) {
    replyError(reply, 503, "the job journal is not kept");
    return;
  }
  const std::string path = request.getURI().substr(0, request.getURI().find('?'));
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
