// Creating the temporary file that carries a document to Ghostscript.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace wxprint {

// Why a new file could not be written: the step that failed ("open", "write" or "close")
// and the system's error.
struct FileFailure {
  std::string op;
  std::error_code code;
};

// The system's temporary folder (not checked: a missing one shows in the error of the file).
// The platform half.
std::filesystem::path tempFolder();

// Creates `path`, which must not exist yet (else errc::file_exists from "open"), readable and
// writable by the owner only, writes all of `data` to it and closes it. The platform half.
std::expected<void, FileFailure> writeNewFile(const std::filesystem::path& path,
                                              std::string_view data);

// Writes `data` to a new file in the system's temporary folder named "wxprint-" followed by
// nine random decimal digits, drawing another name while the drawn one exists. Returns the
// file's full path, or the text of the error ("open /tmp/wxprint-123456789: ..."). A file
// that was created but could not be completed is removed again.
std::expected<std::filesystem::path, std::string> writeTempDocument(std::string_view data);

}  // namespace wxprint
