/*
 * Loads the suite's RSA key pair from PEM files and decrypts wrapped product keys with the private
 * half. readKeyFile builds the path from KeyFileDir and a KeyKind's file name, then reads the file
 * as a secret. PemDer takes the DER of the first PEM block, and the kind's parser accepts only
 * PKCS #1, wording its errors after Go's x509. UnwrapVYRKey loads the private key once into a
 * mutex-guarded process-wide holder and decrypts outside the lock. dropHeldPrivateKey empties the
 * holder, so the next unwrap reads the file again.
 */
#include "vyr/microservices/common/crypt/crypt.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/lifetime/immortal.hpp"
#include "platform/os/os.hpp"
#include "platform/ossl/ossl.hpp"
#include "vyr/microservices/common/crypt/internal.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/etcdir/etcdir.hpp"

namespace vcrypt {

namespace {

constexpr std::string_view kFallbackKeyDir = "/certs";

const clog::LogFields kLog{.module = "ENCRYPT", .action = "CRYPT"};

// The DER of the first PEM block, label ignored, wiped when dropped.
class PemDer {
 public:
  explicit PemDer(std::string_view pem) {
    ossl::BioPtr bio = ossl::MemBio(pem);
    char* name = nullptr;
    char* header = nullptr;
    // PEM_read_bio allocates name, header and der. Only der is kept, and this object owns it until
    // the destructor wipes it. ok_ stays false when the memory BIO could not be made.
    ok_ = bio && PEM_read_bio(bio.get(), &name, &header, &der_, &len_) == 1;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // Clears this thread's OpenSSL error queue so that a failed read leaves no stale entry for
    // later calls.
    ERR_clear_error();
  }
  ~PemDer() {
    // Zeroes len_ bytes before freeing; after a failed read der_ is null and nothing is touched.
    if (der_ != nullptr) OPENSSL_clear_free(der_, static_cast<std::size_t>(len_));
  }
  PemDer(const PemDer&) = delete;
  PemDer& operator=(const PemDer&) = delete;

  bool ok() const { return ok_; }
  const unsigned char* der() const { return der_; }
  long len() const { return len_; }

 private:
  unsigned char* der_ = nullptr;
  long len_ = 0;
  bool ok_ = false;
};

struct ParseResult {
  ossl::PKeyPtr key;
  errors::error err;
};

// The numbers of an RSA public key: n and e positive, e at most 31 bits; each failure is
// worded as Go's x509.ParsePKCS1PublicKey words it.
errors::error checkPublicNumbers(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  // A parameter that could not be fetched leaves its pointer null, which the check below reports
  // as a zero value; the owners free both numbers on every return.
  ossl::BNPtr nOwn(n), eOwn(e);
  if (n == nullptr || e == nullptr || BN_is_zero(n) || BN_is_negative(n) || BN_is_zero(e) ||
      BN_is_negative(e)) {
    return errors::New("x509: public key contains zero or negative value");
  }
  // For example, e = 65537 has 17 bits and passes, while e = 2^31 has 32 bits and is refused.
  if (BN_num_bits(e) > 31) return errors::New("x509: public key contains large public exponent");
  return nullptr;
}

ParseResult parsePKCS1Public(const unsigned char* der, long len) {
  const unsigned char* p = der;
  // d2i_PublicKey advances p past the bytes it consumed, and the trailing-data check relies on
  // that.
  ossl::PKeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
  ERR_clear_error();
  if (!key) {
    p = der;
    // The bytes are tried as SubjectPublicKeyInfo only to pick the error message; a key parsed
    // this way is discarded.
    ossl::PKeyPtr spki(d2i_PUBKEY(nullptr, &p, len));
    ERR_clear_error();
    if (spki) {
      return {nullptr, errors::New("x509: failed to parse public key (use ParsePKIXPublicKey "
                                   "instead for this key format)")};
    }
    return {nullptr, errors::New("x509: malformed PKCS #1 public key")};
  }
  if (p != der + len) return {nullptr, errors::New("asn1: syntax error: trailing data")};
  if (errors::error err = checkPublicNumbers(key.get())) return {nullptr, err};
  return {std::move(key), nullptr};
}

ParseResult parsePKCS1Private(const unsigned char* der, long len) {
  // The generic private-key decoder also takes PKCS #8: refuse that shape first.
  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  ERR_clear_error();
  if (p8 != nullptr) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    return {nullptr, errors::New("x509: failed to parse private key (use ParsePKCS8PrivateKey "
                                 "instead for this key format)")};
  }
  p = der;
  ossl::PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  ERR_clear_error();
  if (!key) return {nullptr, errors::New("x509: malformed PKCS #1 private key")};
  if (p != der + len) return {nullptr, errors::New("asn1: syntax error: trailing data")};
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The pairwise check confirms that the private numbers match the public half, so an inconsistent
  // key is refused at load rather than at decryption.
  const bool valid = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
  ERR_clear_error();
  if (!valid) return {nullptr, errors::New("crypto/rsa: invalid private key")};
  return {std::move(key), nullptr};
}

// Ties a file name, its three error messages and its parser together, so public and private keys
// go through the one readKeyFile path.
struct KeyKind {
  std::string_view file;
  std::string_view readMsg, decodeMsg, parseMsg;
  ParseResult (*parse)(const unsigned char*, long);
};

constexpr KeyKind kPublic{kPublicKeyFile, "Failed to read public key",
                          "Failed to decode public key", "Failed to parse public key",
                          parsePKCS1Public};
constexpr KeyKind kPrivate{kPrivateKeyFile, "Failed to read private key",
                           "Failed to decode private key", "Failed to parse private key",
                           parsePKCS1Private};

// Each failure is logged once, under ENCRYPT/CRYPT, before it is returned with no key.
KeyResult fail(errors::error err) {
  kLog.Error(err);
  return {nullptr, std::move(err)};
}

KeyResult readKeyFile(std::string_view dir, const KeyKind& kind) {
  std::string path = KeyFileDir(dir);
  path += '/';
  path += kind.file;
  auto [pem, readErr] = os::ReadFile(path, os::Contents::Secret);
  // All three failures carry ErrConfigWriteFailed. The read and parse errors are kept as causes; a
  // decode failure has none.
  if (readErr) return fail(ctserr::New(ctserr::ErrConfigWriteFailed, kind.readMsg, readErr));
  PemDer block(pem);
  // The PEM text is wiped as soon as its DER is taken, leaving PemDer's copy as the only one, and
  // PemDer wipes that on leaving scope.
  os::Wipe(pem);
  if (!block.ok()) return fail(ctserr::New(ctserr::ErrConfigWriteFailed, kind.decodeMsg));
  auto [key, parseErr] = kind.parse(block.der(), block.len());
  if (parseErr) return fail(ctserr::New(ctserr::ErrConfigWriteFailed, kind.parseMsg, parseErr));
  // The key moves into a shared_ptr with EVP_PKEY_free as deleter, so the holder and UnwrapVYRKey
  // callers can share one key.
  return {RSAKey(key.release(), ossl::Deleter<EVP_PKEY_free>()), nullptr};
}

// The private key held by UnwrapVYRKey; mu guards every load, copy and drop of privateKey.
struct Held {
  std::mutex mu;
  RSAKey privateKey;
};

Held& held() {
  static lifetime::Immortal<Held> h;  // handlers may still unwrap keys at exit
  return *h;
}

}  // namespace

