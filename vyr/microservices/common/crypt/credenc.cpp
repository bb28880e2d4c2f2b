/*
 * Opens sealed credentials and reads the database connection settings from the configuration tree.
 * DecryptGCM splits a sealed value into nonce and ciphertext-with-tag and hands them to gcmOpen,
 * which drives OpenSSL's AES-GCM decryption. GenericCrypt::DecryptWithVYREncKeyStr chooses between
 * that, plain pass-through and refusal from the key state kept by credkeymgmt. GetEncryptedFromZK
 * and GetDBCreds read tree parameters and decrypt the password through it. GetDBSecureInfo passes
 * each TLS path through fixPath, which rewrites an old install prefix and stores the rewritten
 * path back in the tree.
 */
#include "vyr/microservices/common/crypt/credenc.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/gofmt/gofmt.hpp"
#include "platform/ossl/ossl.hpp"
#include "vyr/microservices/common/crypt/credkeymgmt.hpp"
#include "vyr/microservices/common/crypt/settings.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/czk.hpp"

namespace vcrypt {

namespace {

// The nonce is the last 12 bytes of a sealed value and the tag the 16 bytes just before it.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

const clog::LogFields kLog{.module = "ENCRYPT", .action = "CRYPT"};
const clog::LogFields kDataLog{.module = "DATA", .action = "CRYPT"};
const clog::LogFields kConfigLog{.module = "VYRCONFIG", .action = "READ"};

// The key length alone chooses the AES variant. Any other length gives nullptr, which DecryptGCM
// turns into the crypto/aes error before it looks at the data.
const EVP_CIPHER* gcmFor(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-GCM open of body (ciphertext then tag) under key and nonce; false when it does not
// authenticate.
bool gcmOpen(const EVP_CIPHER* cipher, std::string_view key, std::string_view nonce,
             std::string_view body, std::string& plain) {
  // This also catches a sealed value of 16 to 27 bytes. Once the nonce is removed, its body is
  // shorter than a tag, so it fails as an authentication failure.
  if (body.size() < kTagSize) return false;
  const std::string_view ct = body.substr(0, body.size() - kTagSize);
  const std::string_view tag = body.substr(body.size() - kTagSize);
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  plain.assign(ct.size() + EVP_MAX_BLOCK_LENGTH, '\0');
  int n = 0;
  int last = 0;
  // The steps run in a fixed order: the cipher first, then the nonce length, and only then the key
  // and nonce, because the nonce length must be known before the nonce is loaded. The tag is set
  // after the ciphertext and before EVP_DecryptFinal_ex, which is where it is checked. The first
  // step that fails skips the rest.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                      static_cast<int>(nonce.size()), nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                                    bytes(ct), static_cast<int>(ct.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                      const_cast<unsigned char*>(bytes(tag))) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n,
                                      &last) == 1;
  // Drops whatever OpenSSL queued on this thread, on success or failure, so no stale error is left
  // for a later OpenSSL call to report.
  ERR_clear_error();
  if (!ok) {
    // Partial plain text from a value that did not authenticate is wiped before the buffer is
    // emptied.
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return false;
  }
  // The buffer was sized with a spare block; it is trimmed to what update and final actually
  // wrote.
  plain.resize(static_cast<std::size_t>(n + last));
  return true;
}

// Replaces each non-overlapping occurrence of from, scanning left to right. As fixPath uses it,
// "/opt/vyr_prefixes/letc_vyr/ca.pem" becomes "/opt/vyr/ca.pem".
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (;;) {
    const std::size_t at = text.find(from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(to);
    text.remove_prefix(at + from.size());
  }
  out.append(text);
  return out;
}

}  // namespace

TextResult DecryptGCM(std::string_view sealed, std::string_view key) {
  kDataLog.Debugf("Before Decrypt: %d\n", static_cast<int>(sealed.size()));
  kDataLog.Debugf("Key: %d\n", static_cast<int>(key.size()));
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (cipher == nullptr) {
    return {{},
            errors::New(
                gofmt::Sprintf("crypto/aes: invalid key size %d", static_cast<int>(key.size())))};
  }
  if (sealed.size() < kTagSize) {
    return {{}, ctserr::New(ctserr::ErrInternalError, "Failed to decrypt, ciphertext too short")};
  }
  // Example: a 40-byte value gives nonce = bytes 28..39 and body = bytes 0..27, which gcmOpen
  // splits into 12 bytes of ciphertext and a 16-byte tag.
  const std::string_view nonce = sealed.substr(sealed.size() - kNonceSize);
  const std::string_view body = sealed.substr(0, sealed.size() - kNonceSize);
  std::string plain;
  if (!gcmOpen(cipher, key, nonce, body, plain)) {
    errors::error err = errors::New("cipher: message authentication failed");
    kDataLog.Errorf("Failed to decrypt : %v\n", err);
    return {{}, std::move(err)};
  }
  return {std::move(plain), nullptr};
}

TextResult GenericCrypt::DecryptWithVYREncKeyStr(std::string_view stored) const {
  const std::shared_ptr<const SecretBytes> key = VYRKey();
  // Decryption is tried only when a key is installed. Its failure is wrapped as ErrInternalError
  // with the cipher error as cause.
  if (!key->empty()) {
    TextResult opened = DecryptGCM(stored, key->view());
    if (opened.err) {
      errors::error err =
          ctserr::New(ctserr::ErrInternalError, "Failed to decrypt the cred", opened.err);
      kLog.Debug(err);
      return {{}, std::move(err)};
    }
    return opened;
  }
  // With no key, this flag separates the not-installed state (pass the value through) from the
  // failed one (refuse it).
  if (PlainCredsAllowed()) {
    if (!KeyInitCalled()) {
      // A key unwrapped here serves the later calls; this value is taken as it is.
      (void)InitVYRKeys();
      kLog.Debug("Init VYR Key not called for the module");
    }
    return {std::string(stored), nullptr};
  }
  return {{}, ctserr::New(ctserr::ErrInternalError, "Failed to decrypt the cred, nocred")};
}

TextResult GetEncryptedFromZK(std::string_view name) {
  auto [value, err] = czk::GetConfigParam(name);
  if (err) return {{}, std::move(err)};
  return GenericCrypt{}.DecryptWithVYREncKeyStr(value);
}

DBCreds GetDBCreds() {
  const clog::LogFields dbLog{.module = "DATABASE", .action = "INIT"};
  // A readable, non-empty dburi decides the source of all three values. The settings give an empty
  // password when DB_PASS is absent.
  auto [address, addressErr] = czk::GetConfigParam("dburi");
  if (addressErr || address.empty()) {
    Settings settings = CurrentSettings();
    DBCreds fromEnv{std::move(settings.dbURI), std::move(settings.dbUser),
                    settings.dbPassword.value_or(""), nullptr};
    dbLog.Debug("Read DB info from env");
    return fromEnv;
  }
  DBCreds out{.address = std::move(address)};
  auto [user, err] = czk::GetConfigParam("dbuser");
  out.user = std::move(user);
  // The password is read only after the user was read. Either failure leaves err set, with
  // whatever was read already in out.
  if (!err) {
    TextResult password = GetEncryptedFromZK("DB_CRED");
    out.password = std::move(password.text);
    err = std::move(password.err);
  }
  dbLog.Debug("Read DB info from ZK");
  // err only decides whether ErrInitDBFailed is returned. That error, not err, is what gets logged
  // and returned.
  if (err) {
    out.err = ctserr::New(ctserr::ErrInitDBFailed, "Failed to get DB details");
    kLog.Error(out.err);
  }
  return out;
}

DBSecureInfo GetDBSecureInfo() {
  DBSecureInfo out;
  // Reads stop at the first failure, and the fields after it stay empty. On a CA or key failure,
  // the raw value read comes back in its field without the fixPath rewrite.
  auto [secure, secureErr] = czk::GetConfigParam("dbsecure");
  if (secureErr) {
    kConfigLog.Errorf("Error obtaining Db secure flag: %v", secureErr);
    out.err = std::move(secureErr);
    return out;
  }
  out.secure = std::move(secure);

  auto [ca, caErr] = czk::GetConfigParam("dbclientca");
  if (caErr) {
    kConfigLog.Errorf("Error obtaining Db client CA: %v", caErr);
    out.caPath = std::move(ca);
    out.err = std::move(caErr);
    return out;
  }
  out.caPath = fixPath(ca, "dbclientca");

  auto [cert, certErr] = czk::GetConfigParam("dbclientcert");
  if (certErr) {
    kConfigLog.Errorf("Error obtaining Db client cert: %v", certErr);
    out.err = std::move(certErr);
    return out;
  }
  out.certPath = fixPath(cert, "dbclientcert");

  auto [key, keyErr] = czk::GetConfigParam("dbclientkey");
  if (keyErr) {
    kConfigLog.Errorf("Error obtaining Db client key: %v", keyErr);
    out.keyPath = std::move(key);
    out.err = std::move(keyErr);
    return out;
  }
  out.keyPath = fixPath(key, "dbclientkey");
  return out;
}

TextResult GetDBConnParam() {
  auto [value, err] = czk::GetConfigParam("dbconnparam");
  if (err) {
    clog::LogFields{.module = "DATABASE", .action = "READ"}.Error(err);
    return {{}, std::move(err)};
  }
  return {std::move(value), nullptr};
}

std::string fixPath(std::string_view path, std::string_view name) {
  // Only paths holding vyr_prefixes are rewritten and written back. Once the tree holds the
  // rewritten path, later reads return it unchanged with no further write.
  if (path.find("vyr_prefixes") == std::string_view::npos) return std::string(path);
  std::string fixed = replaceAll(path, "vyr_prefixes/letc_vyr", "vyr");
  // A failed write is only logged; the rewritten path is still returned.
  if (errors::error err = czk::SetConfigParam(name, fixed)) {
    kConfigLog.Errorf("Error setting %v in zk : %v", name, err);
  }
  return fixed;
}

}  // namespace vcrypt
