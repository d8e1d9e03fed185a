// libcurl's socket opener for every libcurl client of the server.
#pragma once

#include <curl/curl.h>

namespace sys {

// For CURLOPT_OPENSOCKETFUNCTION: the socket libcurl asks for, not inherited by child
// processes from its creation on; CURL_SOCKET_BAD when it cannot be made.
curl_socket_t OpenCurlSocket(void* unused, curlsocktype purpose, struct curl_sockaddr* address);

}  // namespace sys
