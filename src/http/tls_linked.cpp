// The secure listener's TLS side linked into the program (the static Windows build).
#include "http/tls.h"

namespace http {

TlsOpener ServerTls(const std::string&) { return OpenTls; }

}  // namespace http
