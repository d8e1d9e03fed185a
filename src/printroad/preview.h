// What a label would print as, without printing it: the dots of pictures and documents, the
// text of raw printer data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "printroad/dispatch.h"
#include "printroad/road.h"
#include "zpl/preview.h"

namespace printroad {

struct LabelPreview {
  Road road = Road::Raw;
  bool ok = false;
  std::string error;             // why there is no preview; empty when ok
  std::vector<zpl::Dots> pages;  // pictures and documents: the dots of each label
  int dpi = 0;                   // the dots per inch they were made for
  std::string text;              // raw data: the data itself, for the page to draw
  std::string_view language;     // raw data: zpl::LabelLanguage
};

// The preview of `data` taking the road `policy` gives it, made as PrintLabel would make the
// label (documents through Ghostscript with `backend`'s runner and limits), printed nowhere.
LabelPreview PreviewLabel(const Backend& backend, const Policy& policy, std::string_view data,
                          const PictureLayout& picture);

// The preview of a label's bytes as the journal keeps them: a picture's ZPL, a document, or
// raw data.
LabelPreview PreviewKept(const Backend& backend, Road road, std::string_view bytes);

}  // namespace printroad
