// The label print endpoint (POST "/"): every label of the form goes to the printer, raw, as a
// document through Ghostscript, or as a picture turned into a ZPL image label.
#include <Poco/Net/HTTPRequest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/form.h"
#include "logging/logger.h"
#include "pictures/dither.h"
#include "printroad/dispatch.h"
#include "printroad/preview.h"
#include "printroad/road.h"
#include "util/base64.h"
#include "util/quote.h"
#include "webserver/gate.h"
#include "webserver/handlers.h"
#include "webserver/outcome.h"

namespace webserver {
namespace {

// A raw label kept on disk goes to the log and the printer in pieces of this size.
constexpr std::size_t kPiece = 1 << 20;
// Bytes the content type is decided on (as util::DetectContentType reads).
constexpr std::size_t kSniffBytes = 512;

// A whole number of the form ("+5", "-12"); anything else, or a value outside the signed
// 32-bit range, counts as 0.
int32_t formInt(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// A decimal number of the form; anything else counts as 0. Infinities and NaN count as 0 too:
// they make no label size.
double formDouble(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

// Why `url` may not be where the browser goes after printing; "" when it may. The browser is
// sent to an http: or https: address or to a path of this server, never to a script (a
// javascript: or data: address would run in whatever page it lands), and no control character
// reaches the Location header, where it could split it. Leading spaces, which browsers strip
// before they read the scheme, do not hide one.
std::string redirectRefusal(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return "redirect_url may hold no control characters";
  }
  std::string_view rest = url.substr(std::min(url.find_first_not_of(' '), url.size()));
  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":" (RFC 3986); a path
  // never starts so before its first "/", "?" or "#".
  size_t end = 0;
  while (end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[end])) != 0 ||
                               rest[end] == '+' || rest[end] == '-' || rest[end] == '.')) {
    ++end;
  }
  const bool hasScheme = end > 0 && end < rest.size() && rest[end] == ':' &&
                         std::isalpha(static_cast<unsigned char>(rest[0])) != 0;
  if (!hasScheme) return "";
  std::string scheme(rest.substr(0, end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "http" || scheme == "https") return "";
  return "redirect_url must be an http: or https: address or a path";
}

// How pictures and document pages meet the label: the form field "fit".
enum class Fit {
  Default,  // no field: pictures fitted as always, pages at their own size
  Contain,  // "contain": scaled to the label, keeping their proportions
};

// The form's fit; the error is the reason for the 400 reply. Several values must agree.
std::expected<Fit, std::string> readFit(const http::Form& form) {
  const std::vector<std::string_view> values = form.Values("fit");
  if (values.empty()) return Fit::Default;
  for (std::string_view v : values) {
    if (v != values.front()) {
      logging::Printf("Refused conflicting fit values: {} and {}", util::Quote(values.front()),
                      util::Quote(v));
      return std::unexpected(std::string("Conflicting fit values; send fit once"));
    }
  }
  if (values.front() != "contain") {
    logging::Printf("Refused unknown fit: {}", util::Quote(values.front()));
    return std::unexpected(
        std::string("Unknown fit; use contain, or leave the field out for the usual fitting"));
  }
  return Fit::Contain;
}

// How a picture of this form meets its label.
printroad::PictureLayout pictureLayout(const http::Form& form, Fit fit) {
  printroad::PictureLayout picture{
      .width = formDouble(form.Value("label_width")),
      .height = formDouble(form.Value("label_height")),
      .dpi = formInt(form.Value("dpi")),
      // The options were checked before: an unknown method is refused, empty means none.
      .dither = pictures::ParseDither(form.Value("dither")).value_or(pictures::Dither::None),
      .contain = fit == Fit::Contain,
      .start = std::nullopt};
  const std::string x = form.Value("starting_point_x");
  const std::string y = form.Value("starting_point_y");
  if (!x.empty() && !y.empty()) picture.start = zpl::Position{formInt(x), formInt(y)};
  return picture;
}

// Refuses (400, plain text) a form whose picture options this server cannot follow; else its
// fit. Checked before anything prints.
std::optional<Fit> checkPictureOptions(const http::Form& form, http::Reply& reply) {
  auto refuse = [&reply](const std::string& why) {
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("X-Content-Type-Options", "nosniff");
    reply.WriteHeader(400);
    reply.Write(why + "\n");
  };
  if (std::string dither = form.Value("dither");
      !dither.empty() && !pictures::ParseDither(dither)) {
    logging::Printf("Refused unknown dither method: {}", util::Quote(dither));
    refuse("Unknown dither method; use none, floyd-steinberg or ordered");
    return std::nullopt;
  }
  auto fit = readFit(form);
  if (!fit) {
    refuse(fit.error());
    return std::nullopt;
  }
  return *fit;
}

class LabelPrinter {
 public:
  // `json`: the caller asked for the outcome as JSON, so a bad label is a record of its own
  // instead of the plain-text error reply.
  // `asker`: who asked, as the journal records each label.
  LabelPrinter(Server& server, http::Reply& reply, http::Form& form, bool json, Fit fit,
               printroad::Asker asker)
      : server_(server), reply_(reply), form_(form), json_(json), fit_(fit), asker_(asker) {}

