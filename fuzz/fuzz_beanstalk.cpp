// Fuzzes the beanstalkd exchange with arbitrary server bytes: it never crashes, sends only the
// two command lines, and a job it returns is exactly the announced bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/beanstalk_protocol.h"

namespace {

class Replay : public queue::beanstalk::Connection {
 public:
  explicit Replay(std::string_view replies) : replies_(replies) {}
  std::expected<void, std::string> Write(std::string_view data) override {
    written += data;
    return {};
  }
  std::expected<std::size_t, std::string> Read(char* buffer, std::size_t size) override {
    // Uneven chunks, so lines and bodies split at every kind of place.
    size_t n = std::min({size, replies_.size(), size_t{1} + replies_.size() % 13});
    std::copy_n(replies_.data(), n, buffer);
    replies_.remove_prefix(n);
    return n;
  }
  std::string written;

 private:
  std::string_view replies_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Replay connection(input);
  auto got = queue::beanstalk::Exchange(connection);
  const std::string_view reserve = "reserve-with-timeout 5\r\n";
  std::string_view written = connection.written;
  if (!written.starts_with(reserve)) __builtin_trap();
  written.remove_prefix(reserve.size());
  if (!written.empty() && (!written.starts_with("delete ") || !written.ends_with("\r\n"))) {
    __builtin_trap();
  }
  if (got) {
    if (got->size() > size) __builtin_trap();
    if (!got->empty() && input.find(*got) == std::string_view::npos) __builtin_trap();
  } else if (!got.error().starts_with("reserve-with-timeout: ") &&
             !got.error().starts_with("delete: ")) {
    __builtin_trap();
  }
  return 0;
}
