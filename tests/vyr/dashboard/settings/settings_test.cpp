// The daemon's one read of its environment: what each package is handed, and the warnings
// for values that cannot be used.
#include "vyr/dashboard/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;

// Every variable the daemon reads, unset, so that the machine's environment counts for nothing.
void unsetAll(testsupport::ScopedEnv& env) {
  // A variable that ReadSettings reads but that is missing from this list would let the host's
  // value change the outcome of these tests.
  for (const char* name :
       {"ZK_URI", "ZK_DIGEST_USER", "ZK_DIGEST_PASSWORD", "ZK_DIGEST_PASSWORD_FILE", "DB_URI",
        "DB_USER", "DB_PASS", "DB_PASS_FILE", "CREDENTIALS_DIRECTORY", "UUID", "VYR_ETC_DIR",
        "VYR_NOHTTPS", "DASHBOARD_SCHED", "DASHBOARD_FORCE_STOP", "DASHBOARD_AGENT_CALLS",
        "DASHBOARD_AGENT_ANSWER_MAX", "DASHBOARD_AGENT_CONNECT_TIMEOUT", "DASHBOARD_AGENT_NETWORKS",
        "DASHBOARD_LISTINGS", "DASHBOARD_DB_TIMEOUT", "DASHBOARD_THREADS", "DASHBOARD_ADDR",
        "DASHBOARD_METRICS_ADDR", "DASHBOARD_MAX_CONNS", "DASHBOARD_MAX_CONNS_PER_PEER",
        "DASHBOARD_UNCHECKED_BODY_BYTES", "DASHBOARD_TLS_CERT", "DASHBOARD_TLS_KEY",
        "DASHBOARD_TLS_CLIENT_CA"}) {
    env.Unset(name);
  }
}

TEST(ReadSettings, DefaultsWhenNothingIsSet) {
  testsupport::ScopedEnv env;
  unsetAll(env);
  // An unset variable is not an error: r.err stays null and each setting takes its default.
  const dashboard::ReadResult r = dashboard::ReadSettings();
  ASSERT_EQ(r.err, nullptr);
  const dashboard::Settings& s = r.settings;
  EXPECT_TRUE(s.batchScheduling);
  EXPECT_FALSE(s.forceStop);
  EXPECT_EQ(s.etcDir, "/etc/opt/veltra/vyr");
  // Unset passwords are std::nullopt, which is distinct from a set but empty value.
  EXPECT_EQ(s.zk.password, std::nullopt);
  EXPECT_EQ(s.crypt.dbPassword, std::nullopt);
  EXPECT_FALSE(s.agents.noHTTPS);
  EXPECT_EQ(s.listener.listings, listener::kMaxListings);
  EXPECT_EQ(s.db.statementTimeout, 60s);
  EXPECT_EQ(s.cal.workers, 5);
  EXPECT_EQ(s.rest.addr, ":8080");
  // Metrics address defaults to empty, unlike the REST address ":8080".
  EXPECT_EQ(s.rest.metricsAddr, "");
  EXPECT_EQ(s.rest.tlsCert, std::nullopt);
  EXPECT_TRUE(s.warnings.empty());
}

