// Request text inside ZPL fields: printed as the characters it holds, never read as commands.
#pragma once

#include <string>
#include <string_view>

namespace zpl {

// Appends `text` as the data of a field that carries "^FH" (field hex, escape character "_"):
// "^" and "~" would start printer commands and "_" an escape, so they become "_5E", "_7E" and
// "_5F"; every other byte is appended as it is. Cut a text to a width before, never after.
void AppendFieldText(std::string& out, std::string_view text);

// AppendFieldText for a label that reads its field data as UTF-8 ("^CI28"): each byte that is
// not part of a well-formed UTF-8 sequence is written as U+FFFD (one for each such byte, the way
// the JSON reader replaces them), so the printer is never handed a broken sequence that could
// swallow the bytes after it. Text that is UTF-8 already is appended as AppendFieldText does.
void AppendUTF8FieldText(std::string& out, std::string_view text);

}  // namespace zpl