namespace detail {

void dropHeldPrivateKey() {
  Held& h = held();
  // Uses the same lock as UnwrapVYRKey, so a drop waits for a load in progress; a copy already
  // taken stays usable until its holder lets it go.
  std::lock_guard lock(h.mu);
  h.privateKey.reset();
}

}  // namespace detail

std::string KeyFileDir(std::string_view dir) {
  // For example, if etcdir::Dir() gives "/etc/x", then "/etc/x/certs" is used when stat succeeds
  // on it, else "/certs". Only stat's success is checked, not that the path is a directory.
  if (!dir.empty()) return std::string(dir);
  const std::string certs = etcdir::Dir() + "/certs";
  struct stat st {};
  if (::stat(certs.c_str(), &st) == 0) return certs;
  return std::string(kFallbackKeyDir);
}

KeyResult ReadPublicFromKeyFiles(std::string_view dir) {
  return readKeyFile(dir, kPublic);
}

KeyResult ReadPrivateFromKeyFiles(std::string_view dir) {
  return readKeyFile(dir, kPrivate);
}

SecretResult UnwrapVYRKey(std::string_view wrapped) {
  RSAKey key;
  {
    Held& h = held();
    std::lock_guard lock(h.mu);
    if (!h.privateKey) {
      // The load runs under the lock, so concurrent first calls read the file once; a failed load
      // leaves the holder empty and the next call retries.
      KeyResult loaded = ReadPrivateFromKeyFiles("");
      if (loaded.err) return {{}, loaded.err};
      h.privateKey = std::move(loaded.key);
    }
    // With this copy the decryption runs outside the lock, and a concurrent drop cannot free the
    // key while it is in use.
    key = h.privateKey;
  }

  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t n = 0;
  // The first decrypt call, with no output buffer, only sets n to an upper bound on the plaintext
  // size; the second writes the plaintext and sets n to its real length. The chain stops at the
  // first step that fails.
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, wrapped.size()) == 1;
  std::vector<unsigned char> out(ok ? n : 0);
  ok = ok && EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in, wrapped.size()) == 1;
  ERR_clear_error();
  SecretBytes product(ok ? std::string_view(reinterpret_cast<const char*>(out.data()), n)
                         : std::string_view());
  // Only the first n bytes go into product, and the whole scratch buffer is cleansed whether or
  // not decryption succeeded.
  if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
  if (!ok) {
    // The OpenSSL reason is dropped, so every decryption failure shows the same cause; it is
    // logged under AUTH, not ENCRYPT.
    errors::error err = ctserr::New(ctserr::ErrInternalError, "Failed to decrypt vyrKey",
                                    errors::New("crypto/rsa: decryption error"));
    clog::LogFields{.module = "AUTH", .action = "CRYPT"}.Error(err);
    return {{}, std::move(err)};
  }
  return {std::move(product), nullptr};
}

}  // namespace vcrypt
