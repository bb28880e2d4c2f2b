#pragma once
// Integration tests run Init for real against the MariaDB that dev/test starts. Init always
// works on QELDashboard, so these tests hold the CTest lock "qeldashboard" and empty the
// tables first.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/stackenv.hpp"
#include "tests/vyr/dashboard/db/fixture.hpp"

namespace dbtest {

class DbStackTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    stack_ = testsupport::RequireDbStack();
    SetDatabase(Address(), stack_.user, stack_.pass);
    ctserr::Error err = store_.Init();
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    Exec("DELETE FROM dashboard_runhistory");
    Exec("DELETE FROM dashboard_agents");
  }

  std::string Address() const { return stack_.host + ":" + std::to_string(stack_.port); }

  void Exec(std::string_view statement) {
    errors::error err = store_.Pool()->Exec(statement).err;
    ASSERT_EQ(err, nullptr) << statement << ": " << errors::Text(err);
  }
  // The first column of the first row as text ("" for none).
  std::string Cell(std::string_view statement, const db::sqlDb* on = nullptr) {
    sql::NullString cell;
    errors::error err = (on ? on : &store_)->Pool()->QueryRow(statement).Scan(&cell);
    EXPECT_TRUE(err == nullptr || err == sql::ErrNoRows())
        << statement << ": " << errors::Text(err);
    return cell.String;
  }

  // Registers a non-cluster agent and returns its id.
  std::string Register(const std::string& name, const std::string& host = "host",
                       const std::vector<std::string>& capabilities = {}, bool cluster = false) {
    ctserr::Error err = store_.RegisterAgent(name, cluster, host, "fdn-" + name, capabilities);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    return store_.GetHostFromName(name).id;
  }

  testsupport::DbStack stack_;
  db::sqlDb store_;
};

}  // namespace dbtest
