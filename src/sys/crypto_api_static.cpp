// libcrypto linked into the program (the static Windows build): the table holds its functions.
#include "sys/crypto_api.h"

namespace sys {

const CryptoLibrary& Crypto() {
  static const CryptoLibrary library = [] {
    CryptoLibrary linked;
#define PRINTSERVER_CRYPTO_DIRECT(name) linked.api.name = &::name;
    PRINTSERVER_CRYPTO_FUNCTIONS(PRINTSERVER_CRYPTO_DIRECT)
#undef PRINTSERVER_CRYPTO_DIRECT
    return linked;
  }();
  return library;
}

}  // namespace sys
