// Windows test driver for the winspool spooler, run under Wine by win_spooler_test.sh.
//
//   win_spooler_driver list                 the printer names, one per line
//   win_spooler_driver print NAME FILE      one raw job ("Wexlow", "RAW") with the file's bytes
//   win_spooler_driver open-unknown NAME    Open must fail with the system's text for 1801
//   win_spooler_driver open-nul             Open of a name holding a NUL: "invalid argument"
//   win_spooler_driver selftest             the call rules, against recording fake procedures
// Exit status 0 when the command did what it should; failures are printed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "printer/spooler.h"
#include "printer/win_spooler.h"
#include "sys/utf16.h"

namespace {

using printer::SystemSpooler;
namespace ws = printer::winspool;

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// The system's text for a code, read here independently of the spooler.
std::string systemText(DWORD code) {
  wchar_t buffer[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0x0409, buffer, 512, nullptr);
  if (n == 0)
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer, 512, nullptr);
  while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r')) --n;
  std::u16string units(reinterpret_cast<const char16_t*>(buffer), n);
  return sys::Utf16ToUtf8(units);
}

// ---- recording fake procedures ------------------------------------------------------------

struct EnumCall {
  DWORD flags;
  bool nullName;
  DWORD level;
  DWORD size;
};

struct Fake {
  std::vector<EnumCall> enumCalls;
  std::vector<std::u16string> names;  // the printers the fake spooler has
  DWORD firstError = 0;               // when set, the first EnumPrintersW fails with it
  DWORD secondError = 0;              // when set, the second one does
  bool failWithoutCode = false;       // every call fails and leaves the last error at 0
  int openCalls = 0;
  std::u16string openedName;
  std::u16string docName, datatype;
  bool outputFileNull = false;
  DWORD docLevel = 0;
  DWORD writeSize = 0;
  DWORD shortWrite = 0;  // the count WritePrinter reports, unless takeAtMost is set
  DWORD takeAtMost = 0;  // when set, WritePrinter takes and reports at most this many bytes
  int writeCalls = 0;
  std::string received;  // the bytes WritePrinter took, in order
  std::map<std::u16string, std::pair<DWORD, DWORD>> states;  // per port name: Status, cJobs
  std::u16string statusOf;  // the printer GetPrinterW reports on (the one opened last)
} fake;

std::u16string copyWide(LPWSTR text) {
  if (text == nullptr) return u"(null)";
  std::u16string out;
  for (; *text != 0; ++text) out += static_cast<char16_t>(*text);
  return out;
}

