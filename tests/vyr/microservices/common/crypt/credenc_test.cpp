/*
 * Tests the credential side of vcrypt against the CryptTest fixture: a product key is installed or
 * wrapped, values are sealed under it with Seal, and parameters are set, refused or made to fail
 * in the fixture's zk_ client. Each test calls a vcrypt function and checks its text, the exact
 * error through ErrText and the log lines written since Mark. Table-driven tests call Restart
 * before each case's setup, then switch injected failures off with FailAll(nullptr) right after
 * the call under test. The last test checks that no secret passed in appears in any captured line.
 */
#include "vyr/microservices/common/crypt/credenc.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/vyr/microservices/common/crypt/fixture.hpp"

namespace crypttest {
namespace {

using testsupport::LogLine;

// The error a parameter restricted with RestrictParam(..., false) gives on read. Tests expect it
// both as the returned error and at the end of a logged error line.
const std::string kNoAuth = "zk: not authenticated";

TEST_F(CryptTest, DecryptWithInstalledKey) {
  const std::string productKey = RandomBytes(32);
  InstallKey(productKey);
  std::string sealed = Seal(productKey, "p@ss");

  vcrypt::TextResult r = vcrypt::GenericCrypt{}.DecryptWithVYREncKeyStr(sealed);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.text, "p@ss");

  // Flipping one bit of the first byte must make authentication fail. No partial text comes back,
  // and the same error text is the last line logged, at debug level.
  sealed[0] ^= 1;
  // Taken after the successful call, so LinesSince sees only the failing call's lines.
  const std::size_t mark = Mark();
  r = vcrypt::GenericCrypt{}.DecryptWithVYREncKeyStr(sealed);
  const std::string want =
      "ErrInternalError: Failed to decrypt the cred, cipher: message authentication failed";
  EXPECT_EQ(ErrText(r.err), want);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(LinesSince(mark).back(), (LogLine{"debug", want}));
}

TEST_F(CryptTest, GetEncryptedFromZK) {
  const std::string productKey = RandomBytes(32);
  InstallKey(productKey);
  SetParam("DB_CRED", Seal(productKey, "from the tree"));
  vcrypt::TextResult r = vcrypt::GetEncryptedFromZK("DB_CRED");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.text, "from the tree");

  // A read of this parameter is refused, and the error comes back unchanged with no text.
  RestrictParam("dbclientkey", Seal(productKey, "x"), false);
  r = vcrypt::GetEncryptedFromZK("dbclientkey");
  EXPECT_EQ(ErrText(r.err), kNoAuth);
  EXPECT_EQ(r.text, "");
}

// The tree's "dburi" picks the source. When it is present, the user comes from "dbuser" (it may be
// absent) and the password from DB_CRED opened with the key; otherwise all three come from the
// environment, and the password is used as it is.
TEST_F(CryptTest, GetDBCreds) {
  const std::string productKey = RandomBytes(32);
  const std::string detailsFailed = "ErrInitDBFailed: Failed to get DB details";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    vcrypt::DBCreds want;
    std::string wantErr;
    const char* wantDebug;
  };
  auto setEnv = [&] {
    env_.Set("DB_URI", "envhost:3306");
    env_.Set("DB_USER", "envuser");
    env_.Set("DB_PASS", "envpass");
  };
  const Case cases[] = {
      {"tree wins over the environment",
       [&] {
         // With both sources set, the tree must win for all three fields.
         setEnv();
         SetParam("dburi", "treehost:3306");
         SetParam("dbuser", "treeuser");
         SetParam("DB_CRED", Seal(productKey, "treepass"));
       },
       {"treehost:3306", "treeuser", "treepass"},
       "",
       "Read DB info from ZK"},
      {"tree user may be empty",
       [&] {
         setEnv();
         SetParam("dburi", "treehost");
         SetParam("DB_CRED", Seal(productKey, "treepass"));
       },
       {"treehost", "", "treepass"},
       "",
       "Read DB info from ZK"},
      {"no address in the tree, environment unset",
       [] {},
       {"", "", ""},
       "",
       "Read DB info from env"},
      {"no address in the tree: all from the environment, password as it is",
       [&] {
         setEnv();
         // These tree values must be ignored: without dburi nothing else is read from the tree.
         SetParam("dbuser", "treeuser");
         SetParam("DB_CRED", Seal(productKey, "treepass"));
       },
       {"envhost:3306", "envuser", "envpass"},
       "",
       "Read DB info from env"},
      {"tree unreadable: the environment",
       [&] {
         setEnv();
         // When the tree cannot be reached, the environment is used with no error at all.
         zk_->FailAll(zk::ErrNoServer());
       },
       {"envhost:3306", "envuser", "envpass"},
       "",
       "Read DB info from env"},
      {"user unreadable",
       [&] {
         setEnv();
         SetParam("dburi", "treehost");
         // A refused user read keeps the address already read but leaves user and password empty,
         // and ends in detailsFailed.
         RestrictParam("dbuser", "treeuser", false);
       },
       {"treehost", "", ""},
       detailsFailed,
       "Read DB info from ZK"},
      {"password does not open",
       [&] {
         SetParam("dburi", "treehost");
         SetParam("dbuser", "treeuser");
         // Sealed under a random key, so opening fails: address and user are kept, the password
         // stays empty, and the result is an error.
         SetParam("DB_CRED", Seal(RandomBytes(32), "treepass"));
       },
       {"treehost", "treeuser", ""},
       detailsFailed,
       "Read DB info from ZK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    // Cleared before setUp, so cases that never call setEnv see the variables unset.
    for (const char* name : {"DB_URI", "DB_USER", "DB_PASS"}) env_.Unset(name);
    InstallKey(productKey);
    c.setUp();
    const std::size_t mark = Mark();
    vcrypt::DBCreds got = vcrypt::GetDBCreds();
    // Switched off before the checks, so a failure injected by one case's setUp does not stay on
    // for the next.
    zk_->FailAll(nullptr);
    EXPECT_EQ(got.address, c.want.address);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.password, c.want.password);
    // ErrText renders no error as "<nil>", which the empty wantErr stands for.
    EXPECT_EQ(ErrText(got.err), c.wantErr.empty() ? "<nil>" : c.wantErr);
    std::vector<LogLine> lines = LinesSince(mark);
    // The debug line naming the source must be somewhere among the lines. When an error is
    // expected, the last line must be that error at error level.
    EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{"debug", c.wantDebug}), lines.end());
    if (!c.wantErr.empty()) {
      EXPECT_EQ(lines.back(), (LogLine{"error", c.wantErr}));
    }
  }
}

