// libcurl opened at run time on the first request that needs it.
#include <mutex>

#include "sys/curl_api.h"
#include "sys/dynlib.h"

namespace sys {
namespace {

CurlLibrary loadCurl() {
  CurlLibrary library;
  library.error = LoadLibrarySymbols("libcurl.so.4", "libcurl", [&](const Resolve& resolve) {
#define PRINTSERVER_CURL_RESOLVE(name) \
  library.api.name = reinterpret_cast<decltype(library.api.name)>(resolve("curl_" #name));
    PRINTSERVER_CURL_FUNCTIONS(PRINTSERVER_CURL_RESOLVE)
#undef PRINTSERVER_CURL_RESOLVE
  });
  if (library.error.empty() && library.api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    library.error = "cannot load the libcurl library: curl_global_init failed";
  if (!library.error.empty()) library.api = CurlApi{};
  return library;
}

}  // namespace

const CurlLibrary& Curl() {
  static std::once_flag once;
  static CurlLibrary library;
  std::call_once(once, [] { library = loadCurl(); });
  return library;
}

}  // namespace sys
