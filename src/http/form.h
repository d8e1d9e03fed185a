// The form of a request: URL query and body (URL-encoded or multipart), names exact.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"

namespace http {

// How much of a body the form reader takes. The defaults are the server's.
struct FormLimits {
  // The most a request body may carry; a longer one gives no values and reads as kTooLarge.
  // Labels and documents are rarely above a few megabytes. Must match the listener's
  // Limits::maxBody.
  uint64_t max_body = uint64_t{64} << 20;
  // The body's announced length (0: unknown). Only used to size buffers, so a large upload is
  // read into one allocation instead of a growing one.
  uint64_t size_hint = 0;
  // A URL-encoded body longer than this contributes no values (kTooLarge).
  size_t max_urlencoded = 10 << 20;
  // Uploaded file bytes kept in memory over the whole body; a file that does not fit into
  // what is left goes to a temporary file instead.
  size_t max_file_memory = 32 << 20;
  // One file larger than this goes to a temporary file whatever is left of max_file_memory
  // (when the temporary file cannot be made, it stays in memory within max_file_memory). A raw
  // label that large is then sent to the printer from the file, never held whole in memory.
  size_t max_file_in_memory = 4 << 20;
  // Everything a multipart body may keep in memory (values, names, per-part bookkeeping and
  // in-memory files); a body that needs more contributes no values (kTooLarge).
  size_t max_memory = (32 << 20) + (10 << 20);
};

// The fields of one request. Names are matched exactly (letter case included). Text values
// keep their order: the body's values first, then the query's. Files are the multipart parts
// that carry a file name. Large files live in temporary files (owner-only, in the system's
// temporary folder) that are removed when the Form is destroyed. Move-only.
class Form {
 public:
  Form() = default;
  ~Form();
  Form(Form&& other) noexcept;
  Form& operator=(Form&& other) noexcept;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // Every text value named `name`, in form order. The views stay valid while the Form lives.
  std::vector<std::string_view> Values(std::string_view name) const;
  // The first text value named `name`, or "" when there is none.
  std::string Value(std::string_view name) const;
  // True when at least one text value is named `name`.
  bool Has(std::string_view name) const;
  // The whole content of the first file uploaded under `name`; nullopt when there is none.
  // A temporary file that cannot be read is logged (its error text) and gives "".
  std::optional<std::string> FileContents(std::string_view name) const;
  // As FileContents, but a file held in memory is moved out instead of copied (the Form keeps
  // an empty one), so a large upload is held once.
  std::optional<std::string> TakeFileContents(std::string_view name);
  // True when a file was uploaded under `name`.
  bool HasFile(std::string_view name) const;
  // The temporary file holding the first file uploaded under `name` when it was too large to
  // be kept in memory (removed with the Form); nullopt when it is in memory or absent.
  std::optional<std::filesystem::path> FileOnDisk(std::string_view name) const;

  // How reading the body ended: kNone when there was none to read, kComplete when it arrived
  // whole and well-formed; anything else (Refused()) gives no body values and files, and says
  // why (over which limit, cut, malformed).
  const BodyStatus& Body() const { return body_status_; }

 private:
  friend class FormBuilder;

  struct Entry {
    uint32_t name_off, name_len, value_off, value_len;
  };
  struct File {
    std::string name;
    std::string content;          // when held in memory
    std::filesystem::path spill;  // when held in a temporary file
    uint64_t size = 0;
  };

  std::string_view nameOf(const Entry& e) const { return {arena_.data() + e.name_off, e.name_len}; }
  std::string_view valueOf(const Entry& e) const {
    return {arena_.data() + e.value_off, e.value_len};
  }
  // The positions in `order_` of the entries named `name`.
  std::pair<size_t, size_t> range(std::string_view name) const;
  void removeSpills();

  std::string arena_;            // decoded names and values, back to back
  std::vector<Entry> entries_;   // in form order
  std::vector<uint32_t> order_;  // entry indexes sorted by name, form order within a name
  std::vector<File> files_;
  BodyStatus body_status_;
};

// Parses a form from its parts, without a server: `content_type` is the request's
// Content-Type header, `query` the raw URL query (without "?"), `body` the request body or
// nullptr (the body is all of the stream). "application/x-www-form-urlencoded" and
// "multipart/form-data" bodies are read; any other body is read and contributes nothing. A
// malformed pair (a bad %-escape, or a ";") is dropped while the others count; "+" is a space.
// A multipart body that cannot be read to its closing boundary contributes nothing and is
// kMalformed. A multipart head without a usable boundary (none, empty, or longer than any
// reader takes) says nothing of how to read the body: it contributes nothing either, but is
// read like a body of any other type (kComplete when it arrived whole). Never throws for bad
// input.
Form ParseForm(std::string_view content_type, std::string_view query, std::istream* body,
               const FormLimits& limits = {});

// Reads the form of a request: its URL query, and for POST, PUT and PATCH its body, as
// ParseForm, framed as its head says (see BodyReader: a body cut short or with broken chunked
// framing is refused). Reads the body, so call it once per request. When the body is left
// (partly) unread the reply asks the client to close the connection, so leftover bytes are
// never taken for the next request. A caller acts on the form only when
// !form.Body().Refused() (RefuseBody answers it otherwise).
Form ReadForm(Poco::Net::HTTPServerRequest& request, const FormLimits& limits = {});
// As ReadForm, but only the body's values count (the URL query is left out): for forms whose
// values must not come from a link.
Form ReadBodyForm(Poco::Net::HTTPServerRequest& request, const FormLimits& limits = {});

}  // namespace http
