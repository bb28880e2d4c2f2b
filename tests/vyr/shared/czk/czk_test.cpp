/*
 * Exercises the configuration-tree client czk against the in-memory ZooKeeper of the TreeTest
 * fixture, whose set-up resets czk and installs a connect function that records each dial and
 * hands out FakeServer connections. The set-up tests check that set-up happens lazily and only
 * once, lays out a digest-protected skeleton, retries client creation and closes the client on
 * failure. The parameter and log-level tests check defaults written on first read, errors returned
 * unchanged, and a watch that survives deletion, session expiry and outages. The TLS tests run in
 * a temporary working directory and etc root with a certificate and keys generated through
 * OpenSSL, and check file lookup, load errors and version bounds.
 */
#include "vyr/shared/czk/czk.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/log_capture.hpp"
#include "tests/vyr/shared/czk/fixture.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/czk/agentinfo.hpp"
#include "vyr/shared/czk/gravimontinfo.hpp"
#include "vyr/shared/czk/setget.hpp"

namespace czktest {
namespace {

namespace fs = std::filesystem;

// The nodes a fresh set-up must create; each holds empty data except loglevel, which starts at
// "error".
const std::vector<std::string> kSkeleton{
    "/hollowmere",
    "/hollowmere/vyr",
    "/hollowmere/vyr/config",
    "/hollowmere/vyr/config/loglevel",
    "/hollowmere/vyr/config/recovery",
    "/hollowmere/vyr/config/mediavolume",
    "/hollowmere/vyr/config/mediavolume/mediavolpath",
    "/hollowmere/vyr/config/mediavolume/servername",
};

// The next text of a level queue; nullopt when none comes (a guard against a hung test, not
// a timing check).
std::optional<std::string> nextLevel(const chan::Chan<std::string>& updates) {
  // Only a timeout: the ticker's first tick ends the wait when no update comes.
  chan::Ticker giveUp(30s);
  std::optional<std::string> text;
  chan::Select sel;
  // Recv returns the index of its case, so Wait's result can be compared to it to tell which case
  // fired.
  const int got = sel.Recv(updates, &text);
  sel.Recv(giveUp.C());
  // When the ticker wins, text stays nullopt and the comparison at the caller fails as well.
  if (sel.Wait() != got) ADD_FAILURE() << "no log level arrived";
  return text;
}

// Connection set-up.

using SetUpTest = TreeTest;

// The settings come from the fixture: ZK_URI names two servers and the digest password is
// kPassword.
TEST_F(SetUpTest, ConnectsOnceAuthenticatesAndLaysOutTheSkeleton) {
  ASSERT_EQ(czk::InitCZK(), nullptr);
  ASSERT_EQ(czk::InitCZK(), nullptr);  // an existing connection is kept

  // The second InitCZK dialled nothing, so exactly one dial was recorded.
  ASSERT_EQ(Connects(), 1u);
  // ZK_URI is split at commas and each entry is passed as written, with or without a port.
  EXPECT_EQ(connects[0], (std::vector<std::string>{"zk1.example:3181", "zk2.example"}));
  EXPECT_EQ(lastOptions.sessionTimeout, 1s);
  for (const std::string& path : kSkeleton) {
    // Only loglevel gets a default at set-up; every other skeleton node is empty.
    EXPECT_EQ(Data(path), path == "/hollowmere/vyr/config/loglevel" ? "error" : "") << path;
  }
  // Every node carries the digest ACL: a client without the credentials reads none of them.
  zk::GetResult anonymous = server.NewConn()->Get("/hollowmere/vyr/config/loglevel");
  // A connection that never called AddAuth is refused.
  EXPECT_EQ(zk::CodeOf(anonymous.err), zk::Code::NoAuth);
  std::shared_ptr<zk::Conn> other = server.NewConn();
  // Right user, wrong password: the digest must match in full, so even the root node is refused.
  ASSERT_EQ(other->AddAuth("digest", "vyruser:another-password"), nullptr);
  EXPECT_EQ(zk::CodeOf(other->Get("/hollowmere").err), zk::Code::NoAuth);
}

// The fixture unsets ZK_DIGEST_USER, so its default user is vyruser; here the setting replaces it
// in the ACL.
TEST_F(SetUpTest, DigestUserComesFromTheSettings) {
  env.Set("ZK_DIGEST_USER", "treeuser");
  ASSERT_EQ(czk::InitCZK(), nullptr);
  std::shared_ptr<zk::Conn> conn = server.NewConn();
  ASSERT_EQ(conn->AddAuth("digest", "treeuser:" + std::string(kPassword)), nullptr);
  EXPECT_EQ(conn->Get("/hollowmere/vyr/config/loglevel").data, "error");
}

// A peer with the same credentials pre-creates part of the skeleton, and set-up must neither
// overwrite loglevel nor stop at the existing nodes.
TEST_F(SetUpTest, KeepsAnExistingSkeleton) {
  std::shared_ptr<zk::Conn> peer = Peer();
  const auto acl = zk::DigestACL(zk::PermAll, "vyruser", kPassword);
  for (const char* path : {"/hollowmere", "/hollowmere/vyr", "/hollowmere/vyr/config"}) {
    ASSERT_EQ(peer->Create(path, "", zk::FlagPersistent, acl).err, nullptr);
  }
  ASSERT_EQ(peer->Create("/hollowmere/vyr/config/loglevel", "info", zk::FlagPersistent, acl).err,
            nullptr);
  ASSERT_EQ(czk::InitCZK(), nullptr);
  EXPECT_EQ(Data("/hollowmere/vyr/config/loglevel"), "info");
  // A deep node that did not exist before is still created.
  EXPECT_TRUE(Exists("/hollowmere/vyr/config/mediavolume/servername"));
}

// The replacement dialler sleeps so that all eight threads reach the set-up while the first one is
// still dialling.
TEST_F(SetUpTest, TwoTasksAtOnceShareOneSetUp) {
  czk::SetConnectForTesting([this](const std::vector<std::string>&, zk::Options) {
    {
      std::lock_guard lock(mu);
      // An empty server list is pushed only so that Connects() counts the dial.
      connects.push_back({});
    }
    std::this_thread::sleep_for(20ms);  // widens the window in which the others arrive
    return std::pair<std::shared_ptr<zk::Conn>, errors::error>(server.NewConn(), nullptr);
  });
  std::vector<std::thread> tasks;
  std::vector<errors::error> errs(8);
  // GetConfigParam triggers the set-up by itself; no InitCZK is called first.
  for (auto& err : errs) tasks.emplace_back([&err] { err = czk::GetConfigParam("dburi").err; });
  for (auto& t : tasks) t.join();
  for (const auto& err : errs) EXPECT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(Connects(), 1u);
}

TEST_F(SetUpTest, SettingsMissing) {
  struct Case {
    std::string_view name;
    std::optional<std::string> uri, password;
    Coded want;
  };
  // An empty ZK_URI and an unset one give the same coded error, and so do an empty and an unset
  // password, whose error is not coded.
  const Case cases[]{
      {"ZK_URI empty", "", "pw", {"ErrConfigReadFailed", "Invalid ZK details", {}}},
      {"ZK_URI unset", std::nullopt, "pw", {"ErrConfigReadFailed", "Invalid ZK details", {}}},
      {"password unset",
       "zk1",
       std::nullopt,
       {"(not coded)",
        "ZK_DIGEST_PASSWORD is not set: the configuration tree's digest password is required",
        {}}},
      {"password empty",
       "zk1",
       "",
       {"(not coded)",
        "ZK_DIGEST_PASSWORD is not set: the configuration tree's digest password is required",
        {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one ScopedEnv, so each one sets or unsets both variables explicitly.
    c.uri ? env.Set("ZK_URI", *c.uri) : env.Unset("ZK_URI");
    c.password ? env.Set("ZK_DIGEST_PASSWORD", *c.password) : env.Unset("ZK_DIGEST_PASSWORD");
    // Every operation fails the same way, and no connection is attempted.
    EXPECT_EQ(CodedOf(czk::InitCZK()), c.want);
    EXPECT_EQ(CodedOf(czk::GetConfigParam("loglevel").err), c.want);
    EXPECT_EQ(CodedOf(czk::GetLogLevelW().err), c.want);
    EXPECT_EQ(CodedOf(czk::czkGetConfig("a1").err), c.want);
    EXPECT_EQ(CodedOf(czk::GetServerKeyConfig("s1").err), c.want);
    EXPECT_EQ(Connects(), 0u);
    EXPECT_EQ(czk::ConnForTesting(), nullptr);
  }
}

TEST_F(SetUpTest, ClientCreationIsTriedThreeTimes) {
  // The dialler fails while failures is below 3, then hands out a connection saved in made for
  // comparison.
  int failures = 0;
  std::shared_ptr<zk::Conn> made;
  czk::SetConnectForTesting([&](const std::vector<std::string>&, zk::Options) {
    if (failures < 3) {
      ++failures;
      return std::pair<std::shared_ptr<zk::Conn>, errors::error>(
          nullptr, errors::New("lookup zk1.example: no such host #" + std::to_string(failures)));
    }
    made = server.NewConn();
    return std::pair<std::shared_ptr<zk::Conn>, errors::error>(made, nullptr);
  });

  // The third failure is the result, unchanged; no connection is left.
  EXPECT_EQ(errors::Text(czk::InitCZK()), "lookup zk1.example: no such host #3");
  // With the fixture's setupAttempts of 3, all three dials failed, so no connection is kept.
  EXPECT_EQ(czk::ConnForTesting(), nullptr);
  // The next operation starts again from the beginning.
  EXPECT_EQ(czk::InitCZK(), nullptr);
  EXPECT_EQ(czk::ConnForTesting(), made);

  // Starting at 1 leaves two failures before a success.
  failures = 1;
  // ResetForTesting also drops the timing and the dialler, so both are set again.
  czk::ResetForTesting();
  czk::SetTimingForTesting({.setupPause = 0ms});
  czk::SetConnectForTesting([&](const std::vector<std::string>&, zk::Options) {
    if (failures < 3) {
      ++failures;
      return std::pair<std::shared_ptr<zk::Conn>, errors::error>(nullptr, errors::New("no"));
    }
    return std::pair<std::shared_ptr<zk::Conn>, errors::error>(server.NewConn(), nullptr);
  });
  EXPECT_EQ(czk::InitCZK(), nullptr) << "the third attempt succeeds";
}

// FailAll makes every call of the fake server fail until it is cleared.
TEST_F(SetUpTest, FailureAfterTheClientClosesIt) {
  const errors::error down = zk::ErrNoServer();
  server.FailAll(down);
  EXPECT_EQ(czk::InitCZK(), down);  // the client's error, unchanged
  EXPECT_EQ(czk::ConnForTesting(), nullptr);
  // The failing set-up still got a client from the fixture's dialler, recorded here.
  ASSERT_EQ(handedOut.size(), 1u);
  server.FailAll(nullptr);
  // With the failures cleared, the handed-out client still errors as closing, so set-up closed it
  // instead of just dropping it.
  EXPECT_EQ(errors::Text(handedOut[0]->Exists("/").err), "zk: zookeeper is closing");

  // A skeleton failure too.
  czk::ResetForTesting();
  czk::SetTimingForTesting({.setupPause = 0ms});
  const errors::error refused = zk::ErrorFor(zk::Code::InvalidACL);
  czk::SetConnectForTesting([&](const std::vector<std::string>&, zk::Options) {
    // This dialler bypasses the fixture's, so it records the ScriptedConn in handedOut itself.
    auto s = std::make_shared<ScriptedConn>(server.NewConn());
    // Only the recovery node's creation fails, partway through the skeleton.
    s->Fail("create", "/hollowmere/vyr/config/recovery", refused);
    handedOut.push_back(s);
    return std::pair<std::shared_ptr<zk::Conn>, errors::error>(s, nullptr);
  });
  // The ZooKeeper error comes back as it was, not wrapped.
  EXPECT_EQ(czk::InitCZK(), refused);
  EXPECT_EQ(czk::ConnForTesting(), nullptr);
  EXPECT_EQ(errors::Text(handedOut.back()->Exists("/").err), "zk: zookeeper is closing");
}

// The dialler of every server connection builds the TLS configuration anew.
TEST_F(SetUpTest, DiallerReadsTheTLSFilesOnEveryDial) {
  // Moving into a fresh directory makes the relative certs/ paths resolve there; the etc root
  // names a directory that is never created.
  char tmpl[] = "/tmp/czkdial.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  env.Set("VYR_ETC_DIR", (dir / "etc").string());
  ASSERT_EQ(czk::InitCZK(), nullptr);
  ASSERT_TRUE(lastOptions.dialer);

  // A server address without a port is rejected before any file is read.
  auto [s1, noPort] = lastOptions.dialer("zk2.example", "", 1s);
  EXPECT_EQ(errors::Text(noPort), "address zk2.example: missing port in address");
  auto [s2, noFiles] = lastOptions.dialer("127.0.0.1:1", "", 1s);
  // With no TLS file anywhere, the error names the relative CA path, the first file looked for.
  EXPECT_EQ(errors::Text(noFiles), "open certs/rootCAs/SSCert.pem: no such file or directory");

  fs::create_directories("certs");
  std::ofstream("certs/servercert.pem") << "no certificate here\n";
  fs::create_directories("certs/rootCAs");
  // The CA file holds no certificate and the key holds nothing, yet the error comes from the
  // certificate, so an empty CA file does not stop the load.
  std::ofstream("certs/rootCAs/SSCert.pem") << "\n";
  std::ofstream("certs/serverkey.pem") << "\n";
  auto [s3, badCert] = lastOptions.dialer("127.0.0.1:1", "", 1s);
  EXPECT_EQ(errors::Text(badCert), "tls: failed to find any PEM data in certificate input");
  // The directory is left before it is removed.
  fs::current_path(cwd);
  fs::remove_all(dir);
}

// Parameters.

using ParamTest = TreeTest;

// Names are matched case-insensitively, and the node is the lower-cased name.
TEST_F(ParamTest, FirstReadCreatesTheNodeWithItsDefault) {
  struct Case {
    std::string_view name, node, want;
  };
  const Case cases[]{
      {"throttleduration", "throttleduration", "60"},
      {"DBSecure", "dbsecure", "no"},
      {"DB_CRED", "db_cred", ""},
      {"cbvprefix", "cbvprefix", "_CBV"},
      {"LOGLEVEL", "loglevel", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each read creates the missing node with the parameter's default, so the read and the stored
    // data agree.
    czk::ParamResult r = czk::GetConfigParam(c.name);
    EXPECT_EQ(r.err, nullptr) << errors::Text(r.err);
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(Data("/hollowmere/vyr/config/" + std::string(c.node)), c.want);
  }
}

TEST_F(ParamTest, ReadsAndWritesTheNodeAsIs) {
  ASSERT_EQ(czk::InitCZK(), nullptr);
  const auto acl = zk::DigestACL(zk::PermAll, "vyruser", kPassword);
  // The value keeps its spaces and newline; nothing is trimmed.
  ASSERT_EQ(Peer()->Create("/hollowmere/vyr/config/dburi", " db:3306 \n", 0, acl).err, nullptr);
  EXPECT_EQ(czk::GetConfigParam("dburi").value, " db:3306 \n");

  // dbuser does not exist yet, so SetConfigParam creates it before writing.
  EXPECT_EQ(czk::SetConfigParam("DbUser", "admin"), nullptr);  // created, then written
  EXPECT_EQ(Data("/hollowmere/vyr/config/dbuser"), "admin");
  EXPECT_EQ(czk::SetConfigParam("dbuser", "other"), nullptr);
  EXPECT_EQ(czk::GetConfigParam("DBUSER").value, "other");
}

TEST_F(ParamTest, UnknownNamesTouchNothing) {
  ASSERT_EQ(czk::InitCZK(), nullptr);
  const std::vector<std::string> before = Children("/hollowmere/vyr/config");
  // Names outside the known list are refused, including empty ones, ones with spaces or slashes,
  // and agentconfig.
  for (std::string_view name : {"nosuch", "", "agentconfig", "log level", "loglevel/x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CodedOf(czk::GetConfigParam(name).err).message, "Invalid config parameter");
    EXPECT_EQ(CodedOf(czk::SetConfigParam(name, "x")).message, "Invalid config parameter");
  }
  // The children are compared as a list, so no node was added by any refused call.
  EXPECT_EQ(Children("/hollowmere/vyr/config"), before);
}

TEST_F(ParamTest, TreeFailuresAreReturnedUnchanged) {
  // Scripted() drops the fixture's connection and sets up again through a ScriptedConn.
  ScriptedConn& conn = Scripted();
  const std::string node = "/hollowmere/vyr/config/dbuser";
  const errors::error lost = zk::ErrConnectionClosed();
  // A failing existence check stops both the read and the write.
  conn.Fail("exists", node, lost);
  EXPECT_EQ(czk::GetConfigParam("dbuser").err, lost);
  EXPECT_EQ(czk::SetConfigParam("dbuser", "x"), lost);

  // Mapping the key to nullptr makes failure() return no error, which clears the earlier rule.
  conn.Fail("exists", node, nullptr);
  conn.Fail("get", node, lost);
  EXPECT_EQ(czk::GetConfigParam("dbuser").err, lost);

  // Another client changes the node between our status read (the second check, after the one
  // of the creation) and our write: the write fails.
  conn.AfterExists(node, [&] { conn.AfterExists(node, [&] { Peer()->Set(node, "theirs", -1); }); });
  EXPECT_EQ(zk::CodeOf(czk::SetConfigParam("dbuser", "ours")), zk::Code::BadVersion);
  // The peer's text remains because the conditional write was refused.
  EXPECT_EQ(Data(node), "theirs");
}

// Log level.

using LogLevelTest = TreeTest;

TEST_F(LogLevelTest, FollowsTheNode) {
  // Besides the node's current text, the result carries a channel fed from a watch on the node.
  czk::LogLevelResult r = czk::GetLogLevelW();
  ASSERT_EQ(r.err, nullptr) << errors::Text(r.err);
  EXPECT_EQ(r.level, "error");
  const std::string node = "/hollowmere/vyr/config/loglevel";
  std::shared_ptr<zk::Conn> peer = Peer();

  // Version -1 writes regardless of the node's version.
  ASSERT_EQ(peer->Set(node, "info", -1).err, nullptr);
  EXPECT_EQ(nextLevel(r.updates), "info");
  ASSERT_EQ(peer->Set(node, "info", -1).err, nullptr);
  EXPECT_EQ(nextLevel(r.updates), "info") << "an unchanged text is handed over too";

  // Deleted, then back: the watcher keeps trying and picks the new node up.
  ASSERT_EQ(peer->Delete(node, -1), nullptr);
  // The fixture's watchRetryPause of 20ms lets about two retries fail against the missing node.
  std::this_thread::sleep_for(50ms);  // lets a retry or two fail first
  ASSERT_EQ(peer->Create(node, "debug", 0, zk::DigestACL(zk::PermAll, "vyruser", kPassword)).err,
            nullptr);
  // The recreated node's text arrives with no other call from this side.
  EXPECT_EQ(nextLevel(r.updates), "debug");
  ASSERT_EQ(peer->Set(node, "trace", -1).err, nullptr);
  EXPECT_EQ(nextLevel(r.updates), "trace");
}

TEST_F(LogLevelTest, SurvivesAnExpiredSessionAndAnOutage) {
  czk::LogLevelResult r = czk::GetLogLevelW();
  ASSERT_EQ(r.err, nullptr);
  // The watch ends without a change while the tree cannot be read: the watcher retries until
  // it can, then hands the node's text over.
  server.FailAll(zk::ErrConnectionClosed());
  // Expiry ends the watch while every read fails, so the watcher must retry.
  server.ExpireSessions();
  std::this_thread::sleep_for(50ms);  // lets a retry or two fail first
  server.FailAll(nullptr);
  // Once reads succeed, the unchanged current text is delivered.
  EXPECT_EQ(nextLevel(r.updates), "error");
  ASSERT_EQ(Peer()->Set("/hollowmere/vyr/config/loglevel", "warn", -1).err, nullptr);
  EXPECT_EQ(nextLevel(r.updates), "warn");
}

TEST_F(LogLevelTest, ReadFailureIsReturned) {
  ScriptedConn& conn = Scripted();
  const errors::error denied = zk::ErrorFor(zk::Code::NoAuth);
  // The initial watched read fails; GetLogLevelW returns that error.
  conn.Fail("getw", "/hollowmere/vyr/config/loglevel", denied);
  czk::LogLevelResult r = czk::GetLogLevelW();
  EXPECT_EQ(r.err, denied);
  // On failure no channel is made.
  EXPECT_TRUE(r.updates.IsNil());
}

TEST_F(LogLevelTest, FirstLogCallConnectsAndTheFacadeFollowsTheNode) {
  testsupport::LogCapture capture;
  // Installs czk as the level source of the clog facade; no connection exists yet.
  czk::InstallLogLevelSource();
  clog::Info("before the change");
  // The first log call made the facade connect and read the level.
  EXPECT_EQ(Connects(), 1u);
  // The node's default "error" filtered out the Info line above.
  EXPECT_EQ(clog::GetLevel(), clog::Level::Error);

  ASSERT_EQ(Peer()->Set("/hollowmere/vyr/config/loglevel", "info", -1).err, nullptr);
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  // The facade changes level asynchronously, so it is polled for up to 30 seconds.
  while (clog::GetLevel() != clog::Level::Info && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  clog::Info("after the change");
  // Only the line logged after the switch to info was captured.
  EXPECT_EQ(capture.Lines(), (std::vector<testsupport::LogLine>{{"info", "after the change"}}));
}

// TLS files.

struct Pem {
  // The certificate and two PEM encodings of its private key: one plain, one encrypted with a pass
  // phrase.
  std::string cert, key, encryptedKey;
};

// A self-signed P-256 certificate and its key.
Pem selfSigned() {
  // A fresh P-256 key for each call, so two calls give keys that do not match each other's
  // certificate.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Valid from now for 3600 seconds.
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("czk-test"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, making it self-signed.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  // Runs a PEM writer into a memory BIO and copies the bytes out before freeing the BIO.
  auto text = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  Pem pem{text([&](BIO* b) { PEM_write_bio_X509(b, x); }), text([&](BIO* b) {
            PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
          }),
          text([&](BIO* b) {
            // sizeof minus one leaves the terminating null out of the pass phrase.
            static const char kPass[] = "pass phrase";
            PEM_write_bio_PrivateKey(b, key, EVP_aes_128_cbc(),
                                     reinterpret_cast<const unsigned char*>(kPass),
                                     sizeof kPass - 1, nullptr, nullptr);
          })};
  // The PEM texts are copies, so the certificate and key can be freed.
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// A temporary working directory "work" and etc root "etc".
class TLSFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/czktls.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    fs::create_directories(top_ / "work");
    fs::create_directories(top_ / "etc");
    cwd_ = fs::current_path();
    fs::current_path(top_ / "work");
    // The trailing slash checks that the etc root is joined without a doubled separator, since
    // Etc() builds the expected paths without one.
    env_.Set("VYR_ETC_DIR", (top_ / "etc").string() + "/");
  }
  void TearDown() override {
    fs::current_path(cwd_);
    fs::remove_all(top_);
  }
  void Put(const fs::path& file, std::string_view text) {
    // Creates missing parent directories, so a file can be put at any depth.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  fs::path Etc(std::string_view rel) { return top_ / "etc" / rel; }

  ScopedEnv env_;
  fs::path top_, cwd_;
  // A new certificate and keys for each test instance.
  const Pem pem_ = selfSigned();
};

TEST_F(TLSFiles, EachFileIsTheRelativeOneElseTheOneUnderTheEtcRoot) {
  const std::array<std::string, 3> rel{"certs/rootCAs/SSCert.pem", "certs/servercert.pem",
                                       "certs/serverkey.pem"};
  // Bit flags: Both is Rel and Abs together.
  enum Where { None = 0, Rel = 1, Abs = 2, Both = 3 };
  struct Case {
    std::string_view name;
    std::array<Where, 3> where;  // CA, certificate, key
    std::array<bool, 3> wantAbs;
  };
  const Case cases[]{
      {"all under the etc root", {Abs, Abs, Abs}, {true, true, true}},
      {"all relative", {Rel, Rel, Rel}, {false, false, false}},
      {"both: relative first", {Both, Both, Both}, {false, false, false}},
      {"each on its own", {Rel, Abs, Both}, {false, true, false}},
  };
  // The CA file holds the same self-signed certificate as the client certificate.
  const std::array<std::string, 3> content{pem_.cert, pem_.cert, pem_.key};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both locations are cleared for each case, so no file from a previous case remains.
    fs::remove_all("certs");
    fs::remove_all(Etc("certs"));
    for (int i = 0; i < 3; ++i) {
      if (c.where[i] & Rel) Put(rel[i], content[i]);
      if (c.where[i] & Abs) Put(Etc(rel[i]), content[i]);
    }
    czk::TLSResult r = czk::initTLS();
    ASSERT_EQ(r.err, nullptr) << errors::Text(r.err);
    // The chosen paths are returned as found: relative ones stay relative.
    const std::array<std::string, 3> got{r.config.caFile, r.config.certFile, r.config.keyFile};
    for (int i = 0; i < 3; ++i) {
      // When the relative file exists it wins; otherwise the etc root's file is chosen.
      EXPECT_EQ(got[i], c.wantAbs[i] ? Etc(rel[i]).string() : rel[i]);
    }
  }
}

TEST_F(TLSFiles, FilesMustLoad) {
  const Pem other = selfSigned();
  struct Case {
    std::string_view name;
    std::optional<std::string> ca, cert, key;  // nullopt: no such file anywhere
    std::string wantErr;                       // empty: no error
  };
  // Missing files are checked in order: CA, then certificate, then key, and the first one missing
  // is the error.
  const Case cases[]{
      {"no files at all", std::nullopt, std::nullopt, std::nullopt,
       "open certs/rootCAs/SSCert.pem: no such file or directory"},
      {"no client certificate", pem_.cert, std::nullopt, pem_.key,
       "open certs/servercert.pem: no such file or directory"},
      {"no key", pem_.cert, pem_.cert, std::nullopt,
       "open certs/serverkey.pem: no such file or directory"},
      {"certificate file without PEM", pem_.cert, "garbage", pem_.key,
       "tls: failed to find any PEM data in certificate input"},
      {"key file without PEM", pem_.cert, pem_.cert, "garbage",
       "tls: failed to find any PEM data in key input"},
      {"key of another certificate", pem_.cert, pem_.cert, other.key,
       "tls: private key does not match public key"},
      // Loaded without a terminal prompt for its pass phrase.
      {"key encrypted with a pass phrase", pem_.cert, pem_.cert, pem_.encryptedKey,
       "tls: failed to find any PEM data in key input"},
      // The trust store is then empty and the handshake fails, not the configuration.
      {"CA file without certificates", "nothing", pem_.cert, pem_.key, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the etc root is used; the working directory holds no certs/.
    fs::remove_all(Etc("certs"));
    if (c.ca) Put(Etc("certs/rootCAs/SSCert.pem"), *c.ca);
    if (c.cert) Put(Etc("certs/servercert.pem"), *c.cert);
    if (c.key) Put(Etc("certs/serverkey.pem"), *c.key);
    // errors::Text of a null error is "<nil>", so the empty-wanted case expects that text.
    EXPECT_EQ(c.wantErr.empty() ? "<nil>" : c.wantErr, errors::Text(czk::initTLS().err));
  }
}

TEST_F(TLSFiles, VersionBoundsComeFromTheServerSettings) {
  Put(Etc("certs/rootCAs/SSCert.pem"), pem_.cert);
  Put(Etc("certs/servercert.pem"), pem_.cert);
  Put(Etc("certs/serverkey.pem"), pem_.key);
  czk::TLSResult r = czk::initTLS();
  ASSERT_EQ(r.err, nullptr);
  // Defaults apply when no tls.config exists under the etc root.
  EXPECT_EQ(r.config.minVersion, 0x0303);
  EXPECT_EQ(r.config.maxVersion, 0x0304);
  // Raising the minimum to TLS13 makes it equal to the default maximum.
  Put(Etc("tls.config"), "min_version=TLS13\n");
  r = czk::initTLS();
  EXPECT_EQ(r.config.minVersion, 0x0304);
  EXPECT_EQ(r.config.maxVersion, 0x0304);
}

TEST_F(TLSFiles, FileExistsUnlessStatSaysItDoesNot) {
  Put("present", "x");
  // Directories count as existing, like files.
  EXPECT_TRUE(czk::doesFileExists("present"));
  EXPECT_TRUE(czk::doesFileExists((top_ / "work").string()));
  EXPECT_FALSE(czk::doesFileExists("absent"));
  // A missing parent gives the same non-existence result as a missing file.
  EXPECT_FALSE(czk::doesFileExists("absent/child"));
  // Any other failure counts as existing ("not a directory" here).
  EXPECT_TRUE(czk::doesFileExists("present/child"));
}

}  // namespace
}  // namespace czktest
