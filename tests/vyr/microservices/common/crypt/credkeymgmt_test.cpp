/*
 * Tests how vcrypt::InitVYRKeys finds the wrapped product key, unwraps it with the private key
 * kept under certs_, and what key state it leaves for later decryptions. With UUID set the server
 * key node is read, otherwise the vyrkey parameter; an empty value falls back to the key file,
 * while an absent node does not. A key that is never found leaves NotInstalled, and a key found
 * but not unwrapped leaves Failed. The later tests show that a second call keeps the first key,
 * that Failed refuses every value, and that a decryption before any init passes its input through
 * and runs the init once.
 */
#include "vyr/microservices/common/crypt/credkeymgmt.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/vyr/microservices/common/crypt/fixture.hpp"
#include "vyr/microservices/common/crypt/credenc.hpp"

namespace crypttest {
namespace {

using testsupport::LogLine;

// Used both as the UUID environment value and as the name of the server key node.
constexpr std::string_view kUUID = "3f2b8c1e-server";

// Every failure returns kWrapFailed, then ", " and the cause. The cause is usually logged on its
// own first, then the combined text.
const std::string kWrapFailed = "ErrInternalError: Failed to get the vyrKey";
const std::string kNotFound = "ErrConfigNotFound: Failed to get vyrKey from Zookeeper/file";
const std::string kReadingFile = "Failed to get vyrKey from zookeeper, reading from file";

TEST_F(CryptTest, InitVYRKeysSources) {
  const std::string productKey = RandomBytes(32);
  const std::string wrapped = Wrap(productKey);
  const std::string zkDown = "zk: could not connect to a server";
  const std::string gravimontDown =
      "ErrCreateFailed: Error while creating root gravimont node, " + zkDown;
  // Holds the full private key path under certs_, so it matches the open error word for word.
  const std::string noPrivateKey = "ErrConfigWriteFailed: Failed to read private key, open " +
                                   (certs_ / "eprivatekey.pem").string() +
                                   ": no such file or directory";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string wantErr;  // empty: installed
    KeyState wantState;
    std::vector<LogLine> wantErrorLines;
  };
  const Case cases[] = {
      {"server key node",
       [&] {
         env_.Set("UUID", std::string(kUUID));
         SetServerKey(kUUID, wrapped);
         // With UUID set this parameter is never read, so its content must not matter.
         SetParam("vyrkey", "ignored while UUID is set");
       },
       "",
       KeyState::Installed,
       {}},
      {"server key node empty, key file",
       [&] {
         env_.Set("UUID", std::string(kUUID));
         // An empty node, unlike an absent one, sends InitVYRKeys to the key file.
         SetServerKey(kUUID, "");
         WriteKeyFile(wrapped);
       },
       "",
       KeyState::Installed,
       {{"error", kReadingFile}}},
      {"server key node empty, no key file",
       [&] {
         env_.Set("UUID", std::string(kUUID));
         SetServerKey(kUUID, "");
       },
       kWrapFailed + ", " + kNotFound,
       KeyState::NotInstalled,
       {{"error", kReadingFile}, {"error", kNotFound}, {"error", kWrapFailed + ", " + kNotFound}}},
      {"server key node absent: the key file is not tried",
       [&] {
         env_.Set("UUID", std::string(kUUID));
         // A key file exists, yet the absent node ends the search; the logged read error is
         // "<nil>".
         WriteKeyFile(wrapped);
       },
       kWrapFailed + ", Failed to get vyrKey from zookeeper.",
       KeyState::NotInstalled,
       {{"error", "Failed to get vyrKey from zookeeper:<nil>"},
        {"error", kWrapFailed + ", Failed to get vyrKey from zookeeper."}}},
      {"server key node unreadable",
       [&] {
         env_.Set("UUID", std::string(kUUID));
         // With UUID set, a tree that cannot be reached shows up inside the gravimont root node
         // error, whereas without UUID (vyrkey unreadable) the bare zk error is returned.
         zk_->FailAll(zk::ErrNoServer());
       },
       kWrapFailed + ", " + gravimontDown,
       KeyState::NotInstalled,
       {{"error", "Failed to get vyrKey from zookeeper:" + gravimontDown},
        {"error", kWrapFailed + ", " + gravimontDown}}},
      {"vyrkey parameter", [&] { SetParam("vyrkey", wrapped); }, "", KeyState::Installed, {}},
      {"vyrkey empty, key file",
       [&] { WriteKeyFile(wrapped); },
       "",
       KeyState::Installed,
       {{"error", kReadingFile}}},
      {"vyrkey empty, no key file",
       [] {},
       kWrapFailed + ", " + kNotFound,
       KeyState::NotInstalled,
       {{"error", kReadingFile}, {"error", kNotFound}, {"error", kWrapFailed + ", " + kNotFound}}},
      {"vyrkey unreadable",
       [&] { zk_->FailAll(zk::ErrNoServer()); },
       kWrapFailed + ", " + zkDown,
       KeyState::NotInstalled,
       {{"error", "Failed to get vyrKey from zookeeper:" + zkDown},
        {"error", kWrapFailed + ", " + zkDown}}},
      {"wrapped key does not unwrap",
       [&] { SetParam("vyrkey", RandomBytes(256)); },
       kWrapFailed + ", ErrInternalError: Failed to decrypt vyrKey, crypto/rsa: decryption error",
       KeyState::Failed,
       {{"error", "ErrInternalError: Failed to decrypt vyrKey, crypto/rsa: decryption error"},
        {"error", kWrapFailed +
                      ", ErrInternalError: Failed to decrypt vyrKey, crypto/rsa: decryption "
                      "error"}}},
      {"no private key",
       [&] {
         SetParam("vyrkey", wrapped);
         // The wrapped key is found but cannot be opened, so the state is Failed, not
         // NotInstalled.
         fs::remove(certs_ / "eprivatekey.pem");
       },
       kWrapFailed + ", " + noPrivateKey,
       KeyState::Failed,
       {{"error", noPrivateKey}, {"error", kWrapFailed + ", " + noPrivateKey}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    c.setUp();
    const std::size_t mark = Mark();
    errors::error err = vcrypt::InitVYRKeys();
    // Switched off before the checks, so an injected failure does not reach the next case.
    zk_->FailAll(nullptr);

    EXPECT_EQ(ErrText(err), c.wantErr.empty() ? "<nil>" : c.wantErr);
    if (err) {
      // The code is ErrInternalError even when the cause carried another code, such as
      // ErrConfigNotFound or ErrCreateFailed.
      EXPECT_EQ(ctserr::AsErrorT(err)->Code(), ctserr::ErrInternalError);
    }
    EXPECT_EQ(CurrentKeyState(), c.wantState);
    // Set by every call, whether it failed or not.
    EXPECT_TRUE(vcrypt::KeyInitCalled());
    if (c.wantState == KeyState::Installed) {
      EXPECT_EQ(vcrypt::VYRKey()->view(), productKey);
    }

    // Error lines are collected in order; the success debug line must appear exactly when no error
    // is expected.
    std::vector<LogLine> errorLines;
    bool success = false;
    for (const LogLine& l : LinesSince(mark)) {
      if (l.level == "error") errorLines.push_back(l);
      success = success || l == LogLine{"debug", "Initialized VYR keys successfully"};
    }
    EXPECT_EQ(errorLines, c.wantErrorLines);
    EXPECT_EQ(success, c.wantErr.empty());
  }
}

// The second call has a different wrapped key and no private key, so it could only succeed by
// reading nothing. The success line counts over the whole capture, so one of the two comes from
// InstallKey and the other is logged by this call anyway.
TEST_F(CryptTest, SecondInitVYRKeysChangesNothing) {
  const std::string productKey = RandomBytes(24);
  InstallKey(productKey);
  SetParam("vyrkey", Wrap(RandomBytes(24)));
  fs::remove(certs_ / "eprivatekey.pem");

  EXPECT_EQ(vcrypt::InitVYRKeys(), nullptr);
  EXPECT_EQ(vcrypt::VYRKey()->view(), productKey);
  EXPECT_EQ(CurrentKeyState(), KeyState::Installed);
  EXPECT_EQ(log_.Count("Initialized VYR keys successfully"), 2);
}

// After Failed, every stored value, the empty one included, is refused with "nocred" and nothing
// is logged.
TEST_F(CryptTest, FailedUnwrapRefusesEveryLaterCredential) {
  SetParam("vyrkey", "not a wrapped key");
  ASSERT_NE(vcrypt::InitVYRKeys(), nullptr);
  ASSERT_EQ(CurrentKeyState(), KeyState::Failed);

  const std::size_t mark = Mark();
  for (std::string_view stored : {"plain text", "", "another"}) {
    vcrypt::TextResult r = vcrypt::GenericCrypt{}.DecryptWithVYREncKeyStr(stored);
    EXPECT_EQ(ErrText(r.err), "ErrInternalError: Failed to decrypt the cred, nocred");
    EXPECT_EQ(r.text, "");
  }
  EXPECT_TRUE(LinesSince(mark).empty());
}

// Before any InitVYRKeys the value passes through and InitVYRKeys runs once; the key it
// unwraps serves the later calls only.
TEST_F(CryptTest, DecryptBeforeInitVYRKeysPassesThroughAndInitialisesOnce) {
  const std::string productKey = RandomBytes(16);
  SetParam("vyrkey", Wrap(productKey));
  const std::string sealed = Seal(productKey, "db password");

  // With no key yet, the sealed text comes back unchanged while InitVYRKeys runs and installs the
  // key; the notice about the missing init is the last line.
  vcrypt::TextResult first = vcrypt::GenericCrypt{}.DecryptWithVYREncKeyStr(sealed);
  EXPECT_EQ(first.err, nullptr);
  EXPECT_EQ(first.text, sealed);
  EXPECT_TRUE(vcrypt::KeyInitCalled());
  EXPECT_EQ(CurrentKeyState(), KeyState::Installed);
  EXPECT_EQ(log_.Lines().back(), (LogLine{"debug", "Init VYR Key not called for the module"}));

  // Now opened with the key the first call installed.
  vcrypt::TextResult second = vcrypt::GenericCrypt{}.DecryptWithVYREncKeyStr(sealed);
  EXPECT_EQ(second.err, nullptr);
  EXPECT_EQ(second.text, "db password");
  // Counts of 1 show the second call did not run InitVYRKeys again.
  EXPECT_EQ(log_.Count("Init VYR Key not called for the module"), 1);
  EXPECT_EQ(log_.Count("Initialized VYR keys successfully"), 1);
}

// A failed InitVYRKeys before the unwrap step leaves plain values allowed, and does not run
// again from a decryption.
TEST_F(CryptTest, NotInstalledPassesValuesThroughWithoutAnotherInit) {
  // With nothing set up no key is found, leaving NotInstalled.
  ASSERT_NE(vcrypt::InitVYRKeys(), nullptr);
  ASSERT_EQ(CurrentKeyState(), KeyState::NotInstalled);
  const std::size_t mark = Mark();
  // Returned unchanged with no line logged, which shows no second InitVYRKeys ran.
  vcrypt::TextResult r = vcrypt::GenericCrypt{}.DecryptWithVYREncKeyStr("stored as is");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.text, "stored as is");
  EXPECT_TRUE(LinesSince(mark).empty());
}

}  // namespace
}  // namespace crypttest
