// The logger's file and clock on this platform.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>

namespace logging {

// An open log file; -1 (or an invalid handle) when none.
using FileHandle = long long;
inline constexpr FileHandle kNoFile = -1;

// Opens `file` for reading and writing, created if missing, every write appended at its end;
// never inherited by a child process. The file is private to the user the server runs as: made
// so (mode 0600; on Windows the owner-only access list), and an existing one that others may
// read is narrowed to that. kNoFile when it cannot be opened.
FileHandle openLogFile(const std::filesystem::path& file);

// Narrows an existing log file that others may read to its owner alone, as openLogFile does;
// nothing when there is no such file or it cannot be changed.
void restrictLogFile(const std::filesystem::path& file);
void closeLogFile(FileHandle file);

// Appends the pieces as one write, so a line stays whole against other writers.
void appendLine(FileHandle file, std::string_view a, std::string_view b, std::string_view c);

// True when `file` is a regular file whose last name has been removed while it was open (lines
// written to it would reach nobody). Where an open file cannot be removed, always false.
bool logFileRemoved(FileHandle file);

// The size of the open file in bytes; 0 when it cannot be told.
uint64_t logFileSize(FileHandle file);

// The local time of `now`.
std::tm localTime(std::time_t now);

}  // namespace logging
