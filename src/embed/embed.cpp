// Asset lookup: the working folder first, then the stored table, inflated on every call.
#include "embed/embed.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "embed/table.h"
#include "logging/logger.h"

namespace embed {
namespace {

// Inflates one gzip member; nullopt when the data is not a complete, valid member.
std::optional<std::string> inflateGzip(const unsigned char* data, std::size_t size) {
  if (size > UINT_MAX) return std::nullopt;
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<unsigned char*>(data);
  zs.avail_in = static_cast<unsigned>(size);
  std::string out;
  // The gzip trailer ends with the content's length modulo 2^32: size the buffer once.
  if (size >= 4) {
    std::size_t isize = data[size - 4] | (data[size - 3] << 8) | (data[size - 2] << 16) |
                        (std::size_t{data[size - 1]} << 24);
    out.reserve(std::min<std::size_t>(isize, std::size_t{64} << 20));
  }
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<unsigned char*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> readDiskFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read in blocks: a character at a time took seconds for a file of some megabytes.
  std::string content;
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    content.append(block, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

std::expected<std::string, std::string> Asset(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  for (const StoredFile& file : StoredFiles()) {
    if (file.name != key) continue;
    std::optional<std::string> content = inflateGzip(file.gzip, file.size);
    if (!content) return std::unexpected("Asset " + key + " can't read by error");
    return *std::move(content);
  }
  return std::unexpected("Asset " + key + " not found");
}

std::string GetFile(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  if (std::optional<std::string> disk = readDiskFile(std::filesystem::path(std::string(name)))) {
    return *std::move(disk);
  }
  if (auto stored = Asset(name)) return *std::move(stored);
  logging::Printf("didn't find file in embed");
  return {};
}

}  // namespace embed
