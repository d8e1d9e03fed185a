// libcurl's functions as the server's HTTP clients call them, through one table that is bound
// on first use: a server whose configuration names no queue or heartbeat never maps libcurl
// and the long chain of libraries it needs (TLS, Kerberos, LDAP, SSH, ...).
#pragma once

#include <curl/curl.h>

#include <string>

#include "sys/lazy_library.h"

namespace sys {

// Every libcurl function the server calls, named without the "curl_" prefix (libcurl's own
// headers define type-checking macros under the full names of some of them).
#define PRINTSERVER_CURL_FUNCTIONS(X) \
  X(global_init)                      \
  X(easy_init)                        \
  X(easy_cleanup)                     \
  X(easy_reset)                       \
  X(easy_setopt)                      \
  X(easy_perform)                     \
  X(easy_getinfo)                     \
  X(easy_strerror)                    \
  X(slist_append)                     \
  X(slist_free_all)                   \
  X(url)                              \
  X(url_set)                          \
  X(url_cleanup)                      \
  X(url_strerror)

// Pointers typed from libcurl's own prototypes, so every call is checked as a direct one
// (except the variadic option setters, as with direct calls outside optimised builds).
struct CurlApi {
#define PRINTSERVER_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  PRINTSERVER_CURL_FUNCTIONS(PRINTSERVER_CURL_POINTER)
#undef PRINTSERVER_CURL_POINTER
};

// `error` is empty when libcurl is ready (loaded, every function found, curl_global_init done);
// else why not, e.g. "cannot load the libcurl library: libcurl.so.4: cannot open shared object
// file: No such file or directory". Every caller reports it as its request's failure.
using CurlLibrary = LibraryTable<CurlApi>;

// libcurl, made ready once by whichever thread asks first and kept for the life of the
// process; a failure is remembered too, so every later call reports the same reason.
const CurlLibrary& Curl();

}  // namespace sys
