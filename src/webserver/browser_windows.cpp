// Opening an address in the default browser through the shell (ShellExecuteW), as Windows
// programs do; the browser is not our child and outlives the server.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include "sys/wide_windows.h"
#include "webserver/browser.h"

namespace webserver {

std::expected<void, std::string> OpenBrowser(const std::string& url) {
  // The shell may hand the address to a COM server; it asks for a single-threaded apartment.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring address = sys::Widen(url);
  HINSTANCE rc =
      ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  DWORD error = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  auto code = reinterpret_cast<INT_PTR>(rc);
  // Values up to 32 are errors (the old WinExec codes); the thread's last error says more.
  if (code <= 32) {
    return std::unexpected("open " + url + ": " +
                           sys::ErrorText(error != 0 ? error : static_cast<DWORD>(code)));
  }
  return {};
}

}  // namespace webserver
