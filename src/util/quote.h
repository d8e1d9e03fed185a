// Quoting text for log lines: double quotes, backslash escapes for what cannot be printed.
#pragma once

#include <string>
#include <string_view>

namespace util {

// `text` in double quotes. `"` and `\` are escaped with a backslash; \a \b \f \n \r \t \v
// stand for those controls; other non-printable characters become \xNN (control bytes and
// bytes that are not valid UTF-8), \uNNNN or \UNNNNNNNN (lower-case hex). Printable Unicode
// (letters, marks, numbers, punctuation, symbols, the ASCII space) is kept as UTF-8.
std::string Quote(std::string_view text);

// Quote without the surrounding double quotes and without escaping `"` and `\`, for a value
// whose log line has a fixed form of its own ("Set printer to: NAME"): an ordinary value, a
// Windows share name (\\server\zebra) included, reads as it is, and no value can break
// the line or forge another one.
std::string Escape(std::string_view text);

}  // namespace util
