#pragma once
// Loading a certificate and its private key from PEM files, with the failures worded as the
// suite's Go daemons word them ("tls: private key does not match public key").

#include <string>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/ossl/ossl.hpp"

namespace ossl {

struct KeyPair {
  std::vector<X509Ptr> certs;  // the leaf first, then the rest of the file's chain
  PKeyPtr key;
  errors::error err;
};

// Reads both files (the certificate first), parses the chain and the key, and checks that the
// key belongs to the leaf. An encrypted key does not load: no pass phrase is ever asked for
// on a terminal. The key's PEM text is wiped once parsed.
[[nodiscard]] KeyPair LoadKeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace ossl
