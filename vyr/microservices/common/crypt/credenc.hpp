#pragma once
// Sealed credentials and the database connection settings.
//
// A sealed credential is stored byte for byte: AES-GCM ciphertext, its 16-byte tag, then the
// 12-byte nonce (last, not first), no additional data, under the product key.

#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace vcrypt {

struct TextResult {
  std::string text{};
  errors::error err{};
};

// Opens a sealed value under key (16, 24 or 32 bytes). A key of another length fails with the
// cipher's error; a value under 16 bytes with ErrInternalError "Failed to decrypt, ciphertext
// too short"; a value that does not authenticate (also 16 to 27 bytes) with the cipher's
// "cipher: message authentication failed", logged. Only lengths are ever logged.
[[nodiscard]] TextResult DecryptGCM(std::string_view sealed, std::string_view key);

class GenericCrypt {
 public:
  // The plain text of a stored value: opened under the product key when one is installed;
  // passed through unchanged while no unwrap has been attempted (running InitVYRKeys first if
  // nobody has); refused with "Failed to decrypt the cred, nocred" once the unwrap failed.
  [[nodiscard]] TextResult DecryptWithVYREncKeyStr(std::string_view stored) const;
};

// The named configuration parameter, decrypted. A read error is returned unchanged.
[[nodiscard]] TextResult GetEncryptedFromZK(std::string_view name);

struct DBCreds {
  std::string address{};
  std::string user{};
  std::string password{};
  errors::error err{};
};
// The database address, user and password: all three from the tree when it holds a readable,
// non-empty "dburi", else all three from the settings' DB_URI, DB_USER and DB_PASS (never mixed). A tree read
// or decryption failure is ErrInitDBFailed "Failed to get DB details", with what was read.
[[nodiscard]] DBCreds GetDBCreds();

struct DBSecureInfo {
  std::string secure{};  // "yes" asks for TLS
  std::string caPath{};
  std::string certPath{};
  std::string keyPath{};
  errors::error err{};
};
// The "dbsecure" flag and the three TLS file paths (each passed through fixPath), whatever the
// flag says. A read failure is returned unchanged with the values read before it.
[[nodiscard]] DBSecureInfo GetDBSecureInfo();

// The "dbconnparam" text appended to MS SQL connection strings.
[[nodiscard]] TextResult GetDBConnParam();

// Internal. Rewrites the old install prefix "vyr_prefixes/letc_vyr" to "vyr" in a path that
// holds "vyr_prefixes", and writes the result back to parameter name (a failed write is only
// logged). Other paths come back unchanged and are not written.
[[nodiscard]] std::string fixPath(std::string_view path, std::string_view name);

}  // namespace vcrypt
