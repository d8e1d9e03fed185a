// The print outcome that callers may ask for: one record per label, as JSON, and the replies
// that repeat an earlier outcome for a request sent again with the same idempotency key.
#pragma once

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.h"
#include "journal/journal.h"
#include "printroad/dispatch.h"
#include "printroad/preview.h"
#include "util/json_write.h"
#include "webserver/idempotency.h"

namespace webserver {

// What became of one label of a request.
struct LabelRecord {
  std::string field;    // the form field it came from ("file", "label[]", "label", "packlist")
  std::string road;     // "raw", "image" or "document"; empty when it was not printable at all
  std::string printer;  // the printer it was meant for
  printroad::JobOutcome job;
  int64_t journalId = 0;                           // its record in the job journal; 0: none
  journal::State state = journal::State::kFailed;  // as recorded when it was sent
};

// The media type a caller names in Accept to get the outcome as JSON.
inline constexpr std::string_view kOutcomeMediaType = "application/vnd.printserver.outcome+json";

// True when the request's Accept header names kOutcomeMediaType (letter case and parameters
// aside, with a quality above 0). Nothing else counts, not "application/json" nor any
// wildcard: jQuery's dataType "json" sends "application/json, text/javascript, */*; q=0.01",
// and the callers that send it read the plain replies. Only callers that ask by this name get
// the JSON outcome.
bool WantsJSON(const Poco::Net::HTTPRequest& request);

// True when the request's Accept header names application/json or any "+json" type (with a
// quality above 0): a program or script that reads JSON, not a person's browser.
bool AsksForJSON(const Poco::Net::HTTPRequest& request);

// 200 when every label reached the spooler, else 502.
int OutcomeStatus(const std::vector<LabelRecord>& records);

// The value of the query parameter `field` of `request`'s target; empty when there is none or
// the query cannot be decoded.
std::string QueryValue(const Poco::Net::HTTPServerRequest& request, std::string_view field);

// The print options of POST / and /packlist.
struct PrintOptions {
  int waitSeconds = 0;    // the reply waits up to this long for every label's job to end
  int64_t expiresAt = 0;  // ms since 1970 by which a job must have printed, else canceled; 0: never
};
inline constexpr int kMaxWaitSeconds = 60;
inline constexpr int64_t kMaxExpiresInSeconds = int64_t{30} * 24 * 3600;

// Reads the values of "wait" (0 to kMaxWaitSeconds) and "expires_in" (1 to
// kMaxExpiresInSeconds), empty when not given; the error is the reason for a 400 reply.
[[nodiscard]] std::expected<PrintOptions, std::string> ReadPrintOptions(std::string_view wait,
                                                                        std::string_view expiresIn);

// Waits up to `waitSeconds` until every recorded label's job is in a final state, then sets
// each record's state (and error, where it failed later) as its journal record stands.
void AwaitRecords(const printroad::Backend& backend, std::vector<LabelRecord>& records,
                  int waitSeconds);

// Appends `"labels":[...]` (one object per record, in order) to an open object of `w`.
void WriteLabels(util::json::Writer& w, const std::vector<LabelRecord>& records);

// The most of a raw label's text a preview carries (a larger one is cut, "truncated": true).
inline constexpr size_t kMaxPreviewText = size_t{1} << 20;

// Appends one preview record to an open array of `w`: {"field", "road", "ok", "error",
// "images": [{"png" (base64), "width", "height", "dpi"}], "text", "language", "truncated"}.
// `known`: false for a value that was no label at all (its road is null).
void WritePreview(util::json::Writer& w, std::string_view field,
                  const printroad::LabelPreview& preview, bool known = true);

// The idempotency key of a request: the Idempotency-Key header, else `formValue` (the form
// field idempotency_key). Empty: none given. An invalid key (ValidIdempotencyKey) answers 400
// and gives nullopt: the request must stop.
std::optional<std::string> IdempotencyKey(const Poco::Net::HTTPServerRequest& request,
                                          std::string_view formValue, http::Reply& reply);

// Whose idempotency keys a request uses: its Origin header's value; for a browser request
// without one (a GET from another site's page) that the browser marks as sent by another site,
// "Sec-Fetch-Site: cross-site" (or same-site); "" for clients that say nothing (scripts,
// shipping programs).
std::string RequestOrigin(const Poco::Net::HTTPRequest& request);

// True for a RequestOrigin that names no site: "null" (a sandboxed frame, a data: or file:
// page, a redirect across sites), or the stand-in of a browser request marked as sent by
// another site without an Origin. Every such page shares it, so it is nobody's: its
// idempotency keys are not remembered (they replay for no one) and it reads no records.
bool NobodysOrigin(std::string_view origin);

// The reply to a request whose key an earlier request is still printing: 409 with the reason
// in plain text, logged. Nothing of the request is printed.
void ReplyStillPrinting(http::Reply& reply, std::string_view key);

// Writes the earlier outcome of a repeated request as its JSON reply: the remembered status
// and body with "repeated": true and "first_at" (UTC, ISO 8601) in front of its members.
void ReplyRepeated(http::Reply& reply, const RememberedOutcome& earlier);

// The JSON reply of a request that printed: `body` (an object as remembered under its key)
// with "repeated": false in front of its members.
std::string FreshReply(std::string_view body);

// "Not printed again: this idempotency key was used at <UTC time>."
std::string RepeatedMessage(const RememberedOutcome& earlier);

// The header that marks a repeated request's reply, whatever its form.
inline constexpr std::string_view kRepeatedHeader = "Idempotent-Replayed";

}  // namespace webserver
