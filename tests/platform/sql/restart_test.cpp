// A database restart under open pools: the first statement afterwards succeeds, because the
// connections the server dropped are replaced before a statement is sent on them.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/platform/sql/scratch.hpp"

namespace {

constexpr const char* kDb = "vyrtest_sql_restart";

constexpr const char* kCount = "SELECT COUNT(*) FROM runs WHERE status <> ?";

// Leaves n connections idle in db, each with kCount prepared.
void warm(sql::DB& db, int n) {
  std::vector<sql::Rows> held;
  for (int i = 0; i < n; ++i) {
    auto [rows, err] = db.Query(kCount, "");
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    held.push_back(std::move(rows));
  }
}

void restart() {
  ASSERT_EQ(testsupport::RunStackScript("mariadb-down"), nullptr);
  ASSERT_EQ(testsupport::RunStackScript("mariadb-up"), nullptr);
}

TEST(restart, TheNextStatementSucceedsOnBothDrivers) {
  auto st = testsupport::RequireDbStack();
  sqltest::RecreateDatabase(st, kDb);
  auto mysql = sql::OpenDB(sql::mysql::NewConnector(sqltest::Tls(st, kDb)));
  auto odbc = sql::OpenDB(sql::odbc::NewConnector(sqltest::Odbc(st, kDb)));
  for (auto* db : {mysql.get(), odbc.get()}) {
    db->SetMaxIdleConns(10);
    ASSERT_EQ(db->Exec("CREATE TABLE IF NOT EXISTS runs (id INT AUTO_INCREMENT PRIMARY KEY, "
                       "status VARCHAR(16))")
                  .err,
              nullptr);
    warm(*db, 3);
    ASSERT_EQ(db->Stats().Idle, 3);
  }

  restart();

  // The statements prepared before the restart, on every idle connection's turn, and one that
  // must not run twice.
  std::int64_t inserted = 0;
  for (auto* db : {mysql.get(), odbc.get()}) {
    for (int i = 0; i < 3; ++i) {
      std::int64_t n = -1;
      auto err = db->QueryRow(kCount, "").Scan(&n);
      ASSERT_EQ(err, nullptr) << errors::Text(err);
      EXPECT_EQ(n, inserted++);
      ASSERT_EQ(db->Exec("INSERT INTO runs (status) VALUES (?)", "running").err, nullptr);
    }
  }
  std::int64_t rows = 0;
  ASSERT_EQ(mysql->QueryRow("SELECT COUNT(*) FROM runs").Scan(&rows), nullptr);
  EXPECT_EQ(rows, 6) << "every insert ran exactly once";
  sqltest::DropDatabase(st, kDb);
}

}  // namespace
