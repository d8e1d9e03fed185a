// What the heartbeat's HTTP client takes from the platform.
#pragma once

#include <curl/curl.h>

namespace heartbeat::platform {

// libcurl's socket opener (CURLOPT_OPENSOCKETFUNCTION): the socket libcurl asks for, made
// close-on-exec (not inheritable) at its creation so no child process ever holds it.
curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address);

}  // namespace heartbeat::platform
