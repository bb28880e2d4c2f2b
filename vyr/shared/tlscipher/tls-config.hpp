#pragma once
// Reader of the small TLS settings file from which every TLS endpoint takes its protocol
// bounds (and the HTTP server its key-exchange groups). It never fails: a missing file or a
// bad line falls back to the built-in defaults.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tlscipher {

// Protocol versions as they travel on the wire; OpenSSL's TLS1_2_VERSION etc. are the same.
inline constexpr std::uint16_t kVersionTLS10 = 0x0301;
inline constexpr std::uint16_t kVersionTLS11 = 0x0302;
inline constexpr std::uint16_t kVersionTLS12 = 0x0303;
inline constexpr std::uint16_t kVersionTLS13 = 0x0304;

// Key-exchange groups by their code in the TLS supported-groups registry.
inline constexpr std::uint16_t kX25519 = 29;
inline constexpr std::uint16_t kCurveP256 = 23;
inline constexpr std::uint16_t kCurveP384 = 24;
inline constexpr std::uint16_t kCurveP521 = 25;

inline constexpr std::uint16_t kDefaultMinVersion = kVersionTLS12;
inline constexpr std::uint16_t kDefaultMaxVersion = kVersionTLS13;
inline constexpr std::uint16_t kDefaultGroups[] = {kX25519, kCurveP256, kCurveP384};

struct TLSConfig {
  std::uint16_t minVersion = kDefaultMinVersion;
  std::uint16_t maxVersion = kDefaultMaxVersion;
  std::vector<std::uint16_t> groups;  // never empty in a result of readTLSConfig

  bool operator==(const TLSConfig&) const = default;
};

// Reads the settings of a role anew (nothing is cached, so a changed file counts at the next
// call). Role "server" reads $VYR_ETC_DIR/tls.config (default /etc/opt/veltra/vyr); any
// other role reads tls.config in the sibling directory "coreagent" of that root.
[[nodiscard]] TLSConfig readTLSConfig(std::string_view role);

// The file readTLSConfig reads for a role.
[[nodiscard]] std::string tlsConfigPath(std::string_view role);

// Names as the settings file writes them ("TLS12", "P256"); exact, case-sensitive match.
[[nodiscard]] std::optional<std::uint16_t> VersionFromName(std::string_view name) noexcept;
[[nodiscard]] std::optional<std::uint16_t> GroupFromName(std::string_view name) noexcept;
// The settings-file name of a code; empty when the code is not in the table.
[[nodiscard]] std::string_view VersionName(std::uint16_t version) noexcept;
[[nodiscard]] std::string_view GroupName(std::uint16_t group) noexcept;

// OpenSSL's protocol name ("TLSv1.2"), as MinProtocol and MariaDB's tls_version take it;
// empty for an unknown code.
[[nodiscard]] std::string_view OpenSSLVersionName(std::uint16_t version) noexcept;
// OpenSSL's NID of a group (NID_X25519, NID_X9_62_prime256v1, ...); 0 (NID_undef) if unknown.
[[nodiscard]] int GroupNID(std::uint16_t group) noexcept;
// OpenSSL's group name ("X25519", "P-256", "P-384", "P-521"); empty if unknown.
[[nodiscard]] std::string_view OpenSSLGroupName(std::uint16_t group) noexcept;
// A colon-separated list for SSL_CTX_set1_groups_list, in order; unknown codes are skipped.
[[nodiscard]] std::string OpenSSLGroupsList(std::span<const std::uint16_t> groups);

}  // namespace tlscipher
