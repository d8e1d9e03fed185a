// Fuzzes the printing of heartbeat replies: whatever the remote service answers, every job that
// reaches the spooler or Ghostscript is a label of the reply, goes to the default printer, and
// a well-formed reply loses none of its labels.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/config.h"
#include "heartbeat/heartbeat.h"
#include "printroad/dispatch.h"
#include "support/fake_spooler.h"
#include "util/base64.h"
#include "util/json_read.h"

namespace {

using util::json::Value;

// Ends the run with the line of the property that failed.
void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property failed\n", where.file_name(), where.line());
  std::abort();
}

// What every string of the tree (keys too) decodes to as base64, where it does.
void decodedStrings(const Value& v, std::set<std::string>& out) {
  auto add = [&out](const std::string& text) {
    if (auto decoded = util::DecodeBase64(text)) out.insert(std::move(*decoded));
  };
  if (v.kind == Value::Kind::String) add(v.text);
  for (const auto& item : v.items) decodedStrings(item, out);
  for (const auto& m : v.members) {
    add(m.key);
    decodedStrings(m.value, out);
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
  printroad::Backend backend(&spooler);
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

  std::set<std::string> labels;
  auto tree = util::json::Parse(body);
  if (tree) decodedStrings(*tree, labels);

  // Nothing is printed that the reply did not carry.
  const auto jobs = spooler.Jobs();
  for (const auto& job : jobs) {
    check(job.printer == "zebra" && job.datatype == "RAW" && job.closed);
    check(!job.data.empty() && !job.data.starts_with("%PDF-") &&
          !job.data.starts_with("%!PS-Adobe-"));
    check(labels.contains(job.data));
  }
  for (const auto& document : documents) {
    check(document.starts_with("%PDF-") || document.starts_with("%!PS-Adobe-"));
    check(labels.contains(document));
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
