#pragma once
// OpenSSL handles as owning pointers, so that every early return frees what it made.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <class T, auto Free>
using Ptr = std::unique_ptr<T, Deleter<Free>>;

using BioPtr = Ptr<BIO, BIO_free>;
using BNPtr = Ptr<BIGNUM, BN_free>;
using CipherCtxPtr = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using DecoderCtxPtr = Ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using EncoderCtxPtr = Ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using PKeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using PKeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using SslCtxPtr = Ptr<SSL_CTX, SSL_CTX_free>;
using SslPtr = Ptr<SSL, SSL_free>;
using X509Ptr = Ptr<X509, X509_free>;

// Memory OpenSSL handed out (names, headers, DER buffers).
struct Free {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

// A read-only memory BIO over data, which must outlive it.
inline BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace ossl
