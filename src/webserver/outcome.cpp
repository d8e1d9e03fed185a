// The print outcome as JSON, the Accept test and the replies to repeated requests.
#include "webserver/outcome.h"

#include <Poco/URI.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "logging/logger.h"
#include "printroad/follow.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "util/quote.h"

namespace webserver {
namespace {

// Reads what a print request asks for and writes what came of it. Query and header values become
// options, an idempotency key and an origin, while label records and previews become JSON. A print
// handler reads its options before printing, then passes its records to AwaitRecords, which
// updates them in place, and only then to WriteLabels. The replies to a repeated key splice a
// `repeated` member into a remembered body by editing its text, so they depend on that body being
// a JSON object.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The quality of one media range's parameters ("q=0.5"); 1 when not given.
double quality(std::string_view params) {
  // Takes the parameters one by one until a q is found: "level=1; q=0.5" skips level and gives
  // 0.5. A q that is not wholly a number, such as "0.5x", counts as 1.
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      std::string_view v = param.substr(2);
      double q = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      if (ec != std::errc() || end != v.data() + v.size()) return 1;
      return q;
    }
  }
  return 1;
}

// Takes seconds since the epoch, not the milliseconds used for expiresAt, and writes UTC: 0 gives
// 1970-01-01T00:00:00Z.
std::string isoTime(int64_t seconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

}  // namespace

namespace {

// True when one of the request's Accept media ranges (several Accept lines count as one list)
// passes `wanted` and has a quality above 0.
template <typename Wanted>
bool acceptsType(const Poco::Net::HTTPRequest& request, Wanted wanted) {
  // Poco keeps headers of the same name next to each other, so the walk starts at the first Accept
  // and stops at the first other name. Without an Accept header the result is false.
  for (auto it = request.find("Accept");
       it != request.end() && equalsIgnoringCase(it->first, "Accept"); ++it) {
    std::string_view list = it->second;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view range = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      size_t semi = range.find(';');
      std::string_view type = trim(range.substr(0, semi));
      std::string_view params =
          semi == std::string_view::npos ? std::string_view() : range.substr(semi + 1);
      // A range with q=0 is passed over and the search goes on, so "application/json;q=0" alone
      // does not ask for JSON.
      if (wanted(type) && quality(params) > 0) return true;
    }
  }
  return false;
}

}  // namespace

bool WantsJSON(const Poco::Net::HTTPRequest& request) {
  return acceptsType(
      request, [](std::string_view type) { return equalsIgnoringCase(type, kOutcomeMediaType); });
}

bool AsksForJSON(const Poco::Net::HTTPRequest& request) {
  return acceptsType(request, [](std::string_view type) {
    constexpr std::string_view kSuffix = "+json";
    return equalsIgnoringCase(type, "application/json") ||
           (type.size() > kSuffix.size() &&
            equalsIgnoringCase(type.substr(type.size() - kSuffix.size()), kSuffix));
  });
}

// One failed label makes the whole reply 502; no records give 200. Only job.ok counts, which
// AwaitRecords leaves alone, so a state learned by waiting shows in the body and not in the
// status.
int OutcomeStatus(const std::vector<LabelRecord>& records) {
  for (const auto& r : records) {
    if (!r.job.ok) return 502;
  }
  return 200;
}

// The first parameter of that name wins. A missing, an empty and an undecodable value all come
// back as "", so callers cannot tell them apart.
std::string QueryValue(const Poco::Net::HTTPServerRequest& request, std::string_view field) {
  try {
    for (const auto& [name, value] : Poco::URI(request.getURI()).getQueryParameters()) {
      if (name == field) return value;
    }
  } catch (const Poco::Exception&) {
    // A query that cannot be decoded carries no values.
  }
  return "";
}