TEST(ReadSettings, ValuesReachTheirPackagesAndPasswordsLeaveTheEnvironment) {
  testsupport::ScopedEnv env;
  unsetAll(env);
  // The values "NORMAL", "On" and "TRUE" show that the keywords are read without regard to case.
  // The trailing slash in "/srv/vyr/" is dropped, leaving "/srv/vyr".
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ZK_URI", "zk1:2281"}, {"ZK_DIGEST_PASSWORD", "tree-secret"},
           {"DB_PASS", "db-secret"}, {"UUID", "u-1"}, {"VYR_ETC_DIR", "/srv/vyr/"},
           {"DASHBOARD_SCHED", "NORMAL"}, {"DASHBOARD_FORCE_STOP", "On"},
           {"DASHBOARD_DB_TIMEOUT", "1500ms"}, {"DASHBOARD_THREADS", "12"},
           {"DASHBOARD_ADDR", "127.0.0.1:0"}, {"DASHBOARD_MAX_CONNS", "10"},
           {"DASHBOARD_LISTINGS", "2"}, {"DASHBOARD_AGENT_CONNECT_TIMEOUT", "2s"},
           {"VYR_NOHTTPS", "TRUE"}}) {
    env.Set(name, value);
  }
  const dashboard::ReadResult r = dashboard::ReadSettings();
  ASSERT_EQ(r.err, nullptr);
  const dashboard::Settings& s = r.settings;
  EXPECT_EQ(s.zk.uri, "zk1:2281");
  EXPECT_EQ(s.zk.password, "tree-secret");
  EXPECT_EQ(s.crypt.dbPassword, "db-secret");
  // After ReadSettings, both password variables are gone from the process environment while their
  // values remain in the settings.
  EXPECT_EQ(::getenv("ZK_DIGEST_PASSWORD"), nullptr);
  EXPECT_EQ(::getenv("DB_PASS"), nullptr);
  EXPECT_EQ(s.crypt.uuid, "u-1");
  EXPECT_EQ(s.etcDir, "/srv/vyr");
  EXPECT_FALSE(s.batchScheduling);
  EXPECT_TRUE(s.forceStop);
  EXPECT_EQ(s.db.statementTimeout, 2s);  // whole seconds, rounded up
  EXPECT_EQ(s.cal.workers, 12);
  EXPECT_EQ(s.rest.addr, "127.0.0.1:0");
  EXPECT_EQ(s.rest.limits.maxConns, 10u);
  EXPECT_EQ(s.listener.listings, 2);
  EXPECT_EQ(s.agents.connectTimeout, 2s);
  EXPECT_TRUE(s.agents.noHTTPS);
  EXPECT_TRUE(s.warnings.empty());
}

// Each unusable value warns once, in the order the daemon has always logged them, and its
// default applies.
TEST(ReadSettings, UnusableValuesWarnAndKeepTheirDefaults) {
  testsupport::ScopedEnv env;
  unsetAll(env);
  env.Set("DASHBOARD_SCHED", "fifo");
  env.Set("DASHBOARD_FORCE_STOP", "yes");
  env.Set("DASHBOARD_AGENT_CALLS", "0");
  env.Set("DASHBOARD_AGENT_CONNECT_TIMEOUT", "-1s");
  env.Set("DASHBOARD_LISTINGS", "many");
  env.Set("DASHBOARD_DB_TIMEOUT", "soon");
  env.Set("DASHBOARD_UNCHECKED_BODY_BYTES", "1e6");
  const dashboard::ReadResult r = dashboard::ReadSettings();
  ASSERT_EQ(r.err, nullptr);
  const dashboard::Settings& s = r.settings;
  EXPECT_THAT(
      s.warnings,
      ::testing::ElementsAre(
          "DASHBOARD_SCHED=fifo is neither batch nor normal: using batch",
          "DASHBOARD_FORCE_STOP=yes is neither on nor off: using off",
          "DASHBOARD_AGENT_CALLS=0 is not a whole number from 1 to 1048576: using 1024",
          "DASHBOARD_AGENT_CONNECT_TIMEOUT=-1s is not a positive duration: using 10s",
          "DASHBOARD_LISTINGS=many is not a whole number from 1 to 65536: using 8",
          "DASHBOARD_DB_TIMEOUT=soon is not a duration: statements time out after 60s",
          "DASHBOARD_UNCHECKED_BODY_BYTES=1e6 is not a whole number from 1 to 1099511627776: "
          "using 134217728"));
  EXPECT_TRUE(s.batchScheduling);
  EXPECT_FALSE(s.forceStop);
  EXPECT_EQ(s.agents.maxInFlight, 1024);
  // The warning says "using 8", so kMaxListings is the default that applies here.
  EXPECT_EQ(s.listener.listings, listener::kMaxListings);
  EXPECT_EQ(s.db.statementTimeout, 60s);
  // 128 shifted left by 20 is 134217728, the value named in the warning.
  EXPECT_EQ(s.rest.limits.uncheckedBodyBytes, std::size_t{128} << 20);
}

TEST(ReadSettings, APasswordGivenTwoWaysIsAnError) {
  testsupport::ScopedEnv env;
  unsetAll(env);
  // Setting the password both directly and through a _FILE variable makes ReadSettings return an
  // error instead of a warning.
  env.Set("DB_PASS", "one");
  env.Set("DB_PASS_FILE", "/nonexistent/db-pass");
  const dashboard::ReadResult r = dashboard::ReadSettings();
  ASSERT_NE(r.err, nullptr);
  EXPECT_THAT(r.err->Error(), ::testing::HasSubstr("DB_PASS"));
}

}  // namespace
