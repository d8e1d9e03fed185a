// Temporary and new private files: created exclusively, owner-only, never inherited by a child.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace sys {

// The system's temporary folder (TMPDIR, else /tmp; on Windows the user's own). Not checked:
// a missing one shows in the error of the file.
std::filesystem::path TempFolder();

// Creates a new, empty folder in the temporary folder whose name starts with `prefix` and ends
// in random characters, open to its owner alone (mode 0700; on Windows a protected access list
// naming only the user the server runs as, inherited by what is made inside). An existing
// folder is never reused. The error text names the folder and the system's reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> CreatePrivateFolder(
    std::string_view prefix);

// Whether `folder`, made by CreatePrivateFolder, is still the server's alone: not removed, not
// replaced by a link or by someone else's folder of the same name, not opened up.
bool IsOwnPrivateFolder(const std::filesystem::path& folder);

// The server's own folder for its temporary files ("printserver-" and random characters in the
// temporary folder, made by CreatePrivateFolder at first use and kept for the life of the
// process). Programs the server runs get folders of their own beside it, never this one, so
// nothing a document makes Ghostscript do can reach a spilled upload or another job's
// document. A folder that went away or is no longer the server's alone, or a temporary
// folder that changed, gives a new one.
[[nodiscard]] std::expected<std::filesystem::path, std::string> PrivateTempFolder();

// Why a new file could not be written: the step that failed ("open", "write" or "close") and
// the system's error.
struct FileFailure {
  std::string op;
  std::error_code code;
};

// Creates `path`, which must not exist yet (else errc::file_exists from "open"), readable and
// writable by the owner only (mode 0600; on Windows a protected access list naming only the
// user the server runs as), writes all of `data` to it and closes it. A file that could not
// be completed is left for the caller to remove.
[[nodiscard]] std::expected<void, FileFailure> WriteNewFile(const std::filesystem::path& path,
                                                            std::string_view data);

// Replaces the whole content of `path` with `data` so that a reader (or the next start after a
// crash or a full disk) sees either the old file or the new one, never a part: the data goes to
// a new file in the same folder, is flushed to the disk and then renamed over `path`. An
// existing file keeps its permission bits; a new one gets read and write for its owner and
// read for others. (On Windows an existing file keeps its access list and its protection
// from the folder's entries; a new one gets the folder's entries.) On failure `path`
// is left as it was and the new file removed; the failure names the step ("open", "write", "sync",
// "close", "rename"). (Not "ReplaceFile": windows.h defines that name as a macro, which would
// rename the call in files that include it.)
[[nodiscard]] std::expected<void, FileFailure> ReplaceFileContent(const std::filesystem::path& path,
                                                                  std::string_view data);

// Appends `data` to the end of `path` in one write, creating the file (owner-only, as
// WriteNewFile makes it) when it is missing. A crash may leave a part of the last append; readers
// must tolerate a cut last line. The failure names the step ("open", "write", "close").
[[nodiscard]] std::expected<void, FileFailure> AppendToFile(const std::filesystem::path& path,
                                                            std::string_view data);

struct TempFile {
  std::filesystem::path path;
  std::FILE* file = nullptr;  // open for reading and writing, binary; the caller closes it
};

// Creates a new file in the server's private folder (PrivateTempFolder) whose name starts with
// `prefix` and ends in random characters, readable and writable by its owner alone. An existing
// file is never reused. The error text names the folder and the system's reason.
[[nodiscard]] std::expected<TempFile, std::string> CreateTempFile(std::string_view prefix);

}  // namespace sys
