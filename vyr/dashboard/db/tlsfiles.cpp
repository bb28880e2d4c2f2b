// The checks on the TLS files of a secure MySQL connection: the CA file holds a certificate,
// and the client certificate and key parse and belong together.

#include "vyr/dashboard/db/tlsfiles.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/ossl/keypair.hpp"
#include "platform/ossl/ossl.hpp"

namespace db::detail {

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
  return ossl::LoadKeyPair(certPath, keyPath).err;
}

}  // namespace db::detail