  void printAllLabelsFromFormKey(const std::string& key) {
    if (key == "file") printLabel("file", "");
    for (std::string_view v : form_.Values(key)) printLabel(key, v);
  }

  // One record per label met so far, in print order (empty values are no labels).
  const std::vector<LabelRecord>& Records() const { return records_; }

 private:
  // The upload, moved out of the form on first use and kept for the text values named "file"
  // that print it again: held once, however often it prints.
  const std::string& readContentsOfFormFile(std::string_view name) {
    if (!file_) file_ = form_.TakeFileContents(name).value_or(std::string());
    return *file_;
  }

  // A raw upload too large for memory stays in its temporary file: it is logged and sent to
  // the printer piece by piece from there. False when the upload is not such a file (in memory,
  // absent, or a document or picture, which are read whole).
  bool printRawFileFromDisk(const std::string& printerName) {
    const auto path = form_.FileOnDisk("file");
    if (!path) return false;
    std::ifstream in(*path, std::ios::binary);
    std::string buffer(kPiece, '\0');
    auto read = [&]() -> std::optional<std::string_view> {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (in.bad() || (in.gcount() == 0 && !in.eof())) return std::nullopt;
      return std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()));
    };
    auto rewind = [&] {
      in.clear();
      in.seekg(0);
    };
    // The same decisions as for a label in memory, made on its first bytes.
    char head[kSniffBytes];
    in.read(head, sizeof head);
    const std::string_view start(head, static_cast<std::size_t>(in.gcount()));
    if (!in.good() && !in.eof()) return false;  // unreadable: reading it whole logs why
    if (start.empty() ||
        printroad::Classify(printroad::kFormPosts, start) != printroad::Road::Raw) {
      return false;
    }

    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(*path, ec);
    rewind();
    // The log takes no more than the first piece holds (kPiece is past its limit).
    static_assert(kPiece >= logging::kMaxMessageBytes);
    logging::PrintLabel(
        {.kind = "raw label", .head = read().value_or(std::string_view()), .size = ec ? 0 : size},
        server_.config.LogLabels);
    rewind();
    printroad::Printer printer(printerName, &server_.Backend());
    printroad::LabelResult printed = printroad::PrintRawPieces(
        printer,
        [&]() -> std::expected<std::string_view, std::string> {
          if (auto piece = read()) return *piece;
          return std::unexpected("read " + path->string() + " failed");
        },
        ec ? 0 : size, asker_);
    records_.push_back(LabelRecord{"file", "raw", printerName, std::move(printed.job),
                                   printed.journalId, printed.state});
    int64_t n = ++server_.labelsPrinted;
    logging::Printf("Number of labels printed increased to: {}", n);
    return true;
  }

  void printLabel(const std::string& key, std::string_view v) {
    std::string printerName = form_.Value("printer");
    if (printerName.empty()) printerName = server_.config.Printer();
    std::string decoded_text;
    std::string_view decodedLabel;
    if (key == "file" && !file_ && printRawFileFromDisk(printerName)) return;
    if (key == "file") {
      decodedLabel = readContentsOfFormFile("file");
    } else {
      auto decoded = util::DecodeBase64(v);
      if (!decoded) {
        logging::Println("Unable to decode label");
        records_.push_back(
            {key, "", printerName, printroad::JobOutcome{.error = "Label was not valid base64"}});
        if (json_) return;
        reply_.SetHeader("Content-Type", "text/plain; charset=utf-8");
        reply_.SetHeader("X-Content-Type-Options", "nosniff");
        reply_.WriteHeader(500);
        reply_.Write("Label was not valid base64\n");
        return;
      }
      decoded_text = std::move(*decoded);
      decodedLabel = decoded_text;
    }
    if (decodedLabel.empty()) return;

    printroad::Printer printer(printerName, &server_.Backend());
    printroad::Policy policy = printroad::kFormPosts;
    policy.labelText = server_.config.LogLabels;
    printroad::LabelResult printed =
        printroad::PrintLabel(printer, policy, decodedLabel, pictureLayout(form_, fit_), asker_);
    records_.push_back(LabelRecord{key, std::string(printroad::RoadName(printed.road)), printerName,
                                   std::move(printed.job), printed.journalId, printed.state});
    if (!printed.submitted) return;
    int64_t n = ++server_.labelsPrinted;
    logging::Printf("Number of labels printed increased to: {}", n);
  }

  Server& server_;
  http::Reply& reply_;
  http::Form& form_;
  const bool json_;
  const Fit fit_;
  const printroad::Asker asker_;
  std::optional<std::string> file_;
  std::vector<LabelRecord> records_;
};

