// The one road from a label's bytes to a printer: which kind of data it is, as its source
// allows, and how each kind is printed. Every label of every source takes it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pictures/dither.h"
#include "printroad/dispatch.h"
#include "zpl/image_label.h"

namespace printroad {

enum class Road : uint8_t {
  Raw,       // printer-language data, sent unchanged
  Image,     // a picture, made into a ZPL graphic label
  Document,  // PDF or PostScript, printed through Ghostscript
};

// "raw", "image" or "document".
std::string_view RoadName(Road road);

// What a source may send besides raw printer data, and what of it the log keeps.
struct Policy {
  bool documents = false;  // PDF and PostScript go through Ghostscript
  bool pictures = false;   // pictures (any data sniffed as neither text nor unknown binary)
                           // become a ZPL graphic label
  bool logRaw = false;     // raw data is logged before it is sent
  // Labels go to the log with their text (see logging::PrintLabel); false (the shop's
  // log_labels turned off): as their kind and size only.
  bool labelText = true;
};

// Form posts to the label endpoint: documents, pictures, else raw; every label logged.
inline constexpr Policy kFormPosts{.documents = true, .pictures = true, .logRaw = true};
// Labels in heartbeat replies: documents, else raw.
inline constexpr Policy kHeartbeatReplies{.documents = true};
// Queue messages and packing slips (ZPL the server made and logged itself): raw only.
inline constexpr Policy kRawOnly{};

// The road of a label by its first bytes (no more than 512 are looked at): a document or a
// picture only where `policy` allows one, else raw.
Road Classify(const Policy& policy, std::string_view head);

// How a picture meets its label.
struct PictureLayout {
  double width = 0;   // label width in inches; 0 (or a height of 0): 4 x 6
  double height = 0;  // label height in inches
  int32_t dpi = 0;    // dots per inch; 0 or less: 203
  pictures::Dither dither = pictures::Dither::None;
  // Scaled to the label keeping its proportions, in whole dots, instead of the usual fitting.
  // Documents' pages are then scaled to the label too (where Ghostscript renders them).
  bool contain = false;
  std::optional<zpl::Position> start;  // the picture's top-left corner; none: centred
};

// The ZPL label a picture becomes, and the size of its label in dots.
struct PictureLabel {
  std::string zpl;
  int width = 0;
  int height = 0;
};

// How a picture's error begins when it decoded but could not be scaled to its label.
inline constexpr std::string_view kFitFailed = "Unable to fit the picture to the label: ";

// Makes the picture in `data` into its label as `picture` asks; the error says why it cannot
// ("Unable to decode uploaded image: ..." or kFitFailed and why).
[[nodiscard]] std::expected<PictureLabel, std::string> MakePictureLabel(
    std::string_view data, const PictureLayout& picture);

// Who asked for a label, as the job journal records it.
struct Asker {
  std::string_view source;  // "post", "packlist", "queue", "heartbeat", "page", "reprint"
  std::string_view detail;  // the route, the queue, ...
  std::string_view origin;  // the requesting site, where there is one
  std::string_view idempotencyKey;
  int64_t reprintOf = 0;  // the journal record a reprint repeats
  int64_t expiresAt = 0;  // ms since 1970 by which it must have printed, else canceled; 0: never
};

// What became of one label.
struct LabelResult {
  Road road = Road::Raw;
  // False when nothing went to the spooler or Ghostscript: a picture that could not be made
  // into a label (`job.error` says why).
  bool submitted = false;
  JobOutcome job;
  // Its record in the backend's journal (0: none) and the state recorded when it was sent
  // (sent, or failed).
  int64_t journalId = 0;
  journal::State state = journal::State::kQueued;
};

// Prints `data` on `printer` by the road `policy` gives it. Logs as each road does: documents
// "Detected PDF, sending to printer without raw option", pictures "Detected graphic image,
// converting to 4x6" and the label's ZPL, raw data itself when the policy says so (label text
// as logging::PrintLabel writes it, or only its size when the policy keeps it out of the log).
// Recorded in the printer's journal (if its backend has one) with the bytes that went to the
// printer: a picture's ZPL, a document or the raw data; a picture that could not be made into a
// label is recorded as failed.
[[nodiscard]] LabelResult PrintLabel(const Printer& printer, const Policy& policy,
                                     std::string_view data, const PictureLayout& picture,
                                     const Asker& asker);

// A raw label of `size` bytes read piece by piece (a large upload kept in a file), recorded
// without its bytes.
[[nodiscard]] LabelResult PrintRawPieces(const Printer& printer, const Printer::Pieces& pieces,
                                         uint64_t size, const Asker& asker);

}  // namespace printroad