// An empty text means the option was not given and leaves its default. The error text is fit to
// send to the client, as the reprint route does with status 400.
std::expected<PrintOptions, std::string> ReadPrintOptions(std::string_view wait,
                                                          std::string_view expiresIn) {
  auto whole = [](std::string_view text) -> std::optional<int64_t> {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the text: "5s" stops early and a value beyond int64_t sets ec, so both
    // are refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  PrintOptions options;
  if (!wait.empty()) {
    const auto seconds = whole(wait);
    if (!seconds || *seconds < 0 || *seconds > kMaxWaitSeconds) {
      return std::unexpected("wait must be a whole number of seconds from 0 to " +
                             std::to_string(kMaxWaitSeconds));
    }
    options.waitSeconds = static_cast<int>(*seconds);
  }
  if (!expiresIn.empty()) {
    const auto seconds = whole(expiresIn);
    if (!seconds || *seconds < 1 || *seconds > kMaxExpiresInSeconds) {
      return std::unexpected("expires_in must be a whole number of seconds from 1 to " +
                             std::to_string(kMaxExpiresInSeconds));
    }
    // The relative time becomes a fixed moment in milliseconds since the epoch: expires_in=60
    // gives now + 60000.
    options.expiresAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        *seconds * 1000;
  }
  return options;
}

// Blocks the calling thread for up to waitSeconds. Returns at once when no wait is asked for,
// there is no follower or no record is in the journal.
void AwaitRecords(const printroad::Backend& backend, std::vector<LabelRecord>& records,
                  int waitSeconds) {
  if (waitSeconds <= 0 || backend.follower == nullptr) return;
  std::vector<int64_t> ids;
  for (const LabelRecord& r : records) {
    // A journalId of 0 means the label has no journal record to wait for.
    if (r.journalId != 0) ids.push_back(r.journalId);
  }
  if (ids.empty()) return;
  // The deadline is on the steady clock, so setting the system time does not stretch or cut the
  // wait.
  const auto jobs = backend.follower->WaitFor(
      ids, std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds));
  for (LabelRecord& r : records) {
    for (const journal::Job& job : jobs) {
      if (job.id != r.journalId) continue;
      r.state = job.state;
      // An error already reported by the print call is kept; the journal's fills in only an empty
      // one.
      if (r.job.error.empty() && !job.error.empty()) r.job.error = job.error;
    }
  }
}

// Writes a key and its array, so the caller must have an object open and must close it. An empty
// road and ids of 0 become null, so a client never takes 0 for a real id.
void WriteLabels(util::json::Writer& w, const std::vector<LabelRecord>& records) {
  w.Key("labels").BeginArray();
  for (const auto& r : records) {
    w.BeginObject().Key("field").String(r.field).Key("road");
    if (r.road.empty()) {
      w.Null();
    } else {
      w.String(r.road);
    }
    w.Key("printer").String(r.printer).Key("job_id");
    if (r.job.job_id != 0) {
      w.Int(r.job.job_id);
    } else {
      w.Null();
    }
    w.Key("ok").Bool(r.job.ok).Key("error").String(r.job.error).Key("journal_id");
    if (r.journalId != 0) {
      w.Int(r.journalId);
    } else {
      w.Null();
    }
    w.Key("state").String(journal::StateName(r.state)).EndObject();
  }
  w.EndArray();
}

// Nullopt means the 400 reply has already been written and the caller must stop. An empty string
// means that no key was given, so the request has no protection against repeats.
std::optional<std::string> IdempotencyKey(const Poco::Net::HTTPServerRequest& request,
                                          std::string_view formValue, http::Reply& reply) {
  std::string key;
  bool given = false;
  // The header wins over the form field by being present: an empty header is still validated and
  // does not fall back to the form value.
  if (request.has("Idempotency-Key")) {
    key = request.get("Idempotency-Key");
    given = true;
  } else if (!formValue.empty()) {
    key = formValue;
    given = true;
  }
  if (given && !ValidIdempotencyKey(key)) {
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("X-Content-Type-Options", "nosniff");
    reply.WriteHeader(400);
    reply.Write(
        fmt::format("Idempotency key must be 1 to {} visible ASCII characters (no blanks)\n",
                    kMaxIdempotencyKey));
    return std::nullopt;
  }
  return key;
}

// Gives the Origin header, a "Sec-Fetch-Site: ..." text in its place, or "" for a request that
// names no other site. NobodysOrigin looks for that same prefix, so change both together.
std::string RequestOrigin(const Poco::Net::HTTPRequest& request) {
  if (request.has("Origin")) return std::string(trim(request.get("Origin")));
  if (request.has("Sec-Fetch-Site")) {
    std::string site(trim(request.get("Sec-Fetch-Site")));
    for (char& c : site) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // No site to name, but not the scripts that send nothing either: their keys stay theirs.
    if (site == "cross-site" || site == "same-site") return "Sec-Fetch-Site: " + site;
  }
  return "";
}

