// Fuzzes the reading of queue messages (a JSON object with a base64 label and a printer, or a
// bare base64 label): at most one job per message, its bytes and its printer come from the
// message or the configuration, and a bare base64 label is never lost.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <source_location>
#include <string>
#include <string_view>

#include "app/queues.h"
#include "configuration/config.h"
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

void strings(const Value& v, std::set<std::string>& out) {
  if (v.kind == Value::Kind::String) out.insert(v.text);
  for (const auto& item : v.items) strings(item, out);
  for (const auto& m : v.members) strings(m.value, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  // Printers a message may name: the fuzzer finds these short names quickly.
  fake::FakeSpooler spooler({"zebra", "a", "b"});
  printroad::Backend backend(&spooler);
  configuration::Config config;
  config.SetPrinter("zebra");
  const printroad::Printer connection("conn", &backend);

  app::processMessage(body, config, connection);
  check(connection.Name() == "conn");

  std::set<std::string> texts;
  auto tree = util::json::Parse(body);
  if (tree) strings(*tree, texts);
  const auto decodedBody = util::DecodeBase64(body);

  size_t opens = 0;
  for (const auto& call : spooler.Calls()) {
    if (call.op != "Open") continue;
    ++opens;
    check(call.printer == "zebra" || texts.contains(call.printer));
  }
  check(opens <= 1);
  const auto jobs = spooler.Jobs();
  for (const auto& job : jobs) {
    check(!job.data.empty() && job.closed);
    bool fromBody = decodedBody && *decodedBody == job.data;
    bool fromJSON = false;
    for (const auto& text : texts) {
      auto decoded = util::DecodeBase64(text);
      fromJSON = fromJSON || (decoded && *decoded == job.data);
    }
    check(fromBody || fromJSON);
  }

  // A body that is not a JSON object but decodes as base64 is one label for the default
  // printer.
  const bool object =
      tree && (tree->kind == Value::Kind::Object || tree->kind == Value::Kind::Null);
  if (!object && decodedBody && !decodedBody->empty()) {
    check(jobs.size() == 1 && jobs[0].printer == "zebra" && jobs[0].data == *decodedBody);
  }
  return 0;
}
