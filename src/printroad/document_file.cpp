// Creating the temporary file that carries a document to Ghostscript.
#include "printroad/document_file.h"

#include <fmt/format.h>

#include <random>

#include "sys/file.h"
#include "sys/temp_file.h"

namespace printroad {
namespace {

// Gives up after this many names that all exist already: the folder is not usable.
constexpr int kMaxAttempts = 10000;

std::string randomName() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> digits(0, 999'999'999);
  return fmt::format("wxprint-{:09}", digits(engine));
}

}  // namespace

std::expected<std::filesystem::path, std::string> writeDocumentFile(std::string_view data) {
  // The server's own folder: the folder a Ghostscript run may use is never this one, so no
  // document can read or replace another job's document before it prints.
  auto private_folder = sys::PrivateTempFolder();
  if (!private_folder) return std::unexpected(private_folder.error());
  const std::filesystem::path& folder = *private_folder;
  std::error_code error;
  sys::FileFailure failure;
  std::filesystem::path path;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    path = folder / randomName();
    auto written = sys::WriteNewFile(path, data);
    if (written) return path;
    failure = written.error();
    if (failure.op == "open" && failure.code == std::errc::file_exists) continue;
    break;
  }
  if (failure.op != "open") std::filesystem::remove(path, error);
  return std::unexpected(
      fmt::format("{} {}: {}", failure.op, path.string(), failure.code.message()));
}

}  // namespace printroad