// Refuses (400, plain text) a form whose redirect_url names no place a browser may be sent
// (redirectRefusal); checked before anything prints. True when the form may go on.
bool checkRedirect(const http::Form& form, http::Reply& reply) {
  const std::string redirect = form.Value("redirect_url");
  const std::string refusal = redirectRefusal(redirect);
  if (refusal.empty()) return true;
  logging::Printf("Refused redirect_url {}: {}", util::Quote(redirect), refusal);
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  reply.WriteHeader(400);
  reply.Write(refusal + "\n");
  return false;
}

// The redirect of a form that asked for one (checked by checkRedirect); false when none was
// asked for.
bool redirectIfAsked(Poco::Net::HTTPServerRequest& request, http::Reply& reply, http::Form& form) {
  std::string redirect = form.Value("redirect_url");
  if (redirect.empty()) return false;
  http::Redirect(request, reply, redirect, 302);
  return true;
}

}  // namespace

void printPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  SetCORSHeaders(reply);
  http::Form form = http::ReadForm(request);
  // Nothing of a request whose body did not arrive whole is printed, not even the query's
  // labels: a label cut short, or cut at a limit, would print as a wrong label.
  if (http::RefuseBody("/", form.Body(), request, reply)) return;
  const auto fit = checkPictureOptions(form, reply);
  if (!fit) return;
  if (!checkRedirect(form, reply)) return;
  const auto options = ReadPrintOptions(form.Value("wait"), form.Value("expires_in"));
  if (!options) {
    // Checked before anything prints, as the dither method is.
    logging::Printf("Refused print options: {}", options.error());
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("X-Content-Type-Options", "nosniff");
    reply.WriteHeader(400);
    reply.Write(options.error() + "\n");
    return;
  }
  const bool json = WantsJSON(request);
  auto key = IdempotencyKey(request, form.Value("idempotency_key"), reply);
  if (!key) return;
  IdempotencyStore::Ticket ticket;
  const std::string origin = LabelOwner(server, request);
  if (!key->empty() && NobodysOrigin(origin)) {
    logging::Printf("Idempotency key {} not kept: a page without an origin ({}) has no keys",
                    util::Quote(*key), util::Quote(origin));
  } else if (!key->empty() && server.idempotency) {
    // Waits here (briefly) while a request of the same origin with the same key is printing.
    ticket = server.idempotency->Begin(origin, "/ " + *key);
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
      reply.SetHeader(std::string(kRepeatedHeader), "true");
      if (redirectIfAsked(request, reply, form)) return;
      reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
      reply.Write(RepeatedMessage(*earlier) + "\n");
      return;
    }
  }

  // The server's own pages (a browser that names its origin or site, and passes the same-site
  // check) print test labels and uploads; anything else is a post of a program or a shop.
  const bool ownPage =
      (request.has("Origin") || request.has("Sec-Fetch-Site")) &&
      CheckSameSite(request, request.secure(), SiteNames{server.config.Host, server.machineName})
          .has_value();
  LabelPrinter labels(server, reply, form, json, *fit,
                      printroad::Asker{.source = ownPage ? "page" : "post",
                                       .detail = "/",
                                       .origin = origin,
                                       .idempotencyKey = *key,
                                       .reprintOf = 0,
                                       .expiresAt = options->expiresAt});
  labels.printAllLabelsFromFormKey("file");
  labels.printAllLabelsFromFormKey("label[]");
  labels.printAllLabelsFromFormKey("label");

  std::vector<LabelRecord> records = labels.Records();
  AwaitRecords(server.Backend(), records, options->waitSeconds);
  const int status = OutcomeStatus(records);
  util::json::Writer w;
  w.BeginObject();
  WriteLabels(w, records);
  w.EndObject();
  std::string outcome = std::move(w).Text();
  bool printed = false;
  for (const auto& r : records) printed = printed || r.job.ok;
  // A key is kept once something reached a printer; when nothing did, a retry may print.
  if (printed) {
    ticket.Finish(status, outcome);
  } else {
    ticket.Release();
  }

  if (json) {
    reply.SetHeader("Content-Type", "application/json");
    reply.WriteHeader(status);
    reply.Write(FreshReply(outcome));
    return;
  }
  redirectIfAsked(request, reply, form);
}

