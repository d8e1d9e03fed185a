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

// Opens `file` for reading and writing, created if missing (read-write for everybody, less
// the process's file-creation mask), every write appended at its end; never inherited by a
// child process. kNoFile when it cannot be opened.
FileHandle openLogFile(const std::filesystem::path& file);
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
