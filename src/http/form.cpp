// Form reading: URL query and request body into one exact-named field set.
#include "http/form.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <streambuf>
#include <system_error>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "sys/temp_file.h"
#include "util/hex.h"

namespace http {
namespace {

constexpr size_t kChunk = 16 << 10;
// The longest multipart boundary taken (the standard allows 70 characters); the multipart
// reader needs it to fit well inside its line buffer.
constexpr size_t kMaxBoundary = 512;
// Bookkeeping charged per multipart part against FormLimits::max_memory, so that a body of
// countless tiny parts is refused long before it could exhaust memory.
constexpr int64_t kPartOverhead = 200;
constexpr int64_t kFileOverhead = 100;

// Reads up to `max` bytes of `in` into `buffer`. A short count means the data ended: a
// part's stream buffer would carry on past its closing boundary if asked again.
size_t readSome(std::streambuf& in, char* buffer, size_t max) {
  std::streamsize n = in.sgetn(buffer, static_cast<std::streamsize>(max));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Appends up to `max` bytes of `in` to `out`; returns the count appended.
size_t readInto(std::streambuf& in, std::string& out, size_t max) {
  size_t total = 0;
  char buffer[kChunk];
  while (total < max) {
    const size_t want = std::min(max - total, sizeof(buffer));
    const size_t n = readSome(in, buffer, want);
    out.append(buffer, n);
    total += n;
    if (n < want) break;
  }
  return total;
}

// Appends the decoded form of one query component; false when a "%" is not followed by two
// hex digits.
bool unescapeInto(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] != '%' && s[j] != '+') ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    if (s[j] == '+') {
      out.push_back(' ');
      i = j + 1;
      continue;
    }
    if (j + 2 >= s.size()) return false;
    int hi = util::HexDigitValue(s[j + 1]);
    int lo = util::HexDigitValue(s[j + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i = j + 3;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Fills a Form: values into its arena, files, and finally the name index.
class FormBuilder {
 public:
  explicit FormBuilder(Form& form) : form_(form) {}

  // Adds one pair given as raw text; false (nothing added) when it is too large to index.
  bool add(std::string_view name, std::string_view value) {
    if (!fits(name.size() + value.size())) return false;
    const auto name_off = static_cast<uint32_t>(form_.arena_.size());
    form_.arena_.append(name);
    const auto value_off = static_cast<uint32_t>(form_.arena_.size());
    form_.arena_.append(value);
    form_.entries_.push_back({name_off, static_cast<uint32_t>(name.size()), value_off,
                              static_cast<uint32_t>(value.size())});
    return true;
  }

  // Adds the pairs of URL-encoded text ("a=1&b=2"). A pair with a bad %-escape or a ";" in
  // it is dropped; empty pairs are skipped.
  void addEncoded(std::string_view text) {
    // Decoding never lengthens the text, and there is at most one pair per "&" and one more.
    if (fits(text.size())) form_.arena_.reserve(form_.arena_.size() + text.size());
    form_.entries_.reserve(form_.entries_.size() + std::count(text.begin(), text.end(), '&') + 1);
    while (!text.empty()) {
      size_t amp = text.find('&');
      std::string_view pair = text.substr(0, amp);
      text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
      if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
      size_t eq = pair.find('=');
      std::string_view name = pair.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (!fits(pair.size())) return;
      const size_t mark = form_.arena_.size();
      if (!unescapeInto(form_.arena_, name)) {
        form_.arena_.resize(mark);
        continue;
      }
      const size_t value_off = form_.arena_.size();
      if (!unescapeInto(form_.arena_, value)) {
        form_.arena_.resize(mark);
        continue;
      }
      form_.entries_.push_back({static_cast<uint32_t>(mark),
                                static_cast<uint32_t>(value_off - mark),
                                static_cast<uint32_t>(value_off),
                                static_cast<uint32_t>(form_.arena_.size() - value_off)});
    }
  }

  bool fits(size_t more) const {
    return form_.arena_.size() + more < std::numeric_limits<uint32_t>::max();
  }

  void addMemoryFile(std::string name, std::string content) {
    Form::File file;
    file.name = std::move(name);
    file.size = content.size();
    file.content = std::move(content);
    form_.files_.push_back(std::move(file));
  }
  // Registers a temporary file at once, so the Form removes it whatever happens next.
  void addSpilledFile(std::string name, std::filesystem::path path) {
    Form::File file;
    file.name = std::move(name);
    file.spill = std::move(path);
    form_.files_.push_back(std::move(file));
  }
  void setLastFileSize(uint64_t size) { form_.files_.back().size = size; }

  // Forgets everything added so far (removing temporary files).
  void clear() {
    form_.removeSpills();
    form_.files_.clear();
    form_.entries_.clear();
    form_.arena_.clear();
  }

  void setBody(BodyStatus status) { form_.body_status_ = std::move(status); }

  // Builds the name index once all values are in: entry indexes ordered by name, form order
  // kept within a name. Sorting (rather than hashing) keeps the worst case at n log n
  // whatever names a client chooses.
  void finish() {
    struct Key {
      std::string_view name;
      uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(form_.entries_.size());
    for (size_t i = 0; i < form_.entries_.size(); ++i) {
      keys.push_back({form_.nameOf(form_.entries_[i]), static_cast<uint32_t>(i)});
    }
    // Forms mostly arrive grouped or sorted already; then there is nothing to do.
    auto less = [](const Key& a, const Key& b) { return a.name < b.name; };
    if (!std::is_sorted(keys.begin(), keys.end(), less)) {
      std::stable_sort(keys.begin(), keys.end(), less);
    }
    auto& order = form_.order_;
    order.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  }

 private:
  Form& form_;
};

namespace {

// Reads a URL-encoded body of at most limits.max_urlencoded bytes.
void readURLEncoded(BodyReader& body, const FormLimits& limits, FormBuilder& builder) {
  const BodyStatus too_large = BodyStatus::TooLarge(limits.max_urlencoded, "a URL-encoded form");
  if (body.Announced() > limits.max_urlencoded) {
    builder.setBody(too_large);  // refused unread
    return;
  }
  std::string text;
  readInto(body, text, limits.max_urlencoded + 1);
  if (text.size() > limits.max_urlencoded) {
    builder.setBody(too_large);
    return;
  }
  // A short read means the body ended, one way or another.
  builder.setBody(body.Status());
  if (!body.Status().Refused()) builder.addEncoded(text);
}

size_t headerSize(const Poco::Net::MessageHeader& header) {
  size_t size = 0;
  for (const auto& [name, value] : header) size += name.size() + value.size();
  return size;
}

// The multipart reader of one body, with the memory accounting of FormLimits.
class MultipartParser {
 public:
  MultipartParser(BodyReader& body, std::string boundary, const FormLimits& limits,
                  FormBuilder& builder)
      : buf_(body),
        in_(&buf_),
        reader_(in_, std::move(boundary)),
        builder_(builder),
        max_memory_(limits.max_memory),
        max_file_memory_(limits.max_file_memory),
        memory_left_(static_cast<int64_t>(limits.max_memory)),
        file_memory_left_(static_cast<int64_t>(limits.max_file_memory)),
        max_file_in_memory_(static_cast<int64_t>(limits.max_file_in_memory)),
        size_hint_(limits.size_hint) {}

  // True when the body was read to its closing boundary with every part accepted, and then
  // to its end. False when it was not; Fault() then says why when the form itself was
  // refused (over its memory allowance), else the body ended early or is malformed.
  bool run() {
    while (reader_.hasNextPart()) {
      Poco::Net::MessageHeader header;
      reader_.nextPart(header);
      if (buf_.Ended()) return false;
      if (!readPart(header, reader_.stream())) return false;
      // A part that stopped at the end of the data rather than at a boundary: the body was
      // cut short.
      if (buf_.Ended()) return false;
    }
    if (buf_.Ended()) return false;
    // Whatever follows the closing boundary is not part of the form, but the body must still
    // arrive whole.
    buf_.Skip();
    return true;
  }

  const BodyStatus& Fault() const { return fault_; }

 private:
  bool readPart(const Poco::Net::MessageHeader& header, std::istream& part) {
    std::string disposition;
    Poco::Net::NameValueCollection params;
    Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition,
                                              params);
    const std::string name = params.get("name", "");
    // Every part is charged, ignored ones too, so the count of parts stays bounded.
    memory_left_ -= static_cast<int64_t>(name.size()) + kPartOverhead;
    if (memory_left_ < 0) return overMemory();
    if (Poco::icompare(disposition, "form-data") != 0 || name.empty()) return skip(part);
    const bool is_file =
        !params.get("filename", "").empty() || !params.get("filename*", "").empty();
    if (!is_file) return readValue(name, part);

    memory_left_ -= static_cast<int64_t>(headerSize(header)) + kPartOverhead + kFileOverhead;
    if (memory_left_ < 0) return overMemory();
    return readFile(name, part);
  }

  bool readValue(const std::string& name, std::istream& part) {
    std::string value;
    size_t n = readInto(*part.rdbuf(), value, static_cast<size_t>(memory_left_) + 1);
    if (static_cast<int64_t>(n) > memory_left_) return overMemory();
    memory_left_ -= static_cast<int64_t>(n);
    return builder_.add(name, value) || overMemory();
  }

  // An upload larger than memory takes that could not go to a temporary file either (the
  // reason is logged): to the client it is too large.
  bool notStored() {
    fault_ = BodyStatus::TooLarge(max_file_memory_, "uploaded files kept in memory");
    return false;
  }

  bool overMemory() {
    fault_ = BodyStatus::TooLarge(max_memory_, "a multipart form held in memory");
    return false;
  }

  bool readFile(const std::string& name, std::istream& part) {
    std::string content;
    // A file is at most what is left of the announced body: one allocation of that size (if it
    // fits in memory at all) holds it, instead of a doubling string that would need twice.
    // What is left counts from the bytes handed to the multipart reader, not from those read
    // ahead into our buffer (up to 64 KiB of the file itself), plus what the multipart reader
    // may hold in its own buffer: too small a reservation would make the string double (and
    // copy) at its last bytes, and the trim below copy it once more.
    constexpr uint64_t kReaderBuffer = 16 << 10;
    uint64_t body_left =
        size_hint_ > buf_.Delivered() ? size_hint_ - buf_.Delivered() + kReaderBuffer : 0;
    const int64_t in_memory = std::min(file_memory_left_, max_file_in_memory_);
    if (body_left > 0) {
      content.reserve(
          static_cast<size_t>(std::min<uint64_t>(body_left, static_cast<uint64_t>(in_memory) + 1)));
    }
    size_t n = readInto(*part.rdbuf(), content, static_cast<size_t>(in_memory) + 1);
    if (static_cast<int64_t>(n) <= in_memory) return keepInMemory(name, std::move(content));
    // Too large to be kept in memory: the whole file goes to disk.
    auto temp = sys::CreateTempFile("form-");
    if (!temp && n <= static_cast<size_t>(file_memory_left_)) {
      // No temporary file (a full or unwritable temporary folder): memory still holds it if it
      // fits into what is left of the allowance.
      logging::Printf("Unable to store uploaded file on disk, keeping it in memory: {}",
                      temp.error());
      const size_t limit = static_cast<size_t>(file_memory_left_);
      n += readInto(*part.rdbuf(), content, limit + 1 - n);
      if (n <= limit) return keepInMemory(name, std::move(content));
      logging::Println("Unable to store uploaded file: too large to be kept in memory");
      return notStored();
    }
    if (!temp) {
      logging::Printf("Unable to store uploaded file: {}", temp.error());
      return notStored();
    }
    builder_.addSpilledFile(name, temp->path);  // from here on the Form removes it
    uint64_t size = content.size();
    bool ok = std::fwrite(content.data(), 1, content.size(), temp->file) == content.size();
    std::string().swap(content);
    char buffer[kChunk];
    while (ok) {
      const size_t got = readSome(*part.rdbuf(), buffer, sizeof(buffer));
      ok = std::fwrite(buffer, 1, got, temp->file) == got;
      size += got;
      if (got < sizeof(buffer)) break;
    }
    if (std::fclose(temp->file) != 0) ok = false;
    if (!ok) {
      logging::Printf("Unable to store uploaded file: write {}: {}", temp->path.string(),
                      std::strerror(errno));
      return notStored();
    }
    builder_.setLastFileSize(size);
    return true;
  }

  bool keepInMemory(const std::string& name, std::string content) {
    const auto n = static_cast<int64_t>(content.size());
    file_memory_left_ -= n;
    memory_left_ -= n;
    // Several files in one body: give back what the reservation took beyond this one.
    if (content.capacity() > content.size() + content.size() / 4 + 4096) content.shrink_to_fit();
    builder_.addMemoryFile(name, std::move(content));
    return true;
  }

  bool skip(std::istream& part) {
    char buffer[kChunk];
    while (readSome(*part.rdbuf(), buffer, sizeof(buffer)) == sizeof(buffer)) {
    }
    return true;
  }

  BodyReader& buf_;
  std::istream in_;
  Poco::Net::MultipartReader reader_;
  FormBuilder& builder_;
  const uint64_t max_memory_;
  const uint64_t max_file_memory_;
  BodyStatus fault_;
  int64_t memory_left_;
  int64_t file_memory_left_;
  const int64_t max_file_in_memory_;
  uint64_t size_hint_;
};

// Splits a Content-Type header into its lower-case media type and its boundary parameter.
std::pair<std::string, std::string> parseContentType(std::string_view content_type) {
  std::string type;
  Poco::Net::NameValueCollection params;
  Poco::Net::MessageHeader::splitParameters(std::string(content_type), type, params);
  type = Poco::toLower(std::string(trim(type)));
  return {type, params.get("boundary", "")};
}

void readMultipart(BodyReader& body, const std::string& boundary, const FormLimits& limits,
                   FormBuilder& builder) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) {
    // A head that names no boundary says nothing of how to read the body: it contributes no
    // values, like a body of any other type, and the request goes on when it arrived whole.
    builder.setBody(body.Skip());
    return;
  }
  bool complete = false;
  BodyStatus fault;
  std::string why;  // what the part reader found malformed, for the log and the reply
  try {
    MultipartParser parser(body, boundary, limits, builder);
    try {
      complete = parser.run();
    } catch (const Poco::Exception& e) {
      // Malformed part headers and the like: the body is unreadable as a whole.
      why = e.displayText();
    } catch (const std::exception& e) {
      why = e.what();
    }
    fault = parser.Fault();
  } catch (const Poco::Exception& e) {
    why = e.displayText();
  } catch (const std::exception& e) {
    why = e.what();
  }
  BodyStatus status;
  if (body.Ended() && body.Status().Refused()) {
    status = body.Status();  // cut, too large or broken framing: whatever the parts said
  } else if (fault.Refused()) {
    status = std::move(fault);
  } else if (!complete) {
    status = BodyStatus::Malformed(body.Ended() ? "multipart body ended before its closing boundary"
                                   : why.empty() ? "malformed multipart body"
                                                 : "malformed multipart body: " + why);
  } else {
    status = body.Status();
  }
  if (status.Refused()) builder.clear();
  builder.setBody(std::move(status));
}

}  // namespace

Form::~Form() { removeSpills(); }

Form::Form(Form&& other) noexcept
    : arena_(std::move(other.arena_)),
      entries_(std::move(other.entries_)),
      order_(std::move(other.order_)),
      files_(std::move(other.files_)),
      body_status_(std::move(other.body_status_)) {
  other.files_.clear();
}

Form& Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    removeSpills();
    arena_ = std::move(other.arena_);
    entries_ = std::move(other.entries_);
    order_ = std::move(other.order_);
    files_ = std::move(other.files_);
    body_status_ = std::move(other.body_status_);
    other.files_.clear();
  }
  return *this;
}

