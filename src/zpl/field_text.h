// Request text inside ZPL fields: printed as the characters it holds, never read as commands.
#pragma once

#include <string>
#include <string_view>

namespace zpl {

// Appends `text` as the data of a field that carries "^FH" (field hex, escape character "_"):
// "^" and "~" would start printer commands and "_" an escape, so they become "_5E", "_7E" and
// "_5F"; every other byte is appended as it is. Cut a text to a width before, never after.
void AppendFieldText(std::string& out, std::string_view text);

// AppendFieldText into a fresh string.
std::string FieldText(std::string_view text);

}  // namespace zpl
