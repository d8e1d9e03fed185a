// Content sniffing: every signature row, leading white space, the 512-byte window, IsPDFFile.
#include "util/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The answer for empty input too, and for input that matches no signature and has no binary
// control byte in the window. Bytes from 0x80 up do not make data binary, even when they are not
// valid UTF-8.
constexpr const char* kText = "text/plain; charset=utf-8";
// The fallback when no signature matches but a control byte such as 0x01, 0x02 or 0x0E is present.
// Tab, line feed, form feed, carriage return and escape (0x1B) do not count as binary.
constexpr const char* kBinary = "application/octet-stream";
// The charset is part of the result, so a detector that returned only the bare media type would
// fail these rows.
constexpr const char* kHTML = "text/html; charset=utf-8";

// One row of the table: the bytes to sniff and the full content type they must give.
struct SniffCase {
  // Becomes the last part of the generated test name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  // A std::string rather than a C string, because many signatures hold NUL bytes. Such rows need
  // the s suffix on their literal; without it the data would end at the first NUL.
  std::string data;
  std::string want;
};

// Holds no state of its own; it only ties the rows to the test body, which runs once for each row
// and reports failures under the row's name.
class SniffTable : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTable, DetectsType) {
  EXPECT_EQ(util::DetectContentType(GetParam().data), GetParam().want);
}

// A WebM EBML header: DocType element 42 82, size 84, "webm".
const std::string kWebM =
    "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
    "\x42\x82\x84webm\x42\x87\x81\x02"s;
// The same header with another DocType, where size 88 stands for the eight bytes of "matroska".
// The EBML magic at the front is identical, so a detector that looked only at those four bytes
// would wrongly call this WebM.
const std::string kMatroska =
    "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
    "\x42\x82\x88matroska\x42\x87\x81\x02"s;