void Form::removeSpills() {
  for (const File& f : files_) {
    if (!f.spill.empty()) {
      std::error_code ec;
      std::filesystem::remove(f.spill, ec);
    }
  }
}

std::pair<size_t, size_t> Form::range(std::string_view name) const {
  struct Compare {
    const Form* form;
    bool operator()(uint32_t index, std::string_view n) const {
      return form->nameOf(form->entries_[index]) < n;
    }
    bool operator()(std::string_view n, uint32_t index) const {
      return n < form->nameOf(form->entries_[index]);
    }
  };
  auto [lo, hi] = std::equal_range(order_.begin(), order_.end(), name, Compare{this});
  return {static_cast<size_t>(lo - order_.begin()), static_cast<size_t>(hi - order_.begin())};
}

std::vector<std::string_view> Form::Values(std::string_view name) const {
  auto [lo, hi] = range(name);
  std::vector<std::string_view> values;
  values.reserve(hi - lo);
  for (size_t i = lo; i < hi; ++i) values.push_back(valueOf(entries_[order_[i]]));
  return values;
}

std::string Form::Value(std::string_view name) const {
  auto [lo, hi] = range(name);
  if (lo == hi) return {};
  return std::string(valueOf(entries_[order_[lo]]));
}

bool Form::Has(std::string_view name) const {
  auto [lo, hi] = range(name);
  return lo != hi;
}

