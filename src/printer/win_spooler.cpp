// The spooler seam on Windows: the procedures of winspool.drv, loaded once on first use.
#include "printer/win_spooler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer/spooler.h"
#include "sys/lazy_library.h"
#include "sys/utf16.h"

namespace printer {
namespace winspool {
namespace {

constexpr DWORD kEnumLocalAndConnections = 2 | 4;  // PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS
constexpr DWORD kInsufficientBuffer = 122;         // ERROR_INSUFFICIENT_BUFFER
constexpr DWORD kProcNotFound = 127;               // ERROR_PROC_NOT_FOUND
constexpr size_t kMaxNameUnits = 1024;
constexpr DWORD kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER: no such job
constexpr DWORD kMaxJobs = 0xffff;       // jobs of one queue listed at most
constexpr DWORD kJobControlDelete = 5;   // JOB_CONTROL_DELETE

// JOB_STATUS_* bits.
constexpr DWORD kJobPaused = 0x1, kJobError = 0x2, kJobDeleting = 0x4, kJobSpooling = 0x8,
                kJobPrinting = 0x10, kJobOffline = 0x20, kJobPaperOut = 0x40, kJobPrinted = 0x80,
                kJobDeleted = 0x100, kJobBlocked = 0x200, kJobUserIntervention = 0x400,
                kJobComplete = 0x1000;

void bindWinspool(Procedures& p, const sys::Resolve& resolve) {
  sys::BindSymbol(p.GetDefaultPrinterW, resolve, "GetDefaultPrinterW");
  sys::BindSymbol(p.ClosePrinter, resolve, "ClosePrinter");
  sys::BindSymbol(p.OpenPrinterW, resolve, "OpenPrinterW");
  sys::BindSymbol(p.StartDocPrinterW, resolve, "StartDocPrinterW");
  sys::BindSymbol(p.EndDocPrinter, resolve, "EndDocPrinter");
  sys::BindSymbol(p.WritePrinter, resolve, "WritePrinter");
  sys::BindSymbol(p.StartPagePrinter, resolve, "StartPagePrinter");
  sys::BindSymbol(p.EndPagePrinter, resolve, "EndPagePrinter");
  sys::BindSymbol(p.EnumPrintersW, resolve, "EnumPrintersW");
  sys::BindSymbol(p.GetPrinterW, resolve, "GetPrinterW");
  sys::BindSymbol(p.EnumJobsW, resolve, "EnumJobsW");
  sys::BindSymbol(p.SetJobW, resolve, "SetJobW");
}

// winspool.drv from the system folder, loaded by the first spooler call.
const sys::LibraryTable<Procedures>& winspoolLibrary() {
  static sys::LazyLibrary<Procedures> library("winspool.drv", "winspool", bindWinspool);
  return library.Get();
}

// A failed call: the Windows error code, where 0 stands for the invalid-argument error.
using Code = DWORD;
using Result = std::expected<void, Code>;

// The error of a call that returned zero: the thread's last error as the call left it.
Code lastCode() { return GetLastError(); }

// The thin wrappers: one call each, with the spooler's own arguments.

Result OpenPrinter(const Procedures& p, LPWSTR name, HANDLE* printer, LPVOID defaults) {
  auto call = p.OpenPrinterW;
  if (call == nullptr) return std::unexpected(kProcNotFound);
  if (call(name, printer, defaults) == 0) return std::unexpected(lastCode());
  return {};
}

[[nodiscard]] std::expected<DWORD, Code> StartDocPrinter(const Procedures& p, HANDLE printer,
                                                         DWORD level, DocInfo1* info) {
  auto call = p.StartDocPrinterW;
  if (call == nullptr) return std::unexpected(kProcNotFound);
  DWORD job = call(printer, level, reinterpret_cast<LPBYTE>(info));
  if (job == 0) return std::unexpected(lastCode());
  return job;
}

Result handleCall(const Procedures&, BOOL(WINAPI* call)(HANDLE), HANDLE printer) {
  if (call == nullptr) return std::unexpected(kProcNotFound);
  if (call(printer) == 0) return std::unexpected(lastCode());
  return {};
}

Result StartPagePrinter(const Procedures& p, HANDLE printer) {
  return handleCall(p, p.StartPagePrinter, printer);
}
Result EndPagePrinter(const Procedures& p, HANDLE printer) {
  return handleCall(p, p.EndPagePrinter, printer);
}
Result EndDocPrinter(const Procedures& p, HANDLE printer) {
  return handleCall(p, p.EndDocPrinter, printer);
}
Result ClosePrinter(const Procedures& p, HANDLE printer) {
  return handleCall(p, p.ClosePrinter, printer);
}

Result WritePrinter(const Procedures& p, HANDLE printer, LPVOID buffer, DWORD size,
                    DWORD* written) {
  auto call = p.WritePrinter;
  if (call == nullptr) return std::unexpected(kProcNotFound);
  if (call(printer, buffer, size, written) == 0) return std::unexpected(lastCode());
  return {};
}

Result EnumPrinters(const Procedures& p, DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer,
                    DWORD size, DWORD* needed, DWORD* returned) {
  auto call = p.EnumPrintersW;
  if (call == nullptr) return std::unexpected(kProcNotFound);
  if (call(flags, name, level, buffer, size, needed, returned) == 0)
    return std::unexpected(lastCode());
  return {};
}

Result GetPrinter(const Procedures& p, HANDLE printer, DWORD level, LPBYTE buffer, DWORD size,
                  DWORD* needed) {
  auto call = p.GetPrinterW;
  if (call == nullptr) return std::unexpected(kProcNotFound);
  if (call(printer, level, buffer, size, needed) == 0) return std::unexpected(lastCode());
  return {};
}

Result EnumJobs(const Procedures& p, HANDLE printer, DWORD level, LPBYTE buffer, DWORD size,
                DWORD* needed, DWORD* returned) {
  auto call = p.EnumJobsW;
  if (call == nullptr) return std::unexpected(kProcNotFound);
  if (call(printer, 0, kMaxJobs, level, buffer, size, needed, returned) == 0)
    return std::unexpected(lastCode());
  return {};
}

Result SetJob(const Procedures& p, HANDLE printer, DWORD job, DWORD command) {
  auto call = p.SetJobW;
  if (call == nullptr) return std::unexpected(kProcNotFound);
  if (call(printer, job, 0, nullptr, command) == 0) return std::unexpected(lastCode());
  return {};
}

// The system's text for a Windows error code, in US English when there is one, else in the
// default language, without the closing line break; "winapi error #<code>" when it has none.
std::string messageFor(DWORD code) {
  constexpr DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  for (DWORD language : {DWORD{0x0409}, DWORD{0}}) {
    LPWSTR text = nullptr;
    DWORD length =
        FormatMessageW(flags, nullptr, code, language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
      if (text != nullptr) LocalFree(text);
      continue;
    }
    while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r')) --length;
    std::u16string units(reinterpret_cast<const char16_t*>(text), length);
    LocalFree(text);
    return sys::Utf16ToUtf8(units);
  }
  return "winapi error #" + std::to_string(code);
}

Error toError(Code code) {
  if (code == 0) return Error{"invalid argument"};
  return Error{messageFor(code)};
}

std::unexpected<Error> fail(Code code) { return std::unexpected(toError(code)); }

// The UTF-16 form of a text for the spooler; nullopt when it holds a NUL character.
std::optional<std::wstring> wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::u16string units = sys::Utf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

// The name at `text`, up to its terminating zero and at most kMaxNameUnits units.
std::string readName(const wchar_t* text) {
  size_t length = 0;
  while (length < kMaxNameUnits && text[length] != L'\0') ++length;
  std::u16string units(length, u'\0');
  for (size_t i = 0; i < length; ++i) units[i] = static_cast<char16_t>(text[i]);
  return sys::Utf16ToUtf8(units);
}

// The PRINTER_STATUS_* bits and the names they are reported under.
struct StatusBit {
  DWORD bit;
  const char* reason;
};
constexpr StatusBit kStatusBits[] = {
    {0x00000001, "paused"},        {0x00000002, "error"},      {0x00000004, "pending-deletion"},
    {0x00000008, "paper-jam"},     {0x00000010, "paper-out"},  {0x00000020, "manual-feed"},
    {0x00000040, "paper-problem"}, {0x00000080, "offline"},    {0x00000100, "io-active"},
    {0x00000200, "busy"},          {0x00000400, "printing"},   {0x00000800, "output-bin-full"},
    {0x00001000, "not-available"}, {0x00002000, "waiting"},    {0x00004000, "processing"},
    {0x00008000, "initializing"},  {0x00010000, "warming-up"}, {0x00020000, "toner-low"},
    {0x00040000, "no-toner"},      {0x00080000, "page-punt"},  {0x00100000, "user-intervention"},
    {0x00200000, "out-of-memory"}, {0x00400000, "door-open"},  {0x00800000, "server-unknown"},
    {0x01000000, "power-save"},
};
constexpr DWORD kStoppedBits = 0x00000001 | 0x00000002 | 0x00000080 | 0x00001000;
constexpr DWORD kPrintingBits = 0x00000200 | 0x00000400 | 0x00004000;

// The raw TCP address a port name stands for: the standard TCP/IP port monitor names its
// ports after the printer's address ("IP_10.0.0.5", or just "10.0.0.5"), and such a printer
// takes raw jobs on port 9100. Empty for every other port (USB, LPT, files, shares).
std::string deviceOfPort(std::string_view port) {
  if (port.starts_with("IP_")) port.remove_prefix(3);
  int dots = 0;
  int digits = 0;
  for (char c : port) {
    if (c == '.') {
      if (digits == 0) return "";
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return "";
    } else {
      return "";
    }
  }
  if (dots != 3 || digits == 0) return "";
  return "socket://" + std::string(port) + ":9100";
}

class WinPrinter final : public Printer {
 public:
  WinPrinter(const Procedures& procedures, HANDLE handle) : p_(procedures), h_(handle) {}
  // A holder that never called Close must not leak the spooler handle.
  ~WinPrinter() override {
    if (h_ != nullptr) (void)ClosePrinter(p_, h_);
  }

