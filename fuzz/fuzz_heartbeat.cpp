// Fuzzes the printing of heartbeat replies: whatever the remote service answers, every job that
// reaches the spooler or Ghostscript is a label of the reply, goes to the default printer, and
// a well-formed reply loses none of its labels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/config.h"
#include "heartbeat/heartbeat.h"
#include "support/fake_spooler.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "wxprint/wxprint.h"

namespace {

using util::json::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// Every string of the tree (keys too), line breaks removed as the base64 reader skips them.
void strings(const Value& v, std::set<std::string>& out) {
  if (v.kind == Value::Kind::String) out.insert(withoutLineBreaks(v.text));
  for (const auto& item : v.items) strings(item, out);
  for (const auto& m : v.members) {
    out.insert(withoutLineBreaks(m.key));
    strings(m.value, out);
  }
}

bool foldedEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  fake::FakeSpooler spooler({"zebra"});
  wxprint::Backend backend(&spooler);
  std::vector<std::string> documents;
  backend.runner =
      [&documents](
          const ghostscript::RunRequest& request,
          const ghostscript::DataSink&) -> std::expected<ghostscript::RunResult, std::string> {
    std::ifstream in(request.input_file, std::ios::binary);
    documents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ghostscript::RunResult{};
  };
  configuration::Config config;
  config.SetPrinter("zebra");

  heartbeat::processHeartbeatResp(body, config, &backend);

  std::set<std::string> texts;
  auto tree = util::json::Parse(body);
  if (tree) strings(*tree, texts);

  // Nothing is printed that the reply did not carry.
  const auto jobs = spooler.Jobs();
  for (const auto& job : jobs) {
    check(job.printer == "zebra" && job.datatype == "RAW" && job.closed);
    check(!job.data.empty() && !job.data.starts_with("%PDF-") &&
          !job.data.starts_with("%!PS-Adobe-"));
    check(texts.contains(util::EncodeBase64(job.data)));
  }
  for (const auto& document : documents) {
    check(document.starts_with("%PDF-") || document.starts_with("%!PS-Adobe-"));
    check(texts.contains(util::EncodeBase64(document)));
  }

  // A reply that is one object with one "labels" list of strings prints every label that
  // decodes to something.
  if (tree && tree->kind == Value::Kind::Object && tree->members.size() == 1 &&
      foldedEqual(tree->members[0].key, "labels") &&
      tree->members[0].value.kind == Value::Kind::Array) {
    size_t expected = 0;
    bool allStrings = true;
    for (const auto& item : tree->members[0].value.items) {
      if (item.kind != Value::Kind::String) {
        allStrings = false;
        break;
      }
      auto decoded = util::DecodeBase64(item.text);
      if (decoded && !decoded->empty()) ++expected;
    }
    if (allStrings) check(jobs.size() + documents.size() == expected);
  }
  return 0;
}
