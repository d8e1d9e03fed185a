// libcurl opened at run time on the first request that needs it.
#include "sys/curl_api.h"

namespace sys {
namespace {

void bindCurl(CurlApi& api, const Resolve& resolve) {
#define PRINTSERVER_CURL_BIND(name) BindSymbol(api.name, resolve, "curl_" #name);
  PRINTSERVER_CURL_FUNCTIONS(PRINTSERVER_CURL_BIND)
#undef PRINTSERVER_CURL_BIND
}

std::string initCurl(const CurlApi& api) {
  return api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? "" : "curl_global_init failed";
}

}  // namespace

const CurlLibrary& Curl() {
  static LazyLibrary<CurlApi> library("libcurl.so.4", "libcurl", bindCurl, initCurl);
  return library.Get();
}

}  // namespace sys