  std::expected<void, Error> StartDocument(std::string_view doc_name,
                                           std::string_view datatype) override {
    auto name = wide(doc_name);
    auto type = wide(datatype);
    if (!name || !type) return fail(0);
    DocInfo1 info{name->data(), nullptr, type->data()};
    auto job = StartDocPrinter(p_, h_, 1, &info);
    if (!job) return fail(job.error());
    job_ = *job;
    return {};
  }

  std::expected<void, Error> StartPage() override { return mapped(StartPagePrinter(p_, h_)); }

  std::expected<uint32_t, Error> Write(const uint8_t* data, size_t size) override {
    // One call carries at most what its 32-bit count can say; the caller sees a short write.
    DWORD count = static_cast<DWORD>(std::min<size_t>(size, MAXDWORD));
    DWORD written = 0;
    if (auto r = WritePrinter(p_, h_, const_cast<uint8_t*>(data), count, &written); !r)
      return fail(r.error());
    return written;
  }

  std::expected<void, Error> EndPage() override { return mapped(EndPagePrinter(p_, h_)); }

  std::expected<void, Error> EndDocument() override { return mapped(EndDocPrinter(p_, h_)); }

  // StartDocPrinter's answer is the spooler's job id.
  uint32_t JobId() const override { return job_; }