// Some literals are split because a hex escape takes in every hex digit after it: "\x18" directly
// before "ftyp" would swallow the f. The two accepted MP4 rows state a box size of 0x18, which is
// 24 and their full length; the refused one states 0x17, or 23, which four does not divide. In the
// window rows, 511 letters put the control byte at index 511, the last one examined, and 512
// letters put it outside. Likewise "<p>" after 510 blanks has its ">" at index 512 and stays text,
// while after 509 blanks it ends at 511 and counts as HTML.
INSTANTIATE_TEST_SUITE_P(
    Sniff, SniffTable,
    testing::Values(
        // Printer languages and plain text.
        SniffCase{"Empty", "", kText}, SniffCase{"ZPL", "^XA^FO50,50^FDHello^FS^XZ", kText},
        SniffCase{"ConfigurationLabel", "~WC", kText},
        SniffCase{"EPL", "N\nA50,0,0,1,1,1,N,\"x\"\nP1\n", kText},
        SniffCase{"EscapeIsText", "hello\x1Bworld", kText},
        SniffCase{"HighBytesAreText", "caf\xc3\xa9 \xff", kText},
        SniffCase{"DPL", "\x02L\nD11\nH14\n", kBinary},
        SniffCase{"TIFFLittleEndian", "II*\x00\x08\x00\x00\x00"s, kBinary},
        SniffCase{"TIFFBigEndian", "MM\x00*\x00\x00\x00\x08"s, kBinary},
        SniffCase{"ControlByte", "abc\x01", kBinary},
        SniffCase{"WhitespaceThenBinary", " \t\x0e", kBinary},
        // HTML, after any leading white space, any letter case, tag ended by blank or ">".
        SniffCase{"Doctype", "<!DOCTYPE HTML>", kHTML},
        SniffCase{"DoctypeLower", "<!doctype html>", kHTML},
        SniffCase{"HtmlAfterWhitespace", "\t\n\x0c\r <html>", kHTML},
        SniffCase{"Head", "<HEAD ", kHTML}, SniffCase{"Script", "<script>", kHTML},
        SniffCase{"Iframe", "<iframe src=x>", kHTML}, SniffCase{"H1", "<h1>", kHTML},
        SniffCase{"Div", "<div>", kHTML}, SniffCase{"Font", "<font>", kHTML},
        SniffCase{"Table", "<table>", kHTML}, SniffCase{"A", "<a href=x>", kHTML},
        SniffCase{"Style", "<style>", kHTML}, SniffCase{"Title", "<title>", kHTML},
        SniffCase{"B", "<b>", kHTML}, SniffCase{"Body", "<BODY>", kHTML},
        SniffCase{"Br", "<br>", kHTML}, SniffCase{"P", "<p>", kHTML},
        SniffCase{"Comment", "<!-- note -->", kHTML},
        SniffCase{"TagWithoutTerminator", "<html", kText},
        SniffCase{"LongerTagName", "<htmlx>", kText},
        SniffCase{"TagEndedByLineFeed", "<html\n", kText},
        // XML and documents.
        SniffCase{"XML", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"XMLAfterWhitespace", "\r\n<?xml", "text/xml; charset=utf-8"},
        SniffCase{"PDF", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"PDFAfterBlank", " %PDF-1.7", kText},
        SniffCase{"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
        SniffCase{"PostScriptWithoutAdobe", "%!PS-2.0", kText},
        // Byte-order marks; each needs four bytes.
        SniffCase{"UTF16BE", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        SniffCase{"UTF16LE", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"UTF8BOMBeforeControl", "\xEF\xBB\xBF\x01", kText},
        SniffCase{"ShortUTF16BOM", "\xFE\xFF", kText},
        // Pictures.
        SniffCase{"Icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"Cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"BMP", "BM\x36\x00\x00\x00"s, "image/bmp"},
        SniffCase{"GIF87a", "GIF87a\x01\x00"s, "image/gif"},
        SniffCase{"GIF89a", "GIF89a\x01\x00"s, "image/gif"},
        SniffCase{"WEBP", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        SniffCase{"PNG", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        SniffCase{"JPEG", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        // Audio and video.
        SniffCase{"AIFF",
                  "FORM\x00\x00\x00\x10"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"MP3", "ID3\x03\x00"s, "audio/mpeg"},
        SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"MIDI", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"AVI",
                  "RIFF\x00\x10\x00\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"WAVE", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"MP4MajorBrand",
                  "\x00\x00\x00\x18"
                  "ftypmp42\x00\x00\x00\x00mp42isom"s,
                  "video/mp4"},
        SniffCase{"MP4CompatibleBrand",
                  "\x00\x00\x00\x18"
                  "ftypisom\x00\x00\x02\x00iso2mp41"s,
                  "video/mp4"},
        SniffCase{"MP4BoxSizeNotMultipleOfFour",
                  "\x00\x00\x00\x17"
                  "ftypmp42\x00\x00\x00\x00mp42iso"s,
                  kBinary},
        SniffCase{"WebM", kWebM, "video/webm"}, SniffCase{"MatroskaIsNotWebM", kMatroska, kBinary},
        // Fonts.
        SniffCase{"EOT", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"TrueType", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
        SniffCase{"OpenType", "OTTO\x00\x0A"s, "font/otf"},
        SniffCase{"Collection", "ttcf\x00\x01"s, "font/collection"},
        SniffCase{"WOFF", "wOFF\x00\x01"s, "font/woff"},
        SniffCase{"WOFF2", "wOF2\x00\x01"s, "font/woff2"},
        // Archives and WebAssembly.
        SniffCase{"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        SniffCase{"Rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"Wasm",
                  "\x00"
                  "asm\x01\x00\x00\x00"s,
                  "application/wasm"},
        // Only the first 512 bytes count.
        SniffCase{"ControlAfterWindow", std::string(512, 'a') + "\x01", kText},
        SniffCase{"ControlAtWindowEnd", std::string(511, 'a') + "\x01", kBinary},
        SniffCase{"TagTerminatorOutsideWindow", std::string(510, ' ') + "<p>", kText},
        SniffCase{"HTMLJustInsideWindow", std::string(509, ' ') + "<p>", kHTML}),
    [](const testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

// The answer depends on how the data begins: one of two exact prefixes must stand at index 0, and
// what follows it does not matter.
TEST(IsPDFFile, OnlySignaturesAtTheFirstByte) {
  EXPECT_TRUE(util::IsPDFFile("%PDF-1.4\n%\xE2\xE3\xCF\xD3"));
  // The five bytes of the signature are enough; no version number has to follow.
  EXPECT_TRUE(util::IsPDFFile("%PDF-"));
  // PostScript is accepted as well, despite the function's name, so a true result does not mean
  // that the data is PDF.
  EXPECT_TRUE(util::IsPDFFile("%!PS-Adobe-3.0 EPSF-3.0"));
  // White space is not skipped here, unlike before an HTML or XML tag in DetectContentType.
  EXPECT_FALSE(util::IsPDFFile(" %PDF-1.4"));
  EXPECT_FALSE(util::IsPDFFile("\n%PDF-1.4"));
  // One byte short of the signature: the hyphen is part of it.
  EXPECT_FALSE(util::IsPDFFile("%PDF"));
  // A PostScript header without "Adobe" is not enough, which agrees with the
  // PostScriptWithoutAdobe row above.
  EXPECT_FALSE(util::IsPDFFile("%!PS-3.0"));
  // Letter case matters, unlike in the HTML tags.
  EXPECT_FALSE(util::IsPDFFile("%!PS-adobe-3.0"));
  // Input shorter than a signature gives false.
  EXPECT_FALSE(util::IsPDFFile(""));
  EXPECT_FALSE(util::IsPDFFile("^XA^XZ"));
  // A format that DetectContentType recognises is still refused when it is neither PDF nor
  // PostScript.
  EXPECT_FALSE(util::IsPDFFile("\x89PNG\r\n\x1A\n"));
}

}  // namespace
