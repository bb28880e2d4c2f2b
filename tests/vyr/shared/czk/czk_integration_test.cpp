// The tree client against the real ZooKeeper that dev/test starts: mutual TLS, digest ACLs,
// a server restart, and the log level reaching the logging facade.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/log_capture.hpp"
#include "tests/support/stackenv.hpp"
#include "tests/vyr/shared/czk/fixture.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/czk/agentinfo.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "vyr/shared/czk/gravimontinfo.hpp"
#include "vyr/shared/czk/setget.hpp"

namespace czktest {
namespace {

namespace fs = std::filesystem;

// Every component sharing the stack's tree must use the same digest credentials.
std::string stackPassword() {
  const char* pw = std::getenv("VYR_TEST_ZK_DIGEST_PASSWORD");
  return pw != nullptr && *pw != '\0' ? pw : "vyr-stack-digest";
}

// Waits until done() holds (a guard against a hung test, not a timing check).
template <class F>
bool eventually(F done, std::chrono::seconds giveUp = 30s) {
  const auto end = std::chrono::steady_clock::now() + giveUp;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TreeOverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = testsupport::RequireZkStack();
    czk::ResetForTesting();
    char tmpl[] = "/tmp/czkit.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    // An empty working directory, so that the files under the etc root are the ones used.
    fs::create_directories(top_ / "work");
    fs::create_directories(Etc("certs/rootCAs"));
    fs::copy_file(stack_.ca, Etc("certs/rootCAs/SSCert.pem"));
    fs::copy_file(stack_.cert, Etc("certs/servercert.pem"));
    fs::copy_file(stack_.key, Etc("certs/serverkey.pem"));
    cwd_ = fs::current_path();
    fs::current_path(top_ / "work");
    env_.Set("VYR_ETC_DIR", (top_ / "etc").string());
    env_.Set("ZK_URI", stack_.addr);
    env_.Set("ZK_DIGEST_PASSWORD", stackPassword());
    env_.Unset("ZK_DIGEST_USER");
  }
  void TearDown() override {
    czk::ResetForTesting();
    fs::current_path(cwd_);
    fs::remove_all(top_);
  }
  fs::path Etc(std::string_view rel) { return top_ / "etc" / rel; }

  // Makes the set-up record every address it dials.
  void RecordDials() {
    czk::SetConnectForTesting([this](const std::vector<std::string>& servers, zk::Options opts) {
      zk::Dialer inner = opts.dialer;
      opts.dialer = [this, inner](std::string_view address, std::string_view name,
                                  std::chrono::milliseconds timeout) {
        {
          std::lock_guard lock(mu_);
          dials_.insert(std::string(address));
        }
        return inner(address, name, timeout);
      };
      return zk::Connect(servers, opts);
    });
  }
  std::set<std::string> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

  // A connection of our own with the service's TLS files and no digest credentials.
  std::shared_ptr<zk::Conn> Anonymous() {
    czk::TLSResult tls = czk::initTLS();
    EXPECT_EQ(tls.err, nullptr) << errors::Text(tls.err);
    auto [dialer, err] = zk::TLSDialer(tls.config);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    zk::Options opts;
    opts.dialer = dialer;
    auto [conn, cerr] = zk::Connect({stack_.addr}, opts);
    EXPECT_EQ(cerr, nullptr) << errors::Text(cerr);
    return conn;
  }

  testsupport::ZkStack stack_;
  ScopedEnv env_;
  fs::path top_, cwd_;
  std::mutex mu_;
  std::set<std::string> dials_;
};

TEST_F(TreeOverTLS, WholeFlow) {
  ASSERT_EQ(czk::InitCZK(), nullptr);
  // The skeleton carries the digest ACL: without the credentials nothing can be read.
  std::shared_ptr<zk::Conn> anonymous = Anonymous();
  EXPECT_TRUE(anonymous->Exists("/hollowmere/vyr/config/recovery").exists);
  EXPECT_EQ(zk::CodeOf(anonymous->Get("/hollowmere/vyr/config/loglevel").err), zk::Code::NoAuth);
  anonymous->Close();

  czk::ParamResult duration = czk::GetConfigParam("ThrottleDuration");
  EXPECT_EQ(duration.err, nullptr) << errors::Text(duration.err);
  EXPECT_EQ(duration.value, "60");
  EXPECT_EQ(CodedOf(czk::GetConfigParam("nosuch").err).message, "Invalid config parameter");

  const std::string name = "czkit-" + std::to_string(::getpid());
  ASSERT_EQ(czk::czkSetConfig(name, R"({"fdn":"x"})"), nullptr);
  ASSERT_EQ(czk::czkSetConfig(name, R"({"fdn":"y"})"), nullptr);
  czk::ConfigResult read = czk::czkGetConfig(name);
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.data, R"({"fdn":"y"})");
  const std::vector<std::string> children =
      czk::TListChildrens("/hollowmere/vyr/config/agentconfig").children;
  EXPECT_NE(std::find(children.begin(), children.end(), name), children.end());
  EXPECT_EQ(czk::czkDeleteConfig(name), nullptr);
  EXPECT_FALSE(czk::czkGetConfig(name).found);
  EXPECT_EQ(czk::czkDeleteConfig(name), nullptr);

