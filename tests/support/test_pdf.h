// Test helper: writes small, valid PDF documents by hand (pages with filled black boxes).
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace test_pdf {

// A filled black rectangle in PDF points (1/72 inch), origin at the page's lower left corner.
struct Box {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A PDF with one page of `width` x `height` points for each entry of `pages`; each page
// shows the boxes of its entry in black on white.
inline std::string MakePDF(double width, double height,
                           const std::vector<std::vector<Box>>& pages) {
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;  // of objects 1..n
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 3 + 2 * i);
  object(fmt::format("<< /Type /Pages /Kids [ {}] /Count {} >>", kids, pages.size()));
  for (size_t i = 0; i < pages.size(); ++i) {
    object(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << >> /Contents {} 0 R >>",
        width, height, 4 + 2 * i));
    std::string content = "0 g\n";
    for (const auto& box : pages[i]) {
      content += fmt::format("{} {} {} {} re f\n", box.x, box.y, box.width, box.height);
    }
    object(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     offsets.size() + 1, xref);
  return pdf;
}

}  // namespace test_pdf
