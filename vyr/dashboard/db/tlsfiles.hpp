#pragma once
// Internal to the db package: the checks the TLS files of a secure MySQL connection must pass
// before they are registered (see PrepareMySQLTLS).

#include <string>

#include "platform/errors/errors.hpp"

namespace db::detail {

// The certificates that a trust pool would take from pem: every "CERTIFICATE" block without
// headers whose body parses.
[[nodiscard]] int countPEMCertificates(const std::string& pem);

// The client certificate and its private key, read from their files: both parse and belong
// together. An encrypted key does not load: no pass phrase is ever asked for.
[[nodiscard]] errors::error loadKeyPair(const std::string& certPath, const std::string& keyPath);

}  // namespace db::detail
