// Socket settings of the listeners with the Winsock calls, and the content types the Windows
// registry keeps for file extensions.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include "sys/wide_windows.h"
#include "webserver/platform.h"

namespace webserver {

void markNoInherit(const Poco::Net::Socket& socket) {
  SOCKET s = socket.impl()->sockfd();
  if (s == INVALID_SOCKET) return;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

void bindListening(Poco::Net::ServerSocket& socket, const Poco::Net::SocketAddress& address,
                   bool ipv6Only) {
  // The option must be set on the system socket before bind, so make it first.
  socket.init(address.af());
  socket.impl()->setOption(SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  if (address.family() == Poco::Net::SocketAddress::IPv6) {
    socket.bind6(address, false, false, ipv6Only);
  } else {
    socket.bind(address, false, false);
  }
}

SocketHandle duplicateSocket(const Poco::Net::Socket& socket) {
  SOCKET s = socket.impl()->sockfd();
  if (s == INVALID_SOCKET) return kNoSocket;
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) != 0) return kNoSocket;
  SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return copy == INVALID_SOCKET ? kNoSocket : copy;
}

void shutdownSocket(SocketHandle handle) { ::shutdown(handle, SD_BOTH); }

void closeSocket(SocketHandle handle) { ::closesocket(handle); }

// Winsock raises no signal for a closed peer.
int sendFlags() { return 0; }

// HKEY_CLASSES_ROOT\<extension>, value "Content Type" (a string), as programs register them.
std::optional<std::string> registeredContentType(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  HKEY key = nullptr;
  std::wstring name = sys::Widen(extension);
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string> type;
  wchar_t value[256];
  DWORD size = sizeof value;
  DWORD kind = 0;
  if (::RegQueryValueExW(key, L"Content Type", nullptr, &kind, reinterpret_cast<BYTE*>(value),
                         &size) == ERROR_SUCCESS &&
      (kind == REG_SZ || kind == REG_EXPAND_SZ)) {
    std::wstring_view text(value, size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
    if (!text.empty()) type = sys::Narrow(text);
  }
  ::RegCloseKey(key);
  return type;
}

MachineNames machineNames() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return {"Windows", "amd64"};
    case PROCESSOR_ARCHITECTURE_INTEL:
      return {"Windows", "x86"};
    case PROCESSOR_ARCHITECTURE_ARM64:
      return {"Windows", "arm64"};
    case PROCESSOR_ARCHITECTURE_ARM:
      return {"Windows", "arm"};
    default:
      return {"Windows", ""};
  }
}

}  // namespace webserver
