// The heartbeat's platform calls on Windows.
#include <winsock2.h>

#include "heartbeat/platform.h"

namespace heartbeat::platform {

curl_socket_t OpenSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::WSASocketW(address->family, address->socktype, address->protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace heartbeat::platform
