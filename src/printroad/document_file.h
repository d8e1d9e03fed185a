// Creating the temporary file that carries a document to Ghostscript.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace printroad {

// Writes `data` to a new file in the server's private temporary folder (sys::PrivateTempFolder)
// named "wxprint-" followed by nine random decimal digits (owner-only), drawing another name
// while the drawn one exists. Returns the file's full path, or the text of the error
// ("open /tmp/printserver-AbC123/wxprint-123456789: ...").
// A file that was created but could not be completed is removed again.
[[nodiscard]] std::expected<std::filesystem::path, std::string> writeDocumentFile(
    std::string_view data);

}  // namespace printroad
