// libcurl's socket opener with a handle that is never inherited.
#include <winsock2.h>

#include "sys/curl_socket.h"

namespace sys {

curl_socket_t OpenCurlSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  SOCKET s = ::WSASocketW(address->family, address->socktype, address->protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? CURL_SOCKET_BAD : s;
}

}  // namespace sys