// Paths holding "vyr_prefixes/letc_vyr" come back with "vyr" in its place and are written back to
// the tree. The cert path has no prefix and is returned unchanged.
TEST_F(CryptTest, GetDBSecureInfoRewritesOldInstallPaths) {
  SetParam("dbsecure", "yes");
  SetParam("dbclientca", "/opt/x/vyr_prefixes/letc_vyr/certs/ca.pem");
  SetParam("dbclientcert", "/etc/opt/veltra/vyr/certs/client.pem");
  SetParam("dbclientkey", "/opt/x/vyr_prefixes/letc_vyr/certs/client.key");
  vcrypt::DBSecureInfo got = vcrypt::GetDBSecureInfo();
  ASSERT_EQ(got.err, nullptr);
  EXPECT_EQ(got.secure, "yes");
  EXPECT_EQ(got.caPath, "/opt/x/vyr/certs/ca.pem");
  EXPECT_EQ(got.certPath, "/etc/opt/veltra/vyr/certs/client.pem");
  EXPECT_EQ(got.keyPath, "/opt/x/vyr/certs/client.key");
  EXPECT_EQ(Param("dbclientca"), "/opt/x/vyr/certs/ca.pem");
  EXPECT_EQ(Param("dbclientkey"), "/opt/x/vyr/certs/client.key");
}

