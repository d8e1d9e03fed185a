// libcurl linked into the program (the static Windows build): the table holds its functions.
#include <mutex>

#include "sys/curl_api.h"

namespace sys {

const CurlLibrary& Curl() {
  static std::once_flag once;
  static CurlLibrary library;
  std::call_once(once, [] {
#define PRINTSERVER_CURL_DIRECT(name) library.api.name = &::curl_##name;
    PRINTSERVER_CURL_FUNCTIONS(PRINTSERVER_CURL_DIRECT)
#undef PRINTSERVER_CURL_DIRECT
    if (library.api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      library.error = "cannot initialise libcurl: curl_global_init failed";
      library.api = CurlApi{};
    }
  });
  return library;
}

}  // namespace sys