  czk::ConfigResult key = czk::GetServerKeyConfig(name);
  EXPECT_EQ(key.err, nullptr);
  EXPECT_FALSE(key.found);
}

// The client dials the addresses the names resolve to, so the ports tell the entries apart.
TEST_F(TreeOverTLS, BareHostNameGetsTheDefaultPort) {
  RecordDials();
  env_.Set("ZK_URI", "localhost");
  // Nothing serves 2181 here: every server was tried once, and the set-up fails.
  EXPECT_EQ(errors::Text(czk::InitCZK()), "zk: could not connect to a server");
  ASSERT_FALSE(Dials().empty());
  for (const std::string& dial : Dials()) EXPECT_TRUE(dial.ends_with(":2181")) << dial;
  EXPECT_EQ(czk::ConnForTesting(), nullptr);

  // Two entries: whichever is tried, each is dialled at its own port, and the second serves.
  const std::string port = ":" + std::to_string(stack_.port);
  env_.Set("ZK_URI", "localhost,localhost" + port);
  ASSERT_EQ(czk::InitCZK(), nullptr);
  for (const std::string& dial : Dials()) {
    EXPECT_TRUE(dial.ends_with(":2181") || dial.ends_with(port)) << dial;
  }
  EXPECT_EQ(czk::GetConfigParam("loglevel").err, nullptr);
}

TEST_F(TreeOverTLS, UnresolvableServerIsTriedThreeTimes) {
  czk::SetTimingForTesting({.setupPause = 100ms});
  int attempts = 0;
  czk::SetConnectForTesting([&attempts](const std::vector<std::string>& servers, zk::Options opts) {
    ++attempts;
    return zk::Connect(servers, opts);
  });
  env_.Set("ZK_URI", "nosuchhost.invalid:2181");
  const errors::error err = czk::InitCZK();
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(errors::Text(err).starts_with("lookup nosuchhost.invalid")) << errors::Text(err);
  EXPECT_EQ(czk::ConnForTesting(), nullptr);
}

TEST_F(TreeOverTLS, WithoutClientCertificateEveryDialFailsUntilItIsThere) {
  const fs::path cert = Etc("certs/servercert.pem");
  fs::rename(cert, top_ / "cert.pem");
  EXPECT_EQ(errors::Text(czk::InitCZK()), "zk: could not connect to a server");
  EXPECT_EQ(czk::ConnForTesting(), nullptr);
  // The next operation starts again, and the dialler reads the files anew.
  fs::rename(top_ / "cert.pem", cert);
  EXPECT_EQ(czk::GetConfigParam("loglevel").err, nullptr);
}

// The first log call connects; a level written to the tree reaches the facade, also after
// the server was killed and started again.
TEST_F(TreeOverTLS, LogLevelFollowsTheTreeAcrossARestart) {
  ASSERT_EQ(czk::InitCZK(), nullptr);
  const std::string original = czk::GetConfigParam("loglevel").value;
  ASSERT_EQ(czk::SetConfigParam("loglevel", "error"), nullptr);
  czk::ResetForTesting();

  testsupport::LogCapture capture;
  czk::InstallLogLevelSource();
  clog::Info("first call");  // connects and reads "error"
  ASSERT_NE(czk::ConnForTesting(), nullptr);
  EXPECT_EQ(clog::GetLevel(), clog::Level::Error);
  ASSERT_EQ(czk::SetConfigParam("loglevel", "info"), nullptr);
  EXPECT_TRUE(eventually([] { return clog::GetLevel() == clog::Level::Info; }));

  ASSERT_EQ(testsupport::RunStackScript("zk-down", {"KILL"}), nullptr);
  EXPECT_NE(czk::GetConfigParam("loglevel").err, nullptr) << "the server is down";
  ASSERT_EQ(testsupport::RunStackScript("zk-up"), nullptr);
  const auto up = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([] { return czk::GetConfigParam("dbsecure").err == nullptr; }));
  RecordProperty("ms_until_first_success_after_restart",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - up)
                                    .count()));

  // The session and the digest credentials are back: protected nodes can be written.
  ASSERT_EQ(czk::SetConfigParam("loglevel", "debug"), nullptr);
  EXPECT_TRUE(eventually([] { return clog::GetLevel() == clog::Level::Debug; }));
  clog::Debug("after the restart");
  EXPECT_EQ(capture.Count("after the restart"), 1);

  ASSERT_EQ(czk::SetConfigParam("loglevel", original.empty() ? "error" : original), nullptr);
}

}  // namespace
}  // namespace czktest
