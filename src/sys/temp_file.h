// Temporary and new private files: created exclusively, owner-only, never inherited by a child.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// Removes the server's private folder with whatever is in it, at a stop (the shutdown route,
// Ctrl-C or SIGTERM, a restart): uploads spilled to disk and documents waiting to print hold
// customers' addresses and must not outlive the process. A later PrivateTempFolder makes a new
// one (a restart that failed goes on). Nothing to do when none was made; a folder that cannot
// be removed is left (the stop goes on, there is no one to tell).
void RemovePrivateTempFolder();

struct TempFile {
  std::filesystem::path path;
  std::FILE* file = nullptr;  // open for reading and writing, binary; the caller closes it
};

// Creates a new file in the server's private folder (PrivateTempFolder) whose name starts with
// `prefix` and ends in random characters, readable and writable by its owner alone. An existing
// file is never reused. The error text names the folder and the system's reason.
[[nodiscard]] std::expected<TempFile, std::string> CreateTempFile(std::string_view prefix);

}  // namespace sys