  std::expected<void, Error> Close() override {
    HANDLE handle = h_;
    h_ = nullptr;  // a closed handle is gone whatever ClosePrinter answers
    return mapped(ClosePrinter(p_, handle));
  }

 private:
  static std::expected<void, Error> mapped(Result r) {
    if (!r) return fail(r.error());
    return {};
  }

  const Procedures& p_;
  HANDLE h_;
  DWORD job_ = 0;
};

class WinSpooler final : public Spooler {
 public:
  // `unavailable`: why the procedures could not be loaded ("" when they were); every call
  // then fails with it.
  WinSpooler(const Procedures& procedures, std::string unavailable)
      : p_(procedures), unavailable_(std::move(unavailable)) {}

  std::expected<std::unique_ptr<Printer>, Error> Open(std::string_view name) override {
    if (!unavailable_.empty()) return std::unexpected(Error{unavailable_});
    auto wideName = wide(name);
    if (!wideName) return fail(0);
    HANDLE handle = nullptr;
    if (auto r = OpenPrinter(p_, wideName->data(), &handle, nullptr); !r) return fail(r.error());
    return std::make_unique<WinPrinter>(p_, handle);
  }

  // Past 1024 printers every entry the spooler returned is read: the buffer was sized by the
  // spooler for exactly that many, so there is no reason to drop any.
  std::expected<std::vector<std::string>, Error> ReadNames() override {
    if (!unavailable_.empty()) return std::unexpected(Error{unavailable_});
    DWORD needed = 0;
    DWORD returned = 0;
    BYTE probe[1] = {};
    std::unique_ptr<BYTE[]> buffer;
    const BYTE* entries = probe;
    DWORD size = sizeof probe;
    auto first =
        EnumPrinters(p_, kEnumLocalAndConnections, nullptr, 5, probe, size, &needed, &returned);
    if (!first) {
      if (first.error() != kInsufficientBuffer) return fail(first.error());
      size = needed;
      buffer = std::make_unique<BYTE[]>(std::max<DWORD>(size, 1));
      auto second = EnumPrinters(p_, kEnumLocalAndConnections, nullptr, 5, buffer.get(), size,
                                 &needed, &returned);
      if (!second) return fail(second.error());
      entries = buffer.get();
    }
    // Never read past the buffer, whatever count came back.
    size_t count = std::min<size_t>(returned, size / sizeof(PrinterInfo5));
    std::vector<std::string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      PrinterInfo5 entry;
      std::memcpy(&entry, entries + i * sizeof(PrinterInfo5), sizeof entry);
      if (entry.pPrinterName != nullptr) names.push_back(readName(entry.pPrinterName));
    }
    return names;
  }