BOOL WINAPI fakeEnumPrinters(DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD size,
                             LPDWORD needed, LPDWORD returned) {
  fake.enumCalls.push_back({flags, name == nullptr, level, size});
  if (fake.failWithoutCode) {
    SetLastError(0);
    return FALSE;
  }
  if (fake.enumCalls.size() == 1 && fake.firstError != 0) {
    SetLastError(fake.firstError);
    return FALSE;
  }
  if (fake.enumCalls.size() == 2 && fake.secondError != 0) {
    SetLastError(fake.secondError);
    return FALSE;
  }
  // Layout as the spooler makes it: the entries first, then the texts they point at.
  size_t entries = fake.names.size() * sizeof(ws::PrinterInfo5);
  size_t total = entries;
  for (const auto& n : fake.names) total += (n.size() + 1) * sizeof(wchar_t);
  *needed = static_cast<DWORD>(total);
  if (fake.names.empty()) {
    *returned = 0;
    return TRUE;
  }
  if (size < total) {
    *returned = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wchar_t* text = reinterpret_cast<wchar_t*>(buffer + entries);
  for (size_t i = 0; i < fake.names.size(); ++i) {
    ws::PrinterInfo5 info{};
    info.pPrinterName = text;
    for (char16_t u : fake.names[i]) *text++ = static_cast<wchar_t>(u);
    *text++ = 0;
    std::memcpy(buffer + i * sizeof info, &info, sizeof info);
  }
  *returned = static_cast<DWORD>(fake.names.size());
  return TRUE;
}

BOOL WINAPI fakeOpenPrinter(LPWSTR name, LPHANDLE printer, LPVOID) {
  ++fake.openCalls;
  fake.openedName = copyWide(name);
  fake.statusOf = fake.openedName;
  if (fake.failWithoutCode) {
    SetLastError(0);
    return FALSE;
  }
  *printer = reinterpret_cast<HANDLE>(0x1234);
  return TRUE;
}

DWORD WINAPI fakeStartDoc(HANDLE, DWORD level, LPBYTE info) {
  auto* doc = reinterpret_cast<ws::DocInfo1*>(info);
  fake.docLevel = level;
  fake.docName = copyWide(doc->pDocName);
  fake.datatype = copyWide(doc->pDatatype);
  fake.outputFileNull = doc->pOutputFile == nullptr;
  if (fake.failWithoutCode) {
    SetLastError(0);
    return 0;
  }
  return 42;
}

BOOL WINAPI fakeWrite(HANDLE, LPVOID buffer, DWORD size, LPDWORD written) {
  fake.writeSize = size;
  ++fake.writeCalls;
  DWORD taken = fake.takeAtMost != 0 ? std::min(size, fake.takeAtMost) : fake.shortWrite;
  fake.received.append(static_cast<const char*>(buffer), std::min(size, taken));
  *written = taken;
  return TRUE;
}

BOOL WINAPI fakeHandleCall(HANDLE) {
  if (fake.failWithoutCode) {
    SetLastError(0);
    return FALSE;
  }
  return TRUE;
}

// PRINTER_INFO_2 of the printer opened last, whose name doubles as its port name: the
// entry first, then the port name it points at.
BOOL WINAPI fakeGetPrinter(HANDLE, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  if (level != 2) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  const std::u16string& port = fake.statusOf;
  const DWORD total =
      static_cast<DWORD>(sizeof(ws::PrinterInfo2) + (port.size() + 1) * sizeof(wchar_t));
  *needed = total;
  if (size < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  ws::PrinterInfo2 info{};
  wchar_t* text = reinterpret_cast<wchar_t*>(buffer + sizeof info);
  info.pPortName = text;
  for (char16_t u : port) *text++ = static_cast<wchar_t>(u);
  *text = 0;
  auto state = fake.states[port];
  info.Status = state.first;
  info.cJobs = state.second;
  std::memcpy(buffer, &info, sizeof info);
  return TRUE;
}

ws::Procedures fakeProcedures() {
  ws::Procedures p;
  p.EnumPrintersW = fakeEnumPrinters;
  p.GetPrinterW = fakeGetPrinter;
  p.OpenPrinterW = fakeOpenPrinter;
  p.StartDocPrinterW = fakeStartDoc;
  p.WritePrinter = fakeWrite;
  p.StartPagePrinter = fakeHandleCall;
  p.EndPagePrinter = fakeHandleCall;
  p.EndDocPrinter = fakeHandleCall;
  p.ClosePrinter = fakeHandleCall;
  return p;
}

void resetFake() { fake = Fake{}; }

std::string str(const std::u16string& s) { return sys::Utf16ToUtf8(s); }

int selftest() {
  ws::Procedures procedures = fakeProcedures();
  auto owned = ws::NewSpooler(procedures);
  auto& spooler = *owned;

  {  // states: the status bits as reasons, stopped before printing, TCP/IP ports as devices
    resetFake();
    fake.names = {u"IP_10.1.2.3", u"USB001", u"192.168.0.9", u"IP_10.1.2"};
    fake.states[u"IP_10.1.2.3"] = {0x00000001 | 0x00000010, 3};  // paused, paper out
    fake.states[u"USB001"] = {0x00000400, 1};                    // printing
    fake.states[u"192.168.0.9"] = {0, 0};
    fake.states[u"IP_10.1.2"] = {0, 2};  // jobs waiting, no status bit
    auto list = spooler.ReadStatus();
    check(list.has_value() && list->size() == 4, "four states read");
    if (list && list->size() == 4) {
      using State = printer::PrinterStatus::State;
      const auto& a = (*list)[0];
      check(a.state == State::Stopped && a.jobs == 3 &&
                a.reasons == std::vector<std::string>{"paused", "paper-out"} &&
                a.device == "socket://10.1.2.3:9100",
            "paused with paper out: stopped, 3 jobs, both reasons, TCP device");
      const auto& b = (*list)[1];
      check(b.state == State::Printing && b.jobs == 1 && b.device.empty(),
            "printing on USB: no device");
      const auto& c = (*list)[2];
      check(c.state == State::Idle && c.reasons.empty() && c.device == "socket://192.168.0.9:9100",
            "idle on a bare address port");
      const auto& d = (*list)[3];
      check(d.state == State::Printing && d.device.empty(), "jobs waiting; no address port");
    }
  }
  {  // a printer that cannot be opened keeps the unknown state, with the reason
    resetFake();
    fake.names = {u"gone"};
    fake.failWithoutCode = false;
    ws::Procedures broken = fakeProcedures();
    broken.GetPrinterW = nullptr;
    auto other = ws::NewSpooler(broken);
    auto list = other->ReadStatus();
    check(list.has_value() && list->size() == 1 &&
              (*list)[0].state == printer::PrinterStatus::State::Unknown &&
              !(*list)[0].message.empty(),
          "a missing GetPrinterW leaves the state unknown with a message");
  }
  {  // no printers: one call, with flags 6, level 5, no server name and a one-byte buffer
    resetFake();
    auto names = spooler.ReadNames();
    check(names.has_value() && names->empty(), "no printers gives an empty list");
    check(fake.enumCalls.size() == 1, "no printers: exactly one EnumPrintersW call");
    if (!fake.enumCalls.empty()) {
      const auto& c = fake.enumCalls[0];
      check(c.flags == 6 && c.nullName && c.level == 5 && c.size == 1,
            "first EnumPrintersW call has flags 6, no name, level 5, size 1");
    }
  }
  {  // printers: two calls, the second with the reported size; texts converted
    resetFake();
    std::u16string longName(1500, u'x');
    fake.names = {u"Zebra ZT410", u"\u00C9tiquettes \U0001F5A8", std::u16string{u'a', 0xD800, u'b'},
                  longName};
    auto names = spooler.ReadNames();
    check(fake.enumCalls.size() == 2, "printers: exactly two EnumPrintersW calls");
    check(names.has_value() && names->size() == 4, "four names read");
    if (names && names->size() == 4) {
      check((*names)[0] == "Zebra ZT410", "plain name");
      check((*names)[1] == "\xC3\x89tiquettes \xF0\x9F\x96\xA8", "name beyond ASCII");
      check((*names)[2] ==
                "a\xEF\xBF\xBD"
                "b",
            "unpaired surrogate becomes U+FFFD");
      check((*names)[3] == std::string(1024, 'x'), "a name is read up to 1024 units");
    }
  }
  {  // the second call is made with a buffer of exactly the size the first reported
    resetFake();
    fake.names = {u"one", u"two"};
    DWORD needed = 0;
    DWORD returned = 0;
    fakeEnumPrinters(6, nullptr, 5, nullptr, 0, &needed, &returned);
    fake.enumCalls.clear();
    (void)spooler.ReadNames();
    check(fake.enumCalls.size() == 2 && fake.enumCalls[1].size == needed,
          "second EnumPrintersW call uses the reported size");
  }
  {  // past 1024 printers every entry is read
    resetFake();
    for (int i = 0; i < 1500; ++i) {
      std::string n = "p" + std::to_string(i);
      fake.names.emplace_back(n.begin(), n.end());
    }
    auto names = spooler.ReadNames();
    check(names.has_value() && names->size() == 1500 && names->back() == "p1499",
          "all 1500 printers are listed");
  }
  {  // a first failure other than 122 is returned at once
    resetFake();
    fake.firstError = 1722;  // RPC_S_SERVER_UNAVAILABLE
    auto names = spooler.ReadNames();
    check(!names.has_value() && fake.enumCalls.size() == 1, "other first failure: one call");
    if (!names) {
      check(names.error().message == systemText(1722),
            "message is the system's text: " + names.error().message);
      check(!names.error().message.empty() && names.error().message.back() != '\n' &&
                names.error().message.back() != '\r',
            "message has no closing line break");
    }
  }
  {  // a failing second call is returned; there is no third
    resetFake();
    fake.names = {u"one"};
    fake.secondError = 5;  // ERROR_ACCESS_DENIED
    auto names = spooler.ReadNames();
    check(!names.has_value() && fake.enumCalls.size() == 2, "second failure: no third call");
    if (!names) check(names.error().message == systemText(5), "second failure's message");
  }
  {  // a failure without a last error code is the invalid-argument error
    resetFake();
    fake.failWithoutCode = true;
    auto names = spooler.ReadNames();
    check(!names && names.error().message == "invalid argument", "ReadNames code 0");
    auto opened = spooler.Open("zebra");
    check(!opened && opened.error().message == "invalid argument", "OpenPrinterW code 0");
  }
  {  // a NUL in a name fails before any spooler call
    resetFake();
    auto opened = spooler.Open(std::string_view("ab\0c", 4));
    check(!opened && opened.error().message == "invalid argument", "NUL name is invalid");
    check(fake.openCalls == 0, "NUL name: OpenPrinterW is not called");
  }
  {  // UTF-8 to UTF-16, bad bytes as U+FFFD; the document record; the write count
    resetFake();
    auto opened = spooler.Open("Zebra \xC3\xA9 \xFF");
    check(opened.has_value(), "fake Open succeeds");
    check(fake.openedName == u"Zebra \u00E9 \uFFFD", "name converted: " + str(fake.openedName));
    if (opened) {
      auto& p = **opened;
      check(p.StartDocument("Wexlow", "RAW").has_value(), "StartDocument");
      check(fake.docLevel == 1 && fake.docName == u"Wexlow" && fake.datatype == u"RAW" &&
                fake.outputFileNull,
            "DOC_INFO_1 level 1 {Wexlow, null, RAW}");
      check(!p.StartDocument("Wexlow", std::string_view("R\0W", 3)).has_value(),
            "NUL datatype is invalid");
      fake.shortWrite = 3;
      std::string data(10, 'z');
      auto written = p.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      check(fake.writeSize == 10, "WritePrinter gets the byte count");
      check(written.has_value() && *written == 3, "a short write count is returned as is");
      check(p.StartPage().has_value() && p.EndPage().has_value() && p.EndDocument().has_value(),
            "page and document calls");
      check(p.Close().has_value(), "Close");
    }
  }
  {  // a spooler that takes a document in parts: every byte arrives once, in order, whether
     // the whole job is sent at once or piece by piece on an opened printer
    std::string document;
    for (int i = 0; i < 700; ++i) document.push_back(static_cast<char>(i % 251));
    for (DWORD chunk : {DWORD{1}, DWORD{5}, DWORD{256}, DWORD{4096}}) {
      const std::string what = " (at most " + std::to_string(chunk) + " bytes a call)";
      resetFake();
      fake.takeAtMost = chunk;
      auto job = spooler.SubmitJob("zebra", "Wexlow", "RAW", document);
      check(job.has_value(), "a job taken in parts succeeds" + what);
      check(fake.received == document, "a job taken in parts arrives whole and in order" + what);
      check(fake.writeCalls == static_cast<int>((document.size() + chunk - 1) / chunk),
            "each call after a short one carries only the rest" + what);

      resetFake();
      fake.takeAtMost = chunk;
      auto opened = spooler.Open("zebra");
      check(opened.has_value(), "fake Open succeeds" + what);
      if (opened) {
        auto& p = **opened;
        std::string_view all(document);
        bool written = printer::WriteAll(p, all.substr(0, 333)).has_value() &&
                       printer::WriteAll(p, all.substr(333)).has_value();
        check(written, "pieces taken in parts are written" + what);
        check(fake.received == document, "pieces taken in parts arrive whole and in order" + what);
        (void)p.Close();
      }
    }
    // A call that takes nothing and reports no failure ends the job, not in an endless loop.
    resetFake();
    auto job = spooler.SubmitJob("zebra", "Wexlow", "RAW", document);
    check(!job && job.error().step == "Write" &&
              job.error().message == "the spooler took 0 of 700 bytes",
          "a write that takes nothing fails the job: " +
              (job ? std::string("ok") : job.error().step + ": " + job.error().message));
    check(fake.writeCalls == 1, "a write that takes nothing is not repeated");
  }
  {  // a Windows code without a system message
    resetFake();
    fake.firstError = 0x20001234;
    auto names = spooler.ReadNames();
    check(!names && names.error().message == "winapi error #536875572",
          "code without a message: " + (names ? std::string("ok") : names.error().message));
  }
  std::printf(failures == 0 ? "selftest ok\n" : "selftest: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "list" && argc == 2) {
    auto names = SystemSpooler().ReadNames();
    if (!names) {
      std::printf("ReadNames failed: %s\n", names.error().message.c_str());
      return 1;
    }
    for (const auto& n : *names) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (command == "status" && argc == 2) {
    auto list = SystemSpooler().ReadStatus();
    if (!list) {
      std::printf("ReadStatus failed: %s\n", list.error().message.c_str());
      return 1;
    }
    // One line per printer: name, state, jobs, the reasons joined by "+", the device ("-" for
    // none), the message.
    for (const auto& s : *list) {
      std::string reasons;
      for (const auto& r : s.reasons) reasons += (reasons.empty() ? "" : "+") + r;
      std::printf("%s %s %d %s %s %s\n", s.name.c_str(),
                  std::string(printer::StateName(s.state)).c_str(), s.jobs,
                  reasons.empty() ? "-" : reasons.c_str(),
                  s.device.empty() ? "-" : s.device.c_str(), s.message.c_str());
    }
    return 0;
  }
  if (command == "print" && argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto opened = SystemSpooler().Open(argv[2]);
    if (!opened) {
      std::printf("Open failed: %s\n", opened.error().message.c_str());
      return 1;
    }
    auto& p = **opened;
    auto report = [](const char* what, const std::expected<void, printer::Error>& r) {
      std::printf("%s: %s\n", what, r ? "ok" : r.error().message.c_str());
    };
    report("StartDocument", p.StartDocument("Wexlow", "RAW"));
    report("StartPage", p.StartPage());
    auto written = p.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    std::printf("Write: %s\n",
                written ? std::to_string(*written).c_str() : written.error().message.c_str());
    report("EndPage", p.EndPage());
    report("EndDocument", p.EndDocument());  // Wine may report a failure here; the sink decides
    report("Close", p.Close());
    return 0;
  }
  if (command == "open-unknown" && argc == 3) {
    auto opened = SystemSpooler().Open(argv[2]);
    check(!opened.has_value(), "Open of an unknown printer fails");
    if (!opened) {
      std::printf("%s\n", opened.error().message.c_str());
      check(opened.error().message == systemText(ERROR_INVALID_PRINTER_NAME),
            "the message is the system's text for ERROR_INVALID_PRINTER_NAME (" +
                systemText(ERROR_INVALID_PRINTER_NAME) + ")");
    }
    return failures == 0 ? 0 : 1;
  }
  if (command == "open-nul" && argc == 2) {
    auto opened = SystemSpooler().Open(std::string_view("wine_zebra\0x", 12));
    check(!opened && opened.error().message == "invalid argument", "NUL name: invalid argument");
    return failures == 0 ? 0 : 1;
  }
  if (command == "selftest" && argc == 2) return selftest();
  std::fprintf(
      stderr,
      "usage: win_spooler_driver list|print NAME FILE|open-unknown NAME|open-nul|selftest\n");
  return 2;
}
