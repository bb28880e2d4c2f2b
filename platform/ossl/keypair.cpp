/*
 * Loads a PEM certificate chain and its private key into OpenSSL objects. The key file is read as
 * secret contents, and its text is wiped once parsed. Every certificate block is taken in file
 * order, and the key is parsed with a callback that supplies no pass phrase. The first certificate
 * is then checked against the key.
 */
#include "platform/ossl/keypair.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/os/os.hpp"

namespace ossl {
namespace {

// A zero-length pass phrase makes an encrypted key fail to decode, without any prompt.
int noPassphrase(char*, int, int, void*) {
  return 0;
}

KeyPair failed(std::string text) {
  ERR_clear_error();
  return {{}, nullptr, errors::New(std::move(text))};
}

}  // namespace

KeyPair LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  os::FileResult cert = os::ReadFile(certFile);
  if (cert.err) return {{}, nullptr, cert.err};
  os::FileResult key = os::ReadFile(keyFile, os::Contents::Secret);
  if (key.err) return {{}, nullptr, key.err};

  KeyPair out;
  BioPtr certBio = MemBio(cert.data);
  while (X509* c = PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr)) {
    out.certs.emplace_back(c);
  }
  BioPtr keyBio = MemBio(key.data);
  out.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  // The BIO reads from key.data, so it is freed before that text is wiped.
  keyBio.reset();
  os::Wipe(key.data);
  // The certificate loop ends on a PEM read failure that leaves an entry on OpenSSL's error queue;
  // clearing it keeps later error reports free of it.
  ERR_clear_error();
  if (out.certs.empty()) return failed("tls: failed to find any PEM data in certificate input");
  if (!out.key) return failed("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(out.certs.front().get(), out.key.get()) != 1) {
    return failed("tls: private key does not match public key");
  }
  return out;
}

}  // namespace ossl
