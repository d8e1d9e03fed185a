// The heartbeat's platform calls on Linux.
#include <sys/socket.h>

#include "heartbeat/platform.h"

namespace heartbeat::platform {

curl_socket_t OpenSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace heartbeat::platform
