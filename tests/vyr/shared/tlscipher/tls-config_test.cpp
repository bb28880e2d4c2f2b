/*
 * Tests the TLS settings reader against files written into a private etc tree. readTLSConfig picks
 * a file by role, parses version lines and group names into a TLSConfig, and falls back to
 * defaults. tlsConfigPath follows VYR_ETC_DIR. The name tables map groups and versions to TLS
 * codes and OpenSSL names.
 */
#include "vyr/shared/tlscipher/tls-config.hpp"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace tlscipher {
namespace {

namespace fs = std::filesystem;

// A private etc tree: <tmp>/vyr is VYR_ETC_DIR, <tmp>/coreagent its sibling.
class TLSConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tlscfg.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates a unique directory, so concurrent runs
    // never share files.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    fs::create_directories(top_ / "vyr");
    fs::create_directories(top_ / "coreagent");
    env_.Set("VYR_ETC_DIR", (top_ / "vyr").string());
  }
  // Removes the whole tree, including any directory a test created where the file would be.
  void TearDown() override { fs::remove_all(top_); }
  void write(const fs::path& dir, std::string_view contents) {
    // Binary mode writes the bytes exactly as given, so the CRLF and Unicode cases reach the
    // parser unchanged.
    std::ofstream(top_ / dir / "tls.config", std::ios::binary) << contents;
  }

  fs::path top_;
  testsupport::ScopedEnv env_;
};

// The group list used when a file names no known group.
const std::vector<std::uint16_t> kDefaults{kX25519, kCurveP256, kCurveP384};

