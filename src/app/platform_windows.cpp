// Process set-up and the executable's folder on Windows.
#include <Poco/Net/Net.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "app/startup.h"
#include "printer/spooler.h"
#include "sys/restart.h"
#include "sys/wide_windows.h"

namespace app {

void PrepareProcess() {
  // A run started by a restart waits for the run it replaces to end, which frees the ports,
  // the job journal and the log before this one takes them.
  sys::AwaitReplacedProcess();
  // A static build of the network library does not start Winsock by itself.
  Poco::Net::initializeNetwork();
  // No error boxes: a window-less server has nobody to click them away.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The spooler's library is loaded now, before any other thread runs: under Wine, loading it
  // from a request while the browser thread is still inside ShellExecuteW left both threads
  // waiting for good (a first start that opens the browser answered no printer request).
  (void)printer::SystemSpooler();
}

std::string ExecutableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return "";  // longer than any Windows path
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return "";
  return sys::Narrow(std::wstring_view(path).substr(0, slash));
}

}  // namespace app
