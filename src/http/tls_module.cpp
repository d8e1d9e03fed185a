// The entry point of printserver-tls.so, the module that holds the TLS side of the secure
// listener: the server loads it only when it serves HTTPS.
#include "http/tls.h"

// C linkage, so the loader finds it by this plain name. Both sides are built together from
// the same sources and libraries, so the C++ types passed are the same on both.
extern "C" void printserver_open_tls(const std::string* certFile, const std::string* keyFile,
                                     std::expected<http::TlsSessions, std::string>* out) {
  *out = http::OpenTls(*certFile, *keyFile);
}
