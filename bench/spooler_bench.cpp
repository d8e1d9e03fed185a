// Benchmarks one raw print job (open, document, page, 1 KB write, end, close) through the CUPS
// spooler into the private test printer stack.
#include <benchmark/benchmark.h>

#include <string>

#include "printer/spooler.h"
#include "support/printer_stack.h"

namespace {

testsupport::PrinterStack& stack() { return testsupport::PrinterStack::Shared({"bench_printer"}); }

// The spooler calls of one job, in the order the print dispatch makes them.
void printOnce(const std::string& data) {
  auto opened = printer::SystemSpooler().Open("bench_printer");
  if (!opened) throw std::runtime_error(opened.error().message);
  auto& p = **opened;
  auto started = p.StartDocument("Wexlow", "RAW");
  if (!started) throw std::runtime_error(started.error().message);
  (void)p.StartPage();
  (void)p.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  (void)p.EndPage();
  auto ended = p.EndDocument();
  if (!ended) throw std::runtime_error(ended.error().message);
  (void)p.Close();
}

const std::string kLabel = [] {
  std::string data = "^XA^FO50,50^A0N,40,40^FD";
  while (data.size() < 1024 - 9) data += 'L';
  return data + "^FS^XZ\r\n\n";
}();

// Until the spooler has taken the job (what a caller of PrintRaw waits for).
void BM_PrintRaw1KB(benchmark::State& state) {
  stack();
  for (auto _ : state) printOnce(kLabel);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLabel.size()));
}
BENCHMARK(BM_PrintRaw1KB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Until the job's bytes have reached the printer (the sink).
void BM_PrintRaw1KBDelivered(benchmark::State& state) {
  auto& s = stack();
  // Jobs of the other benchmark may still be on their way; each iteration waits for its own.
  if (!s.WaitUntilIdle()) state.SkipWithError("the scheduler did not settle");
  for (auto _ : state) {
    size_t before = s.JobCount();
    printOnce(kLabel);
    if (s.WaitForJobs(before, 1).empty()) {
      state.SkipWithError("the job did not reach the sink");
      break;
    }
  }
}
BENCHMARK(BM_PrintRaw1KBDelivered)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
