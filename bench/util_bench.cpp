// Speed of base64 decoding, content sniffing and form reading on label-sized inputs.
#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <string>

#include "http/form.h"
#include "util/base64.h"
#include "util/sniff.h"

namespace {

// Times the helpers on inputs built ahead of each state loop, so building them is not measured.
// Payloads come from a generator seeded with 1 on every call, so runs see the same bytes and a
// shorter payload is a prefix of a longer one. Results go through DoNotOptimize, without which the
// compiler could drop the work being timed. BENCHMARK registers each function during static
// initialization, and the main from BENCHMARK_MAIN runs them.
std::string randomBytes(size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A 1 MiB label as a form would carry it.
void BM_DecodeBase64_1MiB(benchmark::State& state) {
  const std::string text = util::EncodeBase64(randomBytes(1 << 20));
  for (auto _ : state) {
    auto decoded = util::DecodeBase64(text);
    benchmark::DoNotOptimize(decoded);
  }
  // The rate counts base64 text, about 1.4 million characters for 1 MiB of data, whereas the
  // encoding benchmark counts raw bytes, so the two rates are not directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64_1MiB);

// The same label wrapped every 76 characters, as mail-style encoders send it.
void BM_DecodeBase64_1MiB_Wrapped(benchmark::State& state) {
  const std::string text = util::EncodeBase64(randomBytes(1 << 20));
  std::string wrapped;
  // substr stops at the end of the text, so the short last line gets its CRLF too.
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  for (auto _ : state) {
    auto decoded = util::DecodeBase64(wrapped);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wrapped.size()));
}
BENCHMARK(BM_DecodeBase64_1MiB_Wrapped);

void BM_EncodeBase64_1MiB(benchmark::State& state) {
  const std::string data = randomBytes(1 << 20);
  for (auto _ : state) {
    auto text = util::EncodeBase64(data);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncodeBase64_1MiB);

// Sniffing a ZPL label: every signature fails, then the 512-byte text scan.
void BM_DetectContentType_ZPL(benchmark::State& state) {
  // Whole 45-byte lines are added until 4096 bytes are reached: 92 lines, 4140 bytes, well beyond
  // the scanned part.
  std::string zpl;
  while (zpl.size() < 4096) zpl += "^XA^FO50,50^A0N,50,50^FDShipping label^FS^XZ\n";
  for (auto _ : state) benchmark::DoNotOptimize(util::DetectContentType(zpl));
}
BENCHMARK(BM_DetectContentType_ZPL);

void BM_DetectContentType_PNG(benchmark::State& state) {
  const std::string png = "\x89PNG\r\n\x1A\n" + randomBytes(4096);
  for (auto _ : state) benchmark::DoNotOptimize(util::DetectContentType(png));
}
BENCHMARK(BM_DetectContentType_PNG);

void BM_ParseForm_URLEncodedMillionFields(benchmark::State& state) {
  std::string body;
  // Argument 0 repeats one field, "a=1&", a million times (4 MB); argument 1 makes every name
  // distinct with an empty value, "0=&", "1=&" and so on (about 7.9 MB).
  for (int i = 0; i < 1'000'000; ++i) body += state.range(0) ? std::to_string(i) + "=&" : "a=1&";
  for (auto _ : state) {
    // Parsing consumes the stream, so each iteration needs a new one, and copying the body into it
    // is part of the measured time.
    std::istringstream in(body);
    auto form = http::ParseForm("application/x-www-form-urlencoded", "", &in);
    benchmark::DoNotOptimize(form.Has("a"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseForm_URLEncodedMillionFields)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A form post with a 1 MiB base64 label.
void BM_ParseForm_URLEncodedLabel(benchmark::State& state) {
  const std::string body = "printer=Zebra&label=" + util::EncodeBase64(randomBytes(1 << 20));
  for (auto _ : state) {
    std::istringstream in(body);
    auto form = http::ParseForm("application/x-www-form-urlencoded", "", &in);
    benchmark::DoNotOptimize(form.Value("label"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseForm_URLEncodedLabel)->Unit(benchmark::kMillisecond);

// A multipart upload of an 8 MiB picture.
void BM_ParseForm_MultipartUpload(benchmark::State& state) {
  const std::string boundary = "----formBoundary7MA4YWxkTrZu0gW";
  // The CRLF before the closing delimiter belongs to the delimiter, not to the picture's bytes.
  const std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" +
      randomBytes(8 << 20) + "\r\n--" + boundary + "--\r\n";
  for (auto _ : state) {
    std::istringstream in(body);
    auto form = http::ParseForm("multipart/form-data; boundary=" + boundary, "", &in);
    benchmark::DoNotOptimize(form.HasFile("file"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseForm_MultipartUpload)->Unit(benchmark::kMillisecond);

// Countless tiny parts: the memory allowance refuses the body after about 200 000 of them.
void BM_ParseForm_MultipartMillionParts(benchmark::State& state) {
  std::string body;
  // Each part takes 52 bytes, so the body is about 52 MB. No byte rate is set below, since
  // body.size() would also count the parts after the refusal.
  for (int i = 0; i < 1'000'000; ++i)
    body += "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  body += "--b--\r\n";
  for (auto _ : state) {
    std::istringstream in(body);
    auto form = http::ParseForm("multipart/form-data; boundary=b", "", &in);
    benchmark::DoNotOptimize(form.Has("a"));
  }
}
BENCHMARK(BM_ParseForm_MultipartMillionParts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
