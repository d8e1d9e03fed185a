// The secure listener's TLS side linked into the program (the static Windows build).
#include "webserver/tls.h"

namespace webserver {

TlsOpener ServerTls(const std::string&) { return OpenTls; }

}  // namespace webserver
