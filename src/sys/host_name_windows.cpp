// The host name with GetComputerNameExW (no Winsock start needed).
#include <windows.h>

#include "sys/host_name.h"
#include "sys/wide_windows.h"

namespace sys {

std::expected<std::string, std::string> HostName() {
  wchar_t buffer[256];
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) {
    return std::unexpected("gethostname: " + ErrorText(::GetLastError()));
  }
  return Narrow(std::wstring_view(buffer, size));
}

}  // namespace sys
