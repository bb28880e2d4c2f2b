// The checks on the TLS files of a secure MySQL connection: the CA file holds a certificate,
// and the client certificate and key parse and belong together.

#include "vyr/dashboard/db/tlsfiles.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/os/os.hpp"
#include "platform/ossl/ossl.hpp"

namespace db::detail {
namespace {

// Never asks for a pass phrase: an encrypted key does not load.
int noPassphrase(char*, int, int, void*) {
  return 0;
}

}  // namespace

int countPEMCertificates(const std::string& pem) {
  ossl::BioPtr bio = ossl::MemBio(pem);
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    std::unique_ptr<char, ossl::Free> nameOwner(name), headerOwner(header);
    std::unique_ptr<unsigned char, ossl::Free> dataOwner(data);
    if (std::strcmp(name, "CERTIFICATE") != 0 || header[0] != '\0') continue;
    const unsigned char* p = data;
    if (ossl::X509Ptr(d2i_X509(nullptr, &p, len))) ++count;
  }
  ERR_clear_error();
  return count;
}

errors::error loadKeyPair(const std::string& certPath, const std::string& keyPath) {
  os::FileResult cert = os::ReadFile(certPath);
  if (cert.err) return cert.err;
  os::FileResult key = os::ReadFile(keyPath, os::Contents::Secret);
  if (key.err) return key.err;
  ossl::X509Ptr x509(PEM_read_bio_X509(ossl::MemBio(cert.data).get(), nullptr, nullptr, nullptr));
  ossl::PKeyPtr pkey(
      PEM_read_bio_PrivateKey(ossl::MemBio(key.data).get(), nullptr, &noPassphrase, nullptr));
  ERR_clear_error();
  if (!x509) return errors::New("tls: failed to find any PEM data in certificate input");
  if (!pkey) return errors::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return errors::New("tls: private key does not match public key");
  }
  return nullptr;
}

}  // namespace db::detail
