// Whole files: reading, private and shared new files, atomic replacement, appends; descriptors
// no child process inherits.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace sys {

// The path named by UTF-8 text. The server keeps paths as UTF-8; a path made straight from a
// std::string would read it in the system's narrow code page on Windows.
inline std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The whole content of the file at `path`; the error reads "open PATH: reason" or
// "read PATH: reason".
[[nodiscard]] std::expected<std::string, std::string> ReadWholeFile(
    const std::filesystem::path& path);

// True unless the file's status query says plainly that it does not exist: a file that cannot
// be looked at counts as there (a dangling link does not).
bool FileExists(const std::filesystem::path& path);

// Who may read a file the server makes.
enum class FileAccess {
  // Read and write for the owner alone: mode 0600; on Windows a protected access list naming
  // only the user the server runs as.
  OwnerOnly,
  // Read and write for the owner, read for others: mode 0644 (a new file less the process's
  // file-creation mask); on Windows the entries the folder passes on.
  Shared,
};

// Why a file could not be written: the step that failed ("open", "write", "sync", "close" or
// "rename") and the system's error.
struct FileFailure {
  std::string op;
  std::error_code code;
};

// Creates `path`, which must not exist yet nor be a dangling link (else errc::file_exists
// from "open"), with `access`, writes all of `data` to it and closes it. A file that could not
// be completed is left for the caller to remove.
[[nodiscard]] std::expected<void, FileFailure> WriteNewFile(
    const std::filesystem::path& path, std::string_view data,
    FileAccess access = FileAccess::OwnerOnly);

// Replaces the whole content of `path` with `data` so that a reader (or the next start after a
// crash or a full disk) sees either the old file or the new one, never a part: the data goes to
// a new file in the same folder, is flushed to the disk and then renamed over `path`.
// Without `access`, an existing file keeps its permission bits (on Windows its access list and
// its protection from the folder's entries) and a new one is FileAccess::Shared (on Windows:
// the folder's entries). With `access`, the new content has exactly that, whatever the old file
// allowed. On failure `path` is left as it was and the new file removed. (Not "ReplaceFile":
// windows.h defines that name as a macro, which would rename the call in files that include
// it.)
[[nodiscard]] std::expected<void, FileFailure> ReplaceFileContent(
    const std::filesystem::path& path, std::string_view data,
    std::optional<FileAccess> access = std::nullopt);

// Narrows the existing file at `path` to FileAccess::OwnerOnly: on POSIX the group's and
// others' permission bits are taken away (the owner's stay); on Windows it gets the owner-only
// access list, protected from the folder's entries. A missing file is no failure; a link is
// not followed on POSIX. The failure names the step ("open", "restrict").
[[nodiscard]] std::expected<void, FileFailure> RestrictToOwner(const std::filesystem::path& path);

// Appends `data` to the end of `path` in one write, creating the file (owner-only, as
// WriteNewFile makes it) when it is missing. A crash may leave a part of the last append; readers
// must tolerate a cut last line. The failure names the step ("open", "write", "close").
[[nodiscard]] std::expected<void, FileFailure> AppendToFile(const std::filesystem::path& path,
                                                            std::string_view data);

}  // namespace sys
