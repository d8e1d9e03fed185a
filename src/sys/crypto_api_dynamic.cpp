// libcrypto opened at run time by the first caller that needs it.
#include <mutex>

#include "sys/crypto_api.h"
#include "sys/dynlib.h"

namespace sys {
namespace {

CryptoLibrary loadCrypto() {
  CryptoLibrary library;
  library.error =
      LoadLibrarySymbols("libcrypto.so.3", "OpenSSL crypto", [&](const Resolve& resolve) {
#define PRINTSERVER_CRYPTO_RESOLVE(name) \
  library.api.name = reinterpret_cast<decltype(library.api.name)>(resolve(#name));
        PRINTSERVER_CRYPTO_FUNCTIONS(PRINTSERVER_CRYPTO_RESOLVE)
#undef PRINTSERVER_CRYPTO_RESOLVE
      });
  if (!library.error.empty()) library.api = CryptoApi{};
  return library;
}

}  // namespace

const CryptoLibrary& Crypto() {
  static std::once_flag once;
  static CryptoLibrary library;
  std::call_once(once, [] { library = loadCrypto(); });
  return library;
}

}  // namespace sys
