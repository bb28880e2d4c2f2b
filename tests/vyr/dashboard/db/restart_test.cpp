// A database restart while the pool holds connections: the next store call succeeds.

#include <gtest/gtest.h>

#include "tests/vyr/dashboard/db/stack_fixture.hpp"

namespace dbtest {
namespace {

TEST_F(DbStackTest, NextCallAfterRestartSucceeds) {
  const std::string id = Register("before-restart", "h1");
  ASSERT_EQ(store_.GetAgentFromID(id).host, "h1");  // the pool now holds a used connection

  ASSERT_EQ(testsupport::RunStackScript("mariadb-down"), nullptr);
  ASSERT_EQ(testsupport::RunStackScript("mariadb-up"), nullptr);

  db::HostResult host = store_.GetAgentFromID(id);
  EXPECT_EQ(host.err, nullptr) << errors::Text(host.err);
  EXPECT_EQ(host.host, "h1");
  EXPECT_EQ(store_.RegisterAgent("after-restart", false, "h2", "f", {}), nullptr);
  EXPECT_EQ(store_.ListAgent().list.size(), 2u);
}

}  // namespace
}  // namespace dbtest
