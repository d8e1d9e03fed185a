// Previews along the print road: the same decisions and conversions, no printer.
#include "printroad/preview.h"

#include <filesystem>

#include "logging/logger.h"
#include "printroad/document_file.h"

namespace printroad {
namespace {

// Ghostscript renders pages at the printers' 203 dots per inch.
constexpr int kDocumentDpi = 203;

LabelPreview fromZPL(Road road, std::string_view zpl, std::optional<zpl::LabelSize> size, int dpi) {
  LabelPreview preview{
      .road = road, .ok = false, .error = {}, .pages = {}, .dpi = dpi, .text = {}, .language = {}};
  auto pages = zpl::ReadGraphicLabels(zpl, size);
  if (!pages) {
    preview.error = "The label cannot be drawn: " + pages.error();
    return preview;
  }
  preview.ok = true;
  preview.pages = std::move(*pages);
  return preview;
}

LabelPreview document(const Backend& backend, std::string_view data, const PictureLayout& picture) {
  LabelPreview preview;
  preview.road = Road::Document;
  auto path = writeDocumentFile(data);
  if (!path) {
    logging::Println(path.error());
    preview.error = path.error();
    return preview;
  }
  ghostscript::PageFit fit;
  if (picture.contain) {
    fit = (picture.width == 0 || picture.height == 0)
              ? ghostscript::PageFit{4, 6}
              : ghostscript::PageFit{picture.width, picture.height};
  }
  auto zpl = ghostscript::Render(path->string(), backend.runner, backend.documentLimits,
                                 backend.runSlots, fit);
  // The document may hold customers' addresses: it does not outlive its preview.
  std::error_code error;
  if (!std::filesystem::remove(*path, error) && error) {
    logging::Printf("remove {}: {}", path->string(), error.message());
  }
  if (!zpl) {
    preview.error = zpl.error();
    return preview;
  }
  return fromZPL(Road::Document, *zpl, std::nullopt, kDocumentDpi);
}

LabelPreview raw(std::string_view data) {
  LabelPreview preview;
  preview.road = Road::Raw;
  preview.ok = true;
  preview.text = std::string(data);
  preview.language = zpl::LabelLanguage(data);
  return preview;
}

}  // namespace

LabelPreview PreviewLabel(const Backend& backend, const Policy& policy, std::string_view data,
                          const PictureLayout& picture) {
  switch (Classify(policy, data)) {
    case Road::Document:
      return document(backend, data, picture);
    case Road::Image: {
      auto label = MakePictureLabel(data, picture);
      if (!label) {
        LabelPreview preview;
        preview.road = Road::Image;
        preview.error = label.error();
        return preview;
      }
      return fromZPL(Road::Image, label->zpl, zpl::LabelSize{label->width, label->height},
                     picture.dpi == 0 ? 200 : picture.dpi);
    }
    case Road::Raw:
      break;
  }
  return raw(data);
}

LabelPreview PreviewKept(const Backend& backend, Road road, std::string_view bytes) {
  switch (road) {
    case Road::Document:
      return document(backend, bytes, PictureLayout{});
    case Road::Image:
      // The label's size is not kept: the picture is drawn from the label's corner.
      return fromZPL(Road::Image, bytes, std::nullopt, 0);
    case Road::Raw:
      break;
  }
  return raw(bytes);
}

}  // namespace printroad
