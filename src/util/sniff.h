// Content sniffing of label data: the MIME type its first bytes announce.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The content type of `data` by the WHATWG MIME Sniffing rules as HTTP servers apply them,
// looking at no more than the first 512 bytes. Always a type: "text/plain; charset=utf-8"
// for text without control bytes (including empty data), "application/octet-stream" when
// no signature matches and control bytes occur.
std::string DetectContentType(std::string_view data);

// True when `data` is a document for the document printer: its sniffed type is
// "application/pdf" or "application/postscript", which is exactly when it begins, at its
// first byte, with "%PDF-" or "%!PS-Adobe-".
bool IsPDFFile(std::string_view data);

}  // namespace util