TEST_F(TLSConfigFile, ParsesTheSettings) {
  struct Case {
    std::string_view name;
    std::string_view contents;
    TLSConfig want;
  };
  // These cases fix the defaults at TLS12 to TLS13 with kDefaults. A version line needs the exact
  // lower-case key, no blank before =, and an exact upper-case name, and the last known name wins.
  // Groups are matched case-sensitively and kept in order with repeats. Lines are trimmed of CR
  // and Unicode blanks. Min above max is passed through unchanged.
  const Case cases[]{
      {"empty file", "", {kVersionTLS12, kVersionTLS13, kDefaults}},
      {"only comments and blank lines",
       "# tls\n\n   # X25519\n\t\n",
       {kVersionTLS12, kVersionTLS13, kDefaults}},
      {"example: min 1.3, comment, two groups",
       "min_version=TLS13\n# groups\nX25519\nP521\n",
       {kVersionTLS13, kVersionTLS13, {kX25519, kCurveP521}}},
      {"max only", "max_version=TLS12", {kVersionTLS12, kVersionTLS12, kDefaults}},
      {"blanks after = and after the name",
       "min_version= TLS11 \n",
       {kVersionTLS11, kVersionTLS13, kDefaults}},
      {"tab after =", "max_version=\tTLS12", {kVersionTLS12, kVersionTLS12, kDefaults}},
      {"blank before = is not a version line",
       "min_version =TLS11\n",
       {kVersionTLS12, kVersionTLS13, kDefaults}},
      {"unknown version name", "min_version=TLS14\n", {kVersionTLS12, kVersionTLS13, kDefaults}},
      {"version name in lower case",
       "min_version=tls13\n",
       {kVersionTLS12, kVersionTLS13, kDefaults}},
      {"key without a name", "min_version=\n", {kVersionTLS12, kVersionTLS13, kDefaults}},
      {"upper-case key", "MIN_VERSION=TLS13\n", {kVersionTLS12, kVersionTLS13, kDefaults}},
      {"later known name wins",
       "min_version=TLS10\nmin_version=TLS11\nmin_version=bogus\n",
       {kVersionTLS11, kVersionTLS13, kDefaults}},
      {"min above max passes through",
       "min_version=TLS13\nmax_version=TLS10\n",
       {kVersionTLS13, kVersionTLS10, kDefaults}},
      {"group named twice",
       "P384\nP384\n",
       {kVersionTLS12, kVersionTLS13, {kCurveP384, kCurveP384}}},
      {"group in lower case is ignored",
       "x25519\np256\nP521\n",
       {kVersionTLS12, kVersionTLS13, {kCurveP521}}},
      {"only unknown groups give the defaults",
       "P-256\nsecp384r1\n",
       {kVersionTLS12, kVersionTLS13, kDefaults}},
      {"comment after blanks", "   # P256\nP521\n", {kVersionTLS12, kVersionTLS13, {kCurveP521}}},
      {"CRLF lines and surrounding white space",
       "  min_version=TLS13\r\n\tP256 \r\n",
       {kVersionTLS13, kVersionTLS13, {kCurveP256}}},
      {"no final line feed",
       "P256\nP384",
       {kVersionTLS12, kVersionTLS13, {kCurveP256, kCurveP384}}},
      {"Unicode white space trimmed",
       "\u00a0P256\u3000\n",
       {kVersionTLS12, kVersionTLS13, {kCurveP256}}},
      {"junk lines ignored",
       "hello=world\nP256 P384\n=TLS13\n",
       {kVersionTLS12, kVersionTLS13, kDefaults}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so no earlier case leaks into the next.
    write("vyr", c.contents);
    EXPECT_EQ(readTLSConfig("server"), c.want);
  }
}

TEST_F(TLSConfigFile, UnreadableFileGivesDefaults) {
  const TLSConfig defaults{kVersionTLS12, kVersionTLS13, kDefaults};
  EXPECT_EQ(readTLSConfig("server"), defaults);       // missing
  // A missing file and a path that cannot be read as a file both yield the defaults, with no error
  // surfaced.
  fs::create_directory(top_ / "vyr" / "tls.config");  // a directory cannot be read
  EXPECT_EQ(readTLSConfig("server"), defaults);
}

// Only the exact role "server" reads the vyr file; any other role, "Server" included, reads the
// coreagent sibling. Nothing is cached, so the rewrite is seen at once.
TEST_F(TLSConfigFile, RoleSelectsTheFileAndEveryCallRereadsIt) {
  write("vyr", "min_version=TLS13\n");
  write("coreagent", "max_version=TLS12\nP521\n");
  EXPECT_EQ(readTLSConfig("server"), (TLSConfig{kVersionTLS13, kVersionTLS13, kDefaults}));
  EXPECT_EQ(readTLSConfig("agent"), (TLSConfig{kVersionTLS12, kVersionTLS12, {kCurveP521}}));
  EXPECT_EQ(readTLSConfig("Server"), readTLSConfig("agent"));

  write("vyr", "min_version=TLS11\n");
  EXPECT_EQ(readTLSConfig("server").minVersion, kVersionTLS11);
}

// The coreagent file sits beside the last component of the etc directory once trailing slashes are
// dropped. The default root applies when the variable is unset.
TEST_F(TLSConfigFile, PathFollowsTheEtcRoot) {
  EXPECT_EQ(tlsConfigPath("server"), (top_ / "vyr" / "tls.config").string());
  EXPECT_EQ(tlsConfigPath("coreagent"), (top_ / "coreagent" / "tls.config").string());
  env_.Set("VYR_ETC_DIR", "/srv/etc/vyr/");
  EXPECT_EQ(tlsConfigPath("server"), "/srv/etc/vyr/tls.config");
  EXPECT_EQ(tlsConfigPath("x"), "/srv/etc/coreagent/tls.config");
  env_.Unset("VYR_ETC_DIR");
  EXPECT_EQ(tlsConfigPath("server"), "/etc/opt/veltra/vyr/tls.config");
  EXPECT_EQ(tlsConfigPath("x"), "/etc/opt/veltra/coreagent/tls.config");
}

TEST(TLSNames, MapToOpenSSL) {
  struct Group {
    std::string_view name;
    std::uint16_t code;
    int nid;
    std::string_view openssl;
  };
  // The codes are the TLS named-group numbers, each paired with its OpenSSL NID and group name.
  const Group groups[]{{"X25519", 29, NID_X25519, "X25519"},
                       {"P256", 23, NID_X9_62_prime256v1, "P-256"},
                       {"P384", 24, NID_secp384r1, "P-384"},
                       {"P521", 25, NID_secp521r1, "P-521"}};
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(GroupFromName(g.name), g.code);
    EXPECT_EQ(GroupName(g.code), g.name);
    EXPECT_EQ(GroupNID(g.code), g.nid);
    EXPECT_EQ(OpenSSLGroupName(g.code), g.openssl);
  }
  EXPECT_EQ(GroupNID(0), NID_undef);
  // An unknown code maps to an empty name and is skipped when the list is joined with colons, as
  // the 30 in the next check shows.
  EXPECT_EQ(OpenSSLGroupName(30), "");
  EXPECT_EQ(OpenSSLGroupsList(std::vector<std::uint16_t>{kX25519, 30, kCurveP521, kCurveP256}),
            "X25519:P-521:P-256");

  // Versions are the TLS protocol numbers, 0x0301 for TLS 1.0 through 0x0304 for TLS 1.3. Name
  // lookup is case-sensitive.
  EXPECT_EQ(VersionFromName("TLS10"), 0x0301);
  EXPECT_EQ(VersionFromName("TLS13"), 0x0304);
  EXPECT_EQ(VersionFromName("tls12"), std::nullopt);
  EXPECT_EQ(VersionName(kVersionTLS11), "TLS11");
  EXPECT_EQ(OpenSSLVersionName(kVersionTLS10), "TLSv1");
  EXPECT_EQ(OpenSSLVersionName(kVersionTLS12), "TLSv1.2");
  // 0x0300 has no OpenSSL name in this mapping, giving an empty string.
  EXPECT_EQ(OpenSSLVersionName(0x0300), "");
}

}  // namespace
}  // namespace tlscipher