  // One EnumJobs per printer: a job still in its queue reports its status bits; a job no
  // longer there has left the queue after printing, which counts as completed (the spooler
  // keeps no record of printed jobs).
  std::expected<std::vector<JobStatus>, Error> ReadJobs(const std::vector<JobRef>& jobs) override {
    if (!unavailable_.empty()) return std::unexpected(Error{unavailable_});
    std::vector<JobStatus> out;
    std::vector<std::string> printers;
    for (const auto& job : jobs) {
      if (std::find(printers.begin(), printers.end(), job.printer) == printers.end())
        printers.push_back(job.printer);
    }
    for (const auto& printer : printers) {
      auto queue = readQueue(printer);
      if (!queue) return std::unexpected(queue.error());
      for (const auto& job : jobs) {
        if (job.printer != printer) continue;
        JobStatus status;
        status.job = job;
        auto found = std::find_if(queue->begin(), queue->end(),
                                  [&](const JobStatus& s) { return s.job.id == job.id; });
        if (found == queue->end()) {
          status.state = JobStatus::State::Completed;
          status.reasons.emplace_back("left-the-queue");
        } else {
          status.state = found->state;
          status.reasons = found->reasons;
          status.message = found->message;
        }
        out.push_back(std::move(status));
      }
    }
    // In the order asked.
    std::vector<JobStatus> ordered;
    for (const auto& job : jobs) {
      for (auto& s : out) {
        if (s.job == job) {
          ordered.push_back(s);
          break;
        }
      }
    }
    return ordered;
  }

  std::expected<void, Error> CancelJob(const JobRef& job) override {
    if (!unavailable_.empty()) return std::unexpected(Error{unavailable_});
    auto wideName = wide(job.printer);
    if (!wideName) return fail(0);
    HANDLE handle = nullptr;
    if (auto r = OpenPrinter(p_, wideName->data(), &handle, nullptr); !r) return fail(r.error());
    auto done = SetJob(p_, handle, job.id, kJobControlDelete);
    (void)ClosePrinter(p_, handle);
    // A job no longer in the queue has nothing left to stop.
    if (!done && done.error() != kInvalidParameter) return fail(done.error());
    return {};
  }

  // Each printer's PRINTER_INFO_2: a printer that cannot be opened or read keeps the unknown
  // state, with the system's message.
  std::expected<std::vector<PrinterStatus>, Error> ReadStatus() override {
    auto names = ReadNames();
    if (!names) return std::unexpected(names.error());
    std::vector<PrinterStatus> list;
    list.reserve(names->size());
    for (auto& name : *names) {
      PrinterStatus status;
      status.name = std::move(name);
      if (auto read = readInfo(status); !read) status.message = read.error().message;
      list.push_back(std::move(status));
    }
    return list;
  }

