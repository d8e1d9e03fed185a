// The asset store: page templates, style sheets, scripts, fonts, pictures and sample labels
// compiled into the program, each kept gzip-compressed and inflated once, on first use. A file of
// the same name under "embed/" in the working folder takes precedence, so the pages can be
// changed without rebuilding.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace embed {

// The content of the stored file `name` ("embed/layout.html"; backslashes count as "/"), or
// an error when there is no such entry or it does not inflate.
[[nodiscard]] std::expected<std::string, std::string> Asset(std::string_view name);

// The bytes of `name` as the page handlers pass it ("/embed/index.html"): the file of that
// name relative to the working folder when it can be read (even an empty one) and lies, links
// resolved, inside the "embed" folder there; else the stored file; else "" and the log line
// "didn't find file in embed". A name with a NUL byte is never read from disk.
std::string GetFile(std::string_view name);

// The bytes of a file as it is served: they stay valid while `owner` lives (no owner: the
// program's own storage). `found` is false when there is no such file.
struct SharedFile {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
  bool found = false;
};

// As GetFile, for replies that send the file as it is: a stored file is inflated once for the
// life of the process and every reply shares that copy; a file on disk is read for this call.
// Logs nothing when there is no such file.
SharedFile GetSharedFile(std::string_view name);

// The stored gzip member of `name` (as GetFile takes it), for a reply that sends it
// compressed; nullopt when there is no such entry or a file on disk takes its place.
std::optional<std::span<const unsigned char>> StoredGzip(std::string_view name);

}  // namespace embed
