// libcrypto opened at run time by the first caller that needs it.
#include "sys/crypto_api.h"

namespace sys {
namespace {

void bindCrypto(CryptoApi& api, const Resolve& resolve) {
#define PRINTSERVER_CRYPTO_BIND(name) BindSymbol(api.name, resolve, #name);
  PRINTSERVER_CRYPTO_FUNCTIONS(PRINTSERVER_CRYPTO_BIND)
#undef PRINTSERVER_CRYPTO_BIND
}

}  // namespace

const CryptoLibrary& Crypto() {
  static LazyLibrary<CryptoApi> library("libcrypto.so.3", "OpenSSL crypto", bindCrypto);
  return library.Get();
}

}  // namespace sys