 private:
  // The jobs in `printer`'s queue with their state.
  [[nodiscard]] std::expected<std::vector<JobStatus>, Error> readQueue(const std::string& printer) {
    auto wideName = wide(printer);
    if (!wideName) return fail(0);
    HANDLE handle = nullptr;
    if (auto r = OpenPrinter(p_, wideName->data(), &handle, nullptr); !r) return fail(r.error());
    DWORD needed = 0;
    DWORD returned = 0;
    BYTE probe[1] = {};
    std::unique_ptr<BYTE[]> buffer;
    const BYTE* entries = probe;
    DWORD size = sizeof probe;
    auto first = EnumJobs(p_, handle, 1, probe, size, &needed, &returned);
    Code error = first ? DWORD{0} : first.error();
    if (error == kInsufficientBuffer) {
      size = needed;
      buffer = std::make_unique<BYTE[]>(std::max<DWORD>(size, 1));
      auto second = EnumJobs(p_, handle, 1, buffer.get(), size, &needed, &returned);
      error = second ? DWORD{0} : second.error();
      entries = buffer.get();
    }
    (void)ClosePrinter(p_, handle);
    if (error != 0) return fail(error);
    const size_t count = std::min<size_t>(returned, size / sizeof(JobInfo1));
    std::vector<JobStatus> queue;
    for (size_t i = 0; i < count; ++i) {
      JobInfo1 info;
      std::memcpy(&info, entries + i * sizeof(JobInfo1), sizeof info);
      JobStatus status;
      status.job = {printer, info.JobId};
      const DWORD bits = info.Status;
      if ((bits & (kJobPrinted | kJobComplete)) != 0) {
        status.state = JobStatus::State::Completed;
      } else if ((bits & (kJobDeleting | kJobDeleted)) != 0) {
        status.state = JobStatus::State::Canceled;
      } else if ((bits & (kJobPaused | kJobError | kJobOffline | kJobPaperOut | kJobBlocked |
                          kJobUserIntervention)) != 0) {
        status.state = JobStatus::State::Stopped;
      } else if ((bits & (kJobPrinting | kJobSpooling)) != 0) {
        status.state = JobStatus::State::Printing;
      }
      if (info.pStatus != nullptr) status.message = readName(info.pStatus);
      queue.push_back(std::move(status));
    }
    return queue;
  }

  [[nodiscard]] std::expected<void, Error> readInfo(PrinterStatus& status) {
    auto wideName = wide(status.name);
    if (!wideName) return fail(0);
    HANDLE handle = nullptr;
    if (auto r = OpenPrinter(p_, wideName->data(), &handle, nullptr); !r) return fail(r.error());
    // Asked once for the size, then with a buffer of that size.
    DWORD needed = 0;
    BYTE probe[1] = {};
    Code error = kInsufficientBuffer;
    std::unique_ptr<BYTE[]> buffer;
    if (auto first = GetPrinter(p_, handle, 2, probe, sizeof probe, &needed); !first)
      error = first.error();
    if (error == kInsufficientBuffer && needed >= sizeof(PrinterInfo2)) {
      buffer = std::make_unique<BYTE[]>(needed);
      auto second = GetPrinter(p_, handle, 2, buffer.get(), needed, &needed);
      error = second ? DWORD{0} : second.error();
    }
    (void)ClosePrinter(p_, handle);
    if (!buffer || error != 0) return fail(error != 0 ? error : kInsufficientBuffer);
    PrinterInfo2 info;
    std::memcpy(&info, buffer.get(), sizeof info);
    status.jobs = static_cast<int>(std::min<DWORD>(info.cJobs, 1u << 30));
    for (const auto& entry : kStatusBits) {
      if ((info.Status & entry.bit) != 0) status.reasons.emplace_back(entry.reason);
    }
    if ((info.Status & kStoppedBits) != 0) {
      status.state = PrinterStatus::State::Stopped;
    } else if ((info.Status & kPrintingBits) != 0 || info.cJobs > 0) {
      status.state = PrinterStatus::State::Printing;
    } else {
      status.state = PrinterStatus::State::Idle;
    }
    if (info.pPortName != nullptr) status.device = deviceOfPort(readName(info.pPortName));
    return {};
  }

  const Procedures& p_;
  std::string unavailable_;
};

}  // namespace

std::unique_ptr<Spooler> NewSpooler(const Procedures& procedures) {
  return std::make_unique<WinSpooler>(procedures, "");
}

}  // namespace winspool

Spooler& SystemSpooler() {
  static winspool::WinSpooler spooler(winspool::winspoolLibrary().api,
                                      winspool::winspoolLibrary().error);
  return spooler;
}

}  // namespace printer
