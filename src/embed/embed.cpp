// Asset lookup: the working folder first, then the stored table, each entry inflated once.
#include "embed/embed.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "embed/table.h"
#include "logging/logger.h"

namespace embed {
namespace {

// The folder, relative to the working folder, whose files override the stored ones.
constexpr std::string_view kFolder = "embed";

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

// True when `path` names something inside `folder` (both canonical): every element of the
// folder, then at least one more.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator of the folder shows as an empty last element.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// The file `name` ("embed/style.css") from disk, relative to the working folder. Only a file
// whose real location (links resolved) lies inside the real "embed" folder is read: a link
// placed in the folder must not hand out config.json or any other file of the machine. A name
// with a NUL byte is refused, as the system would open the name cut short at it.
std::optional<std::filesystem::path> diskFile(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path path{std::string(name)};
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::weakly_canonical(std::filesystem::path(kFolder), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec || !inside(real, folder)) return std::nullopt;
  if (!std::filesystem::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::optional<std::string> readDiskFile(std::string_view name) {
  const std::optional<std::filesystem::path> real = diskFile(name);
  if (!real) return std::nullopt;
  std::ifstream in(*real, std::ios::binary);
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

// The stored files inflated so far. The table is fixed, so this holds at most one copy of
// each stored file, however many requests ask for it at once.
class InflatedFiles {
 public:
  // The content of the stored `file`, inflated on the first call; null when it does not
  // inflate (asked again each time: that is a broken build, not a request's doing).
  std::shared_ptr<const std::string> Get(const StoredFile& file) {
    {
      std::lock_guard lock(mu_);
      if (auto it = files_.find(file.gzip); it != files_.end()) return it->second;
    }
    std::optional<std::string> content = inflateGzip(file.gzip, file.size);
    if (!content) return nullptr;
    auto shared = std::make_shared<const std::string>(*std::move(content));
    std::lock_guard lock(mu_);
    // Two first requests may both have inflated it; the first copy stays.
    return files_.try_emplace(file.gzip, std::move(shared)).first->second;
  }

 private:
  std::mutex mu_;
  std::map<const unsigned char*, std::shared_ptr<const std::string>> files_;
};

InflatedFiles& inflated() {
  static InflatedFiles files;
  return files;
}

const StoredFile* storedFile(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  for (const StoredFile& file : StoredFiles()) {
    if (file.name == key) return &file;
  }
  return nullptr;
}

}  // namespace

std::expected<std::string, std::string> Asset(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  const StoredFile* file = storedFile(key);
  if (file == nullptr) return std::unexpected("Asset " + key + " not found");
  std::shared_ptr<const std::string> content = inflated().Get(*file);
  if (!content) return std::unexpected("Asset " + key + " can't read by error");
  return *content;
}

SharedFile GetSharedFile(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  if (std::optional<std::string> disk = readDiskFile(name)) {
    auto held = std::make_shared<const std::string>(*std::move(disk));
    return SharedFile{*held, held, true};
  }
  const StoredFile* file = storedFile(name);
  if (file == nullptr) return {};
  std::shared_ptr<const std::string> content = inflated().Get(*file);
  if (!content) return {};
  return SharedFile{*content, content, true};
}

std::optional<std::span<const unsigned char>> StoredGzip(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  if (diskFile(name)) return std::nullopt;
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  for (const StoredFile& file : StoredFiles()) {
    if (file.name == key) return std::span<const unsigned char>(file.gzip, file.size);
  }
  return std::nullopt;
}

std::string GetFile(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  if (std::optional<std::string> disk = readDiskFile(name)) {
    return *std::move(disk);
  }
  if (auto stored = Asset(name)) return *std::move(stored);
  logging::Printf("didn't find file in embed");
  return {};
}

}  // namespace embed
