// The print road: classification by a source's policy, then the raw, picture or document way.
#include "printroad/road.h"

#include <string>

#include "logging/logger.h"
#include "util/sniff.h"

namespace printroad {
namespace {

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

LabelResult printPicture(const Printer& printer, std::string_view data,
                         const PictureLayout& picture) {
  LabelResult result{.road = Road::Image, .submitted = false, .job = {}};
  logging::Println("Detected graphic image, converting to 4x6");
  zpl::ImageLabel label =
      zpl::NewImageLabel(data, picture.width, picture.height, picture.dpi, picture.dither);
  if (!label.HasImage()) {
    result.job.error = "Unable to decode uploaded image: " + label.DecodeError;
    return result;
  }
  if (picture.contain) {
    if (auto contained = label.ContainImage(); !contained) {
      // Nothing prints, as for a picture that does not decode.
      logging::Printf("Unable to fit the picture to the label: {}", contained.error());
      result.job.error = "Unable to fit the picture to the label: " + contained.error();
      return result;
    }
  } else {
    label.FitImage();
  }
  if (picture.start) {
    label.StartingPosition = *picture.start;
  } else {
    label.CenterImage();
  }
  const std::string zpl = label.ZPL();
  logging::Println(zpl);
  result.submitted = true;
  result.job = printer.PrintRaw(zpl);
  return result;
}

}  // namespace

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
                       const PictureLayout& picture) {
  switch (Classify(policy, data)) {
    case Road::Document:
      logging::Println("Detected PDF, sending to printer without raw option");
      return {.road = Road::Document,
              .submitted = true,
              .job = printer.Print(
                  data, picture.contain ? documentFit(picture) : ghostscript::PageFit{})};
    case Road::Image:
      return printPicture(printer, data, picture);
    case Road::Raw:
      break;
  }
  if (policy.logRaw) logging::Println(data);
  return {.road = Road::Raw, .submitted = true, .job = printer.PrintRaw(data)};
}

}  // namespace printroad