// The four values are read in the order dbsecure, CA, cert, key. A refused read stops there, keeps
// the earlier fields and leaves the rest empty, e.g. an unreadable cert gives {"yes", "/ca.pem",
// "", ""}. Exactly one error line is logged, with that field's prefix.
TEST_F(CryptTest, GetDBSecureInfoStopsAtTheFirstUnreadableValue) {
  struct Case {
    const char* unreadable;
    vcrypt::DBSecureInfo want;
    const char* wantLog;
  };
  const Case cases[] = {
      {"dbsecure", {"", "", "", ""}, "Error obtaining Db secure flag: "},
      {"dbclientca", {"yes", "", "", ""}, "Error obtaining Db client CA: "},
      {"dbclientcert", {"yes", "/ca.pem", "", ""}, "Error obtaining Db client cert: "},
      {"dbclientkey", {"yes", "/ca.pem", "/cert.pem", ""}, "Error obtaining Db client key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unreadable);
    Restart();
    // Only the refused parameter is restricted; the loop below sets the other three normally.
    RestrictParam(c.unreadable, "/unreadable", false);
    for (auto [name, value] :
         {std::pair{"dbsecure", "yes"}, std::pair{"dbclientca", "/ca.pem"},
          std::pair{"dbclientcert", "/cert.pem"}, std::pair{"dbclientkey", "/key.pem"}}) {
      if (std::string_view(name) != c.unreadable) SetParam(name, value);
    }
    const std::size_t mark = Mark();
    vcrypt::DBSecureInfo got = vcrypt::GetDBSecureInfo();
    EXPECT_EQ(ErrText(got.err), kNoAuth);
    EXPECT_EQ(got.secure, c.want.secure);
    EXPECT_EQ(got.caPath, c.want.caPath);
    EXPECT_EQ(got.certPath, c.want.certPath);
    EXPECT_EQ(got.keyPath, c.want.keyPath);
    EXPECT_EQ(LinesSince(mark),
              (std::vector<LogLine>{{"error", std::string(c.wantLog) + kNoAuth}}));
  }
}

// Each "vyr_prefixes/letc_vyr" becomes "vyr". The write-back happens whenever "vyr_prefixes"
// appears, even with nothing replaced, as the third case shows. A path with only "letc_vyr", or an
// empty path, is returned as it is and not written.
TEST_F(CryptTest, FixPath) {
  struct Case {
    std::string path;
    std::string want;
    bool written;
  };
  const Case cases[] = {
      {"/opt/x/vyr_prefixes/letc_vyr/certs/ca.pem", "/opt/x/vyr/certs/ca.pem", true},
      {"vyr_prefixes/letc_vyr/a/vyr_prefixes/letc_vyr/b", "vyr/a/vyr/b", true},
      {"/opt/vyr_prefixes/other/ca.pem", "/opt/vyr_prefixes/other/ca.pem", true},
      {"/opt/x/letc_vyr/ca.pem", "/opt/x/letc_vyr/ca.pem", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Reset before each case, so a case that must not write would show any write it made.
    SetParam("dbclientca", "before");
    EXPECT_EQ(vcrypt::fixPath(c.path, "dbclientca"), c.want);
    EXPECT_EQ(Param("dbclientca"), c.written ? c.want : "before");
  }
}

// When the write-back fails, the rewritten path is still returned; the failure shows only as one
// error line, with its spacing exactly as here.
TEST_F(CryptTest, FixPathWriteFailureIsOnlyLogged) {
  RestrictParam("dbclientca", "old", true);
  const std::size_t mark = Mark();
  EXPECT_EQ(vcrypt::fixPath("/a/vyr_prefixes/letc_vyr/ca.pem", "dbclientca"), "/a/vyr/ca.pem");
  EXPECT_EQ(LinesSince(mark),
            (std::vector<LogLine>{{"error", "Error setting dbclientca in zk : " + kNoAuth}}));
}

// The value is returned exactly as stored, leading ';' included. A refused read returns the error
// and logs the bare error text once.
TEST_F(CryptTest, GetDBConnParam) {
  SetParam("dbconnparam", ";app name=vyr");
  vcrypt::TextResult r = vcrypt::GetDBConnParam();
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.text, ";app name=vyr");

  Restart();
  RestrictParam("dbconnparam", ";x=y", false);
  const std::size_t mark = Mark();
  r = vcrypt::GetDBConnParam();
  EXPECT_EQ(ErrText(r.err), kNoAuth);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(LinesSince(mark), (std::vector<LogLine>{{"error", kNoAuth}}));
}

// Key bytes and passwords never reach a log line, on the ways that succeed or fail. The
// secrets are printable so that a line holding one would show it as it is.
TEST_F(CryptTest, NoSecretInAnyLogLine) {
  // Printable and distinct, so a search for each one in a line's text is enough to find it.
  const std::string productKey = "K3y-0f-the-pr0duct-Kx9-Qw7-Zr5-T";
  const std::string treePassword = "tr33-Pa55w0rd-Xq";
  const std::string envPassword = "env-Pa55w0rd-Yz";
  SetParam("vyrkey", Wrap(productKey));
  SetParam("dburi", "db:3306");
  SetParam("DB_CRED", Seal(productKey, treePassword));
  // The calls that follow cover a successful read of the tree password, a wrong key, input too
  // short to open, and DB_CRED sealed under another key.
  ASSERT_EQ(vcrypt::InitVYRKeys(), nullptr);
  EXPECT_EQ(vcrypt::GetDBCreds().password, treePassword);
  EXPECT_NE(vcrypt::DecryptGCM(Seal(productKey, treePassword), RandomBytes(32)).err, nullptr);
  EXPECT_NE(vcrypt::DecryptGCM("short", productKey).err, nullptr);
  SetParam("DB_CRED", Seal(RandomBytes(32), treePassword));
  EXPECT_NE(vcrypt::GetDBCreds().err, nullptr);

  // After Restart, the password comes from the environment, and then a wrapped key with a trailing
  // byte added must fail to unwrap.
  Restart();
  env_.Set("DB_PASS", envPassword);
  EXPECT_EQ(vcrypt::GetDBCreds().password, envPassword);
  SetParam("vyrkey", Wrap(productKey) + "x");
  EXPECT_NE(vcrypt::InitVYRKeys(), nullptr);

  // Guards the loop below: with nothing captured it would pass with no line checked.
  ASSERT_NE(log_.Count("Key: 32"), 0);  // the lines were captured
  for (const LogLine& l : log_.Lines()) {
    for (const std::string& secret : {productKey, treePassword, envPassword}) {
      EXPECT_EQ(l.msg.find(secret), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace crypttest
