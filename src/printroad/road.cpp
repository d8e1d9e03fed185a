// The print road: classification by a source's policy, then the raw, picture or document way.
#include "printroad/road.h"

#include <string>

#include "logging/logger.h"
#include "printroad/follow.h"
#include "util/sniff.h"

namespace printroad {
namespace {

journal::NewJob newJob(const Printer& printer, Road road, std::string_view content, uint64_t size,
                       const Asker& asker) {
  journal::NewJob job;
  job.source = asker.source;
  job.detail = asker.detail;
  job.reprintOf = asker.reprintOf;
  job.origin = asker.origin;
  job.printer = printer.Name();
  job.road = RoadName(road);
  job.idempotencyKey = asker.idempotencyKey;
  job.content = content;
  job.size = size;
  job.expiresAt = asker.expiresAt;
  return job;
}

// Anything that sniffs as neither plain text nor unknown binary data counts as a picture;
// one that does not decode fails as such rather than printing as raw bytes.
bool isPicture(std::string_view head) {
  const std::string type = util::DetectContentType(head);
  return type.find("text/plain") == std::string::npos &&
         type.find("application/octet-stream") == std::string::npos;
}

// The label a document's pages are scaled to: the layout's size in inches, 4 x 6 when either
// is 0, as for pictures.
ghostscript::PageFit documentFit(const PictureLayout& picture) {
  if (picture.width == 0 || picture.height == 0) return {4, 6};
  return {picture.width, picture.height};
}

// Records a label about to go to `printer` (when its backend keeps a journal), sends it with
// `send` and records how that went.
template <typename Send>
LabelResult sendRecorded(const Printer& printer, Road road, std::string_view content, uint64_t size,
                         const Asker& asker, Send send) {
  LabelResult result{.road = road, .submitted = true, .job = {}};
  journal::Journal* journal = printer.PrintsThrough().journal;
  if (journal != nullptr)
    result.journalId = journal->Add(newJob(printer, road, content, size, asker));
  result.job = send();
  result.state = result.job.ok ? journal::State::kSent : journal::State::kFailed;
  if (result.journalId != 0) {
    if (result.job.ok) {
      journal->Update(result.journalId, journal::State::kSent, "taken by the spooler",
                      result.job.job_id != 0 ? std::to_string(result.job.job_id) : "");
      if (Follower* follower = printer.PrintsThrough().follower) follower->Sent();
    } else {
      journal->Update(result.journalId, journal::State::kFailed, "not printed", "",
                      result.job.error);
    }
  }
  return result;
}

// A label that never reached the spooler, recorded as failed.
LabelResult notSent(const Printer& printer, Road road, const Asker& asker, std::string error) {
  LabelResult result{.road = road, .submitted = false, .job = {.error = std::move(error)}};
  result.state = journal::State::kFailed;
  if (journal::Journal* journal = printer.PrintsThrough().journal) {
    result.journalId = journal->Add(newJob(printer, road, {}, 0, asker));
    if (result.journalId != 0) {
      journal->Update(result.journalId, journal::State::kFailed, "not printed", "",
                      result.job.error);
    }
  }
  return result;
}

LabelResult printPicture(const Printer& printer, const Policy& policy, std::string_view data,
                         const PictureLayout& picture, const Asker& asker) {
  logging::Println("Detected graphic image, converting to 4x6");
  auto label = MakePictureLabel(data, picture);
  if (!label) {
    if (label.error().starts_with(kFitFailed)) logging::Println(label.error());
    return notSent(printer, Road::Image, asker, label.error());
  }
  logging::PrintLabel({.kind = "picture label", .head = label->zpl, .size = label->zpl.size()},
                      policy.labelText);
  return sendRecorded(printer, Road::Image, label->zpl, label->zpl.size(), asker,
                      [&] { return printer.PrintRaw(label->zpl); });
}

}  // namespace

std::expected<PictureLabel, std::string> MakePictureLabel(std::string_view data,
                                                          const PictureLayout& picture) {
  zpl::ImageLabel label =
      zpl::NewImageLabel(data, picture.width, picture.height, picture.dpi, picture.dither);
  if (!label.HasImage()) {
    return std::unexpected("Unable to decode uploaded image: " + label.DecodeError);
  }
  if (picture.contain) {
    // Nothing prints, as for a picture that does not decode.
    if (auto contained = label.ContainImage(); !contained) {
      return std::unexpected(std::string(kFitFailed) + contained.error());
    }
  } else {
    label.FitImage();
  }
  if (picture.start) {
    label.StartingPosition = *picture.start;
  } else {
    label.CenterImage();
  }
  return PictureLabel{label.ZPL(), label.Width, label.Height};
}

std::string_view RoadName(Road road) {
  switch (road) {
    case Road::Image:
      return "image";
    case Road::Document:
      return "document";
    case Road::Raw:
      break;
  }
  return "raw";
}

Road Classify(const Policy& policy, std::string_view head) {
  if (policy.documents && util::IsPDFFile(head)) return Road::Document;
  if (policy.pictures && isPicture(head)) return Road::Image;
  return Road::Raw;
}

LabelResult PrintLabel(const Printer& printer, const Policy& policy, std::string_view data,
                       const PictureLayout& picture, const Asker& asker) {
  switch (Classify(policy, data)) {
    case Road::Document:
      logging::Println("Detected PDF, sending to printer without raw option");
      return sendRecorded(printer, Road::Document, data, data.size(), asker, [&] {
        return printer.Print(data, picture.contain ? documentFit(picture) : ghostscript::PageFit{});
      });
    case Road::Image:
      return printPicture(printer, policy, data, picture, asker);
    case Road::Raw:
      break;
  }
  if (policy.logRaw) {
    logging::PrintLabel({.kind = "raw label", .head = data, .size = data.size()}, policy.labelText);
  }
  return sendRecorded(printer, Road::Raw, data, data.size(), asker,
                      [&] { return printer.PrintRaw(data); });
}

LabelResult PrintRawPieces(const Printer& printer, const Printer::Pieces& pieces, uint64_t size,
                           const Asker& asker) {
  return sendRecorded(printer, Road::Raw, {}, size, asker,
                      [&] { return printer.PrintRawPieces(pieces); });
}

}  // namespace printroad
