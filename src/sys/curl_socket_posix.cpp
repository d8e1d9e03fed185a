// libcurl's socket opener with SOCK_CLOEXEC.
#include <sys/socket.h>

#include "sys/curl_socket.h"

namespace sys {

curl_socket_t OpenCurlSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace sys
