// libcrypto's functions as the server calls them (random bytes, digests, the first run's key
// and certificate), through one table bound on first use: a server that has nothing to hash,
// sign or generate at the moment does not map the library.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "sys/lazy_library.h"

namespace sys {

// Every libcrypto function the server calls. Some of OpenSSL's names are macros or inline
// functions over these (EVP_RSA_gen over EVP_PKEY_Q_keygen, BIO_get_mem_data over BIO_ctrl,
// the sk_TYPE_* family over OPENSSL_sk_*): callers use the functions underneath.
#define PRINTSERVER_CRYPTO_FUNCTIONS(X)   \
  X(ASN1_BIT_STRING_free)                 \
  X(ASN1_BIT_STRING_new)                  \
  X(ASN1_BIT_STRING_set_bit)              \
  X(ASN1_IA5STRING_free)                  \
  X(ASN1_IA5STRING_new)                   \
  X(ASN1_OBJECT_free)                     \
  X(ASN1_OCTET_STRING_free)               \
  X(ASN1_STRING_get0_data)                \
  X(ASN1_STRING_length)                   \
  X(ASN1_STRING_set)                      \
  X(ASN1_TIME_to_tm)                      \
  X(BIO_ctrl)                             \
  X(BIO_free)                             \
  X(BIO_new)                              \
  X(BIO_new_mem_buf)                      \
  X(BIO_s_mem)                            \
  X(BN_free)                              \
  X(BN_new)                               \
  X(BN_rand)                              \
  X(BN_to_ASN1_INTEGER)                   \
  X(CRYPTO_memcmp)                        \
  X(ERR_clear_error)                      \
  X(ERR_error_string_n)                   \
  X(ERR_get_error)                        \
  X(EVP_Digest)                           \
  X(EVP_PKEY_Q_keygen)                    \
  X(EVP_PKEY_free)                        \
  X(EVP_md5)                              \
  X(EVP_sha256)                           \
  X(GENERAL_NAMES_free)                   \
  X(GENERAL_NAME_free)                    \
  X(GENERAL_NAME_new)                     \
  X(GENERAL_NAME_set0_value)              \
  X(HMAC)                                 \
  X(OBJ_nid2obj)                          \
  X(OPENSSL_sk_new_null)                  \
  X(OPENSSL_sk_num)                       \
  X(OPENSSL_sk_pop_free)                  \
  X(OPENSSL_sk_push)                      \
  X(OPENSSL_sk_value)                     \
  X(PEM_read_bio_X509)                    \
  X(PEM_write_bio_PrivateKey_traditional) \
  X(PEM_write_bio_X509)                   \
  X(RAND_bytes)                           \
  X(SHA256)                               \
  X(X509_NAME_add_entry_by_txt)           \
  X(X509_add1_ext_i2d)                    \
  X(X509_digest)                          \
  X(X509_free)                            \
  X(X509_get0_notAfter)                   \
  X(X509_get_ext_d2i)                     \
  X(X509_get_serialNumber)                \
  X(X509_get_subject_name)                \
  X(X509_getm_notAfter)                   \
  X(X509_getm_notBefore)                  \
  X(X509_gmtime_adj)                      \
  X(X509_new)                             \
  X(X509_set_issuer_name)                 \
  X(X509_set_pubkey)                      \
  X(X509_set_version)                     \
  X(X509_sign)                            \
  X(X509_time_adj_ex)                     \
  X(a2i_IPADDRESS)

// Pointers typed from libcrypto's own prototypes, so every call is checked as a direct one.
struct CryptoApi {
#define PRINTSERVER_CRYPTO_POINTER(name) decltype(&::name) name = nullptr;
  PRINTSERVER_CRYPTO_FUNCTIONS(PRINTSERVER_CRYPTO_POINTER)
#undef PRINTSERVER_CRYPTO_POINTER
};

// `error` is empty when libcrypto is loaded and every function was found; else why not, e.g.
// "cannot load the OpenSSL crypto library: libcrypto.so.3: cannot open shared object file: ...".
using CryptoLibrary = LibraryTable<CryptoApi>;

// libcrypto, loaded once by whichever thread asks first and kept for the life of the process;
// a failure is remembered too, so every later call reports the same reason.
const CryptoLibrary& Crypto();

}  // namespace sys