bool Form::HasFile(std::string_view name) const {
  return std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.name == name; });
}

std::optional<std::filesystem::path> Form::FileOnDisk(std::string_view name) const {
  auto it =
      std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.name == name; });
  if (it == files_.end() || it->spill.empty()) return std::nullopt;
  return it->spill;
}

std::optional<std::string> Form::FileContents(std::string_view name) const {
  auto it =
      std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.name == name; });
  if (it == files_.end()) return std::nullopt;
  if (it->spill.empty()) return it->content;
  std::ifstream in(it->spill, std::ios::binary);
  std::string content;
  if (in) {
    content.resize(it->size);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (static_cast<uint64_t>(in.gcount()) == it->size) return content;
  }
  logging::Printf("Unable to read uploaded file {}: {}", it->spill.string(), std::strerror(errno));
  return std::string();
}

std::optional<std::string> Form::TakeFileContents(std::string_view name) {
  auto it =
      std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.name == name; });
  if (it == files_.end()) return std::nullopt;
  if (it->spill.empty()) return std::move(it->content);
  return FileContents(name);
}

namespace {

// The form of `query` and, when `body` is given, the body's values.
Form parseForm(std::string_view content_type, std::string_view query, BodyReader* body,
               const FormLimits& limits) {
  Form form;
  FormBuilder builder(form);
  if (body != nullptr) {
    auto [type, boundary] = parseContentType(content_type);
    if (type == "application/x-www-form-urlencoded") {
      readURLEncoded(*body, limits, builder);
    } else if (type == "multipart/form-data") {
      readMultipart(*body, boundary, limits, builder);
    } else {
      // Contributes nothing, but a request acts only on a body that arrived whole.
      builder.setBody(body->Skip());
    }
  }
  builder.addEncoded(query);
  builder.finish();
  return form;
}

Form readRequestForm(Poco::Net::HTTPServerRequest& request, const FormLimits& limits,
                     bool with_query) {
  const std::string& uri = request.getURI();
  std::string_view query;
  if (size_t q = uri.find('?'); with_query && q != std::string::npos) {
    query = std::string_view(uri).substr(q + 1);
  }
  const std::string& method = request.getMethod();
  const bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
  if (!has_body || !HasBody(request)) return parseForm("", query, nullptr, limits);
  // Limits the body and closes the connection after the reply when it is not read to its end.
  BodyReader body(request, limits.max_body, "a request body");
  FormLimits sized = limits;
  if (body.Announced() > 0) sized.size_hint = body.Announced();
  return parseForm(request.getContentType(), query, &body, sized);
}

}  // namespace

Form ParseForm(std::string_view content_type, std::string_view query, std::istream* body,
               const FormLimits& limits) {
  if (body == nullptr) return parseForm(content_type, query, nullptr, limits);
  BodyReader reader(*body, limits.max_body, "a request body");
  return parseForm(content_type, query, &reader, limits);
}

Form ReadForm(Poco::Net::HTTPServerRequest& request, const FormLimits& limits) {
  return readRequestForm(request, limits, true);
}

Form ReadBodyForm(Poco::Net::HTTPServerRequest& request, const FormLimits& limits) {
  return readRequestForm(request, limits, false);
}

}  // namespace http
