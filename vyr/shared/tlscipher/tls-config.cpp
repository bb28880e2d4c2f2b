/*
 * Parses the TLS settings file into a TLSConfig and maps version and group codes to settings-file
 * names, OpenSSL names and NIDs. Two constant tables drive every lookup by linear scan; an unknown
 * code yields an empty name or NID_undef. readTLSConfig starts from TLSConfig's defaults, lets
 * each recognised line override them, and adds kDefaultGroups only when no line named a group.
 */
#include "vyr/shared/tlscipher/tls-config.hpp"

#include <openssl/obj_mac.h>
#include <openssl/prov_ssl.h>

#include <array>

#include "platform/os/os.hpp"
#include "vyr/shared/etcdir/etcdir.hpp"

namespace tlscipher {
namespace {

// Lets the same code serve both the wire and OpenSSL; the build fails if they differ.
static_assert(kVersionTLS10 == TLS1_VERSION && kVersionTLS11 == TLS1_1_VERSION &&
              kVersionTLS12 == TLS1_2_VERSION && kVersionTLS13 == TLS1_3_VERSION);

struct VersionEntry {
  std::string_view name;
  std::uint16_t code;
  std::string_view openssl;
};

constexpr std::array kVersions{
    VersionEntry{"TLS10", kVersionTLS10, "TLSv1"},
    VersionEntry{"TLS11", kVersionTLS11, "TLSv1.1"},
    VersionEntry{"TLS12", kVersionTLS12, "TLSv1.2"},
    VersionEntry{"TLS13", kVersionTLS13, "TLSv1.3"},
};

struct GroupEntry {
  std::string_view name;
  std::uint16_t code;
  int nid;
  std::string_view openssl;
};

// One row per group, read by GroupFromName, GroupNID, OpenSSLGroupName and OpenSSLGroupsList
// alike.
constexpr std::array kGroups{
    GroupEntry{"X25519", kX25519, NID_X25519, "X25519"},
    GroupEntry{"P256", kCurveP256, NID_X9_62_prime256v1, "P-256"},
    GroupEntry{"P384", kCurveP384, NID_secp384r1, "P-384"},
    GroupEntry{"P521", kCurveP521, NID_secp521r1, "P-521"},
};

constexpr std::string_view kFileName = "tls.config";
constexpr std::string_view kMinKey = "min_version=";
constexpr std::string_view kMaxKey = "max_version=";

const VersionEntry* findVersion(std::uint16_t code) noexcept {
  for (const auto& e : kVersions) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

const GroupEntry* findGroup(std::uint16_t code) noexcept {
  for (const auto& e : kGroups) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// Length of the UTF-8 encoded white-space rune that ends s (or begins it when atFront), or 0.
// White space is ASCII \t \n \v \f \r and blank, U+0085, U+00A0 and the Unicode White_Space
// runes above U+00FF (the set Go's unicode.IsSpace takes).
std::size_t spaceRune(std::string_view s, bool atFront) noexcept {
  // Matched as whole encoded sequences, so a rune is removed only when all its bytes sit at that
  // end.
  constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                        "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                        "\u2029", "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  const char c = atFront ? s.front() : s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kWide) {
    if (atFront ? s.starts_with(w) : s.ends_with(w)) return w.size();
  }
  return 0;
}

// Strips runes from each end until spaceRune finds none; " TLS12\r" becomes "TLS12".
std::string_view trimSpace(std::string_view s) noexcept {
  while (std::size_t n = spaceRune(s, true)) s.remove_prefix(n);
  while (std::size_t n = spaceRune(s, false)) s.remove_suffix(n);
  return s;
}

// The key must be followed directly by '=', so "min_version = TLS12" matches no key and no group
// and is ignored. An unknown value keeps the earlier bound; a later line of the same key overrides
// it. Any other line counts only when it is a whole group name, and a repeated name is appended
// again.
void applyLine(std::string_view line, TLSConfig& cfg) {
  if (line.starts_with(kMinKey)) {
    if (auto v = VersionFromName(trimSpace(line.substr(kMinKey.size())))) cfg.minVersion = *v;
  } else if (line.starts_with(kMaxKey)) {
    if (auto v = VersionFromName(trimSpace(line.substr(kMaxKey.size())))) cfg.maxVersion = *v;
  } else if (auto g = GroupFromName(line)) {
    cfg.groups.push_back(*g);
  }
}

// A fresh vector each call, owned by the caller.
std::vector<std::uint16_t> defaultGroups() {
  return {std::begin(kDefaultGroups), std::end(kDefaultGroups)};
}

}  // namespace

std::string tlsConfigPath(std::string_view role) {
  std::string root = etcdir::Dir();
  if (role != "server") {
    // The sibling directory of the root: /etc/opt/veltra/vyr -> /etc/opt/veltra/coreagent.
    const std::size_t slash = root.rfind('/');
    // With no '/' in the root the result is the relative coreagent/tls.config.
    root = (slash == std::string::npos ? std::string() : root.substr(0, slash + 1)) + "coreagent";
  }
  return root + "/" + std::string(kFileName);
}

TLSConfig readTLSConfig(std::string_view role) {
  TLSConfig cfg;
  // A file that cannot be read leaves the defaults.
  const os::FileResult file = os::ReadFile(tlsConfigPath(role));
  if (!file.err) {
    std::string_view rest = file.data;
    while (!rest.empty()) {
      // Splits on '\n' only: a last line without one is still read, as npos makes substr take the
      // rest, and a '\r' before it is removed by trimSpace.
      const std::size_t nl = rest.find('\n');
      std::string_view line = trimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // A '#' counts only at the start of the trimmed line; one after a value makes that line
      // unrecognised.
      if (line.empty() || line.front() == '#') continue;
      applyLine(line, cfg);
    }
  }
  // The version bounds need no such step: their defaults come from TLSConfig's initialisers.
  if (cfg.groups.empty()) cfg.groups = defaultGroups();
  return cfg;
}

std::optional<std::uint16_t> VersionFromName(std::string_view name) noexcept {
  for (const auto& e : kVersions) {
    if (e.name == name) return e.code;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> GroupFromName(std::string_view name) noexcept {
  for (const auto& e : kGroups) {
    if (e.name == name) return e.code;
  }
  return std::nullopt;
}

std::string_view VersionName(std::uint16_t version) noexcept {
  const VersionEntry* e = findVersion(version);
  return e ? e->name : std::string_view();
}

std::string_view GroupName(std::uint16_t group) noexcept {
  const GroupEntry* e = findGroup(group);
  return e ? e->name : std::string_view();
}

std::string_view OpenSSLVersionName(std::uint16_t version) noexcept {
  const VersionEntry* e = findVersion(version);
  return e ? e->openssl : std::string_view();
}

int GroupNID(std::uint16_t group) noexcept {
  const GroupEntry* e = findGroup(group);
  return e ? e->nid : NID_undef;
}

std::string_view OpenSSLGroupName(std::uint16_t group) noexcept {
  const GroupEntry* e = findGroup(group);
  return e ? e->openssl : std::string_view();
}

// Keeps the caller's order and skips unknown codes: {29, 99, 23} gives "X25519:P-256", and no
// known code gives an empty string.
std::string OpenSSLGroupsList(std::span<const std::uint16_t> groups) {
  std::string list;
  for (std::uint16_t g : groups) {
    const GroupEntry* e = findGroup(g);
    if (e == nullptr) continue;
    if (!list.empty()) list += ':';
    list += e->openssl;
  }
  return list;
}

}  // namespace tlscipher
