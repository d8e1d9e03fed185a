// Document printing where Ghostscript has no Windows printer device: pages become ZPL labels.
#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ghostscript/pbm.h"
#include "ghostscript/platform.h"
#include "zpl/graphic_field.h"

namespace ghostscript {
namespace {

// Label printers in the field print at 203 dots per inch.
constexpr int kResolution = 203;

// Ghostscript reads "%" in an output file name as a page number format.
std::string escapePercent(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    escaped.push_back(c);
    if (c == '%') escaped.push_back('%');
  }
  return escaped;
}

// One ZPL label per page, each a single graphic field at the label's home position.
std::string labelsOf(const std::vector<Bitmap>& pages) {
  std::string zpl;
  for (const auto& page : pages) {
    std::string rows = cleanPadding(page);
    int bytes_per_row = (page.width + 7) / 8;
    long long total = static_cast<long long>(bytes_per_row) * page.height;
    zpl += fmt::format("^XA^FO0,0^GFA,{},{},{},", total, total, bytes_per_row);
    zpl +=
        zpl::EncodePacked(reinterpret_cast<const uint8_t*>(rows.data()), page.width, page.height);
    zpl += "^FS^XZ\n";
  }
  return zpl;
}

class RasterJob : public DocumentJob {
 public:
  RasterJob(std::filesystem::path dir, std::string_view file) : dir_(std::move(dir)) {
    command_ = {
        "gs",
        "-dSAFER",
        "-dBATCH",
        "-dNOPAUSE",
        "-q",
        "-sDEVICE=pbmraw",
        fmt::format("-r{}", kResolution),
        "-sOutputFile=" + escapePercent(pagesFile().string()),
        std::string(file),
    };
  }

  ~RasterJob() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::vector<std::string>& Command() const override { return command_; }

  std::expected<void, std::string> Finish(const RawSender& send_raw) override {
    if (!send_raw) return std::unexpected(std::string("no printer to send the rendered pages to"));
    std::ifstream in(pagesFile(), std::ios::binary);
    if (!in) return std::unexpected(std::string("Ghostscript rendered no pages"));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      return std::unexpected(fmt::format("read {}: {}", pagesFile().string(), strerror(errno)));
    }
    auto pages = parsePBM(data);
    if (!pages) return std::unexpected(pages.error());
    if (pages->empty()) return std::unexpected(std::string("Ghostscript rendered no pages"));
    std::string labels = labelsOf(*pages);
    // Free the raster before the labels travel to the spooler.
    data = std::string();
    send_raw(labels);
    return {};
  }

 private:
  std::filesystem::path pagesFile() const { return dir_ / "pages.pbm"; }

  std::filesystem::path dir_;
  std::vector<std::string> command_;
};

}  // namespace

std::expected<std::unique_ptr<DocumentJob>, std::string> newDocumentJob(std::string_view,
                                                                        std::string_view file) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path temp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string pattern = (temp / "wxprint-gs-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("mkdtemp {}: {}", pattern, strerror(errno)));
  }
  return std::make_unique<RasterJob>(pattern, file);
}

}  // namespace ghostscript