// True for origins that many unrelated pages share: "null" in any case, and RequestOrigin's
// Sec-Fetch-Site texts. The empty origin gives false; jobsGet refuses job records where this is
// true.
bool NobodysOrigin(std::string_view origin) {
  if (origin.size() == 4) {
    std::string lower(origin);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "null";
  }
  return origin.starts_with("Sec-Fetch-Site: ");
}

void ReplyStillPrinting(http::Reply& reply, std::string_view key) {
  logging::Printf("Idempotency key {} is still being printed by an earlier request: not printed",
                  util::Quote(key));
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // The body repeats the client's key, so nosniff holds browsers to plain text.
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  reply.WriteHeader(409);
  reply.Write(fmt::format(
      "Idempotency key {} is still being printed by an earlier request; try again later\n", key));
}

void ReplyRepeated(http::Reply& reply, const RememberedOutcome& earlier) {
  util::json::Writer w;
  w.BeginObject()
      .Key("repeated")
      .Bool(true)
      .Key("first_at")
      .String(isoTime(earlier.at))
      .EndObject();
  std::string body = std::move(w).Text();
  // The remembered body is one of our own objects: its members follow ours.
  if (earlier.body.size() > 2 && earlier.body.front() == '{') {
    // Drops our closing brace and appends the earlier body without its opening one:
    // {"repeated":true,"first_at":"..."} and {"labels":[]} become
    // {"repeated":true,"first_at":"...","labels":[]}. The size test above leaves out "{}", which
    // would end in a stray comma.
    body.pop_back();
    body += ',';
    body.append(earlier.body, 1);
  }
  reply.SetHeader(std::string(kRepeatedHeader), "true");
  reply.SetHeader("Content-Type", "application/json");
  // The first request's status is sent again, so a repeat of a failed print also reads as failed.
  reply.WriteHeader(earlier.status);
  reply.Write(body);
}

// Gives a first reply the same `repeated` member that ReplyRepeated sends: {"labels":[]} becomes
// {"repeated":false,"labels":[]}. With "{}" or a body that is not an object, the result is
// {"repeated":false} alone.
std::string FreshReply(std::string_view body) {
  std::string reply = "{\"repeated\":false";
  if (body.size() > 2 && body.front() == '{') {
    reply += ',';
    reply.append(body.substr(1));
  } else {
    reply += '}';
  }
  return reply;
}

std::string RepeatedMessage(const RememberedOutcome& earlier) {
  return fmt::format("Not printed again: this idempotency key was used at {}.",
                     isoTime(earlier.at));
}

// Writes one element of an array the caller has opened. The same keys appear in every case, with
// null where a value does not apply; `known` false means the road was not determined, so
// preview.road is not reported.
void WritePreview(util::json::Writer& w, std::string_view field,
                  const printroad::LabelPreview& preview, bool known) {
  w.BeginObject().Key("field").String(field).Key("road");
  if (known) {
    w.String(printroad::RoadName(preview.road));
  } else {
    w.Null();
  }
  w.Key("ok").Bool(preview.ok).Key("error").String(preview.error);
  w.Key("images").BeginArray();
  for (const zpl::Dots& page : preview.pages) {
    w.BeginObject().Key("png").String(util::EncodeBase64(zpl::EncodePNG(page)));
    w.Key("width").Int(page.width).Key("height").Int(page.height).Key("dpi").Int(preview.dpi);
    w.EndObject();
  }
  w.EndArray();
  // Text and language are given only for a successful preview of raw data; for other roads the
  // images carry the result.
  const bool raw = known && preview.ok && preview.road == printroad::Road::Raw;
  w.Key("text");
  if (raw) {
    w.String(std::string_view(preview.text).substr(0, kMaxPreviewText));
  } else {
    w.Null();
  }
  w.Key("language");
  if (raw) {
    w.String(preview.language);
  } else {
    w.Null();
  }
  // Compares the full length, so text of exactly kMaxPreviewText bytes is complete and not marked
  // as truncated.
  w.Key("truncated").Bool(raw && preview.text.size() > kMaxPreviewText);
  w.EndObject();
}

}  // namespace webserver
