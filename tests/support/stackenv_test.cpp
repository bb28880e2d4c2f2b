#include "tests/support/stackenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "tests/support/scoped_env.hpp"

namespace testsupport {
namespace {

std::string missingMessage(auto&& f) {
  try {
    f();
  } catch (const MissingStack& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(RequireEnv, NamesTheMissingVariableAndItsServer) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"VYR_TEST_ZK_ADDR", std::nullopt,
       "VYR_TEST_ZK_ADDR is not set: integration tests need the ZooKeeper that dev/test starts"},
      {"VYR_TEST_DB_PORT", "",
       "VYR_TEST_DB_PORT is not set: integration tests need the MariaDB that dev/test starts"},
      {"VYR_TEST_STACK_DIR", std::nullopt,
       "VYR_TEST_STACK_DIR is not set: integration tests need the local stack that dev/test "
       "starts"},
  };
  ScopedEnv env;
  for (const auto& c : cases) {
    env.SetOrUnset(c.name, c.value);
    EXPECT_EQ(missingMessage([&] { RequireEnv(c.name); }), c.want);
  }
  env.Set("VYR_TEST_DB_USER", "dash");
  EXPECT_EQ(RequireEnv("VYR_TEST_DB_USER"), "dash");
}

TEST(RequireZkStack, SplitsTheAddressAndRefusesAMalformedOne) {
  ScopedEnv env;
  env.Set("VYR_TEST_ZK_CA", "ca.pem");
  env.Set("VYR_TEST_ZK_CERT", "c.pem");
  env.Set("VYR_TEST_ZK_KEY", "k.pem");
  env.Set("VYR_TEST_ZK_ADDR", "127.0.0.1:2281");
  ZkStack zk = RequireZkStack();
  EXPECT_EQ(zk.host, "127.0.0.1");
  EXPECT_EQ(zk.port, 2281);
  EXPECT_EQ(zk.key, "k.pem");
  for (const char* bad : {"127.0.0.1", ":2281", "127.0.0.1:x", "127.0.0.1:70000"}) {
    env.Set("VYR_TEST_ZK_ADDR", bad);
    EXPECT_EQ(missingMessage([] { RequireZkStack(); }),
              std::string("VYR_TEST_ZK_ADDR is not host:port: \"") + bad + "\"");
  }
}

TEST(RunStackScript, ReportsTheScriptsOutcome) {
  auto dir =
      std::filesystem::path(testing::TempDir()) / ("stackenv_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ScopedEnv env;
  env.Set("VYR_TEST_STACK_DIR", dir.string());

  // Nothing runs in an empty directory: stopping succeeds.
  EXPECT_EQ(RunStackScript("zk-down"), nullptr);
  // No port given and none recorded.
  EXPECT_EQ(errors::Text(RunStackScript("zk-up")), "dev/stack/zk-up failed (exit status 1)");
  EXPECT_NE(RunStackScript("no-such-script"), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace testsupport