void previewPost(Server& server, Poco::Net::HTTPServerRequest& request, http::Reply& reply) {
  SetCORSHeaders(reply);
  // A shop page that sends the api_token asks first; the answer carries only the headers.
  if (IsPreflight(request)) {
    reply.WriteHeader(204);
    return;
  }
  if (!RequireLogin(server, request, reply, Programs::kByToken)) return;
  if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_POST) {
    reply.SetHeader("Allow", "POST, OPTIONS");
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("X-Content-Type-Options", "nosniff");
    reply.WriteHeader(405);
    reply.Write("Post the label as to /: label, label[] or file\n");
    return;
  }
  http::Form form = http::ReadForm(request);
  if (http::RefuseBody("/preview", form.Body(), request, reply)) return;
  const auto fit = checkPictureOptions(form, reply);
  if (!fit) return;
  const printroad::PictureLayout picture = pictureLayout(form, *fit);

  util::json::Writer w;
  w.BeginObject().Key("labels").BeginArray();
  bool allOk = true;
  auto add = [&](std::string_view field, std::string_view data) {
    if (data.empty()) return;
    const printroad::LabelPreview preview =
        printroad::PreviewLabel(server.Backend(), printroad::kFormPosts, data, picture);
    allOk = allOk && preview.ok;
    WritePreview(w, field, preview);
  };
  // A raw upload too large for memory: its beginning is what a person can look at.
  if (const auto path = form.FileOnDisk("file")) {
    std::ifstream in(*path, std::ios::binary);
    // One byte more than a preview shows, so a longer label is marked as cut.
    std::string head(kMaxPreviewText + 1, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (printroad::Classify(printroad::kFormPosts, head) == printroad::Road::Raw) {
      add("file", head);
    } else {
      const std::string contents = form.TakeFileContents("file").value_or(std::string());
      add("file", contents);
    }
  } else if (const auto contents = form.TakeFileContents("file")) {
    add("file", *contents);
  }
  for (const char* key : {"label[]", "label"}) {
    for (std::string_view value : form.Values(key)) {
      auto decoded = util::DecodeBase64(value);
      if (!decoded) {
        allOk = false;
        printroad::LabelPreview bad;
        bad.error = "Label was not valid base64";
        WritePreview(w, key, bad, /*known=*/false);
        continue;
      }
      add(key, *decoded);
    }
  }
  w.EndArray().EndObject();
  reply.SetHeader("Content-Type", "application/json");
  reply.SetHeader("Cache-Control", "no-store");
  reply.WriteHeader(allOk ? 200 : 422);
  reply.Write(std::move(w).Text());
}

}  // namespace webserver
