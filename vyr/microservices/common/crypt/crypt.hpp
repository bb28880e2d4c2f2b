#pragma once
// The suite's RSA key pair on disk and the unwrapping of the product key under it.
//
// Key files are PEM: the first block of the file is used whatever its label, and its DER must
// be a PKCS #1 key (RSAPublicKey, RSAPrivateKey). They live in the caller's directory, or in
// $VYR_ETC_DIR/certs (default /etc/opt/veltra/vyr/certs) when that exists, else in /certs.
//
// The package is "crypt"; its namespace is vcrypt because glibc's <unistd.h> declares the
// function ::crypt (g++ always defines _GNU_SOURCE, and the standard headers include it), and a
// namespace cannot share its name.

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/os/secret.hpp"

namespace vcrypt {

inline constexpr std::string_view kPublicKeyFile = "epublickey.pem";
inline constexpr std::string_view kPrivateKeyFile = "eprivatekey.pem";

// Key material that is wiped from memory when dropped and kept on pages that core dumps leave
// out. Moves hand the buffer over, so no stray copy is left behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

 private:
  void wipe() noexcept;
  std::vector<char, os::DontDumpAllocator<char>> bytes_;
};

// An RSA key (public, or private with its public half).
using RSAKey = std::shared_ptr<EVP_PKEY>;

struct KeyResult {
  RSAKey key{};
  errors::error err{};
};

struct SecretResult {
  SecretBytes key{};
  errors::error err{};
};

// The directory of the key files: dir when not empty, else $VYR_ETC_DIR/certs if a status
// query on it succeeds, else "/certs".
[[nodiscard]] std::string KeyFileDir(std::string_view dir);

// Reads dir/epublickey.pem (dir as for KeyFileDir). Failures are ErrConfigWriteFailed
// "Failed to read public key" (with the read error), "Failed to decode public key" (no PEM
// block) or "Failed to parse public key" (not PKCS #1, with the parse error); each is logged.
[[nodiscard]] KeyResult ReadPublicFromKeyFiles(std::string_view dir);
// The same for dir/eprivatekey.pem, with "private key" in the messages.
[[nodiscard]] KeyResult ReadPrivateFromKeyFiles(std::string_view dir);

// RSA-OAEP (SHA-256, MGF1 SHA-256, empty label) decryption of the wrapped product key under
// the private key, which the first call loads from the default key directory and which is held
// from then on. A load failure is returned unchanged; a decryption failure is ErrInternalError
// "Failed to decrypt vyrKey" with the cause.
[[nodiscard]] SecretResult UnwrapVYRKey(std::string_view wrapped);

}  // namespace vcrypt
