// The ODBC driver end to end, against MariaDB through MariaDB's own ODBC driver (no Microsoft
// SQL Server can run here).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/platform/sql/scratch.hpp"

namespace {

using namespace std::chrono;
using testing::StartsWith;

using sqltest::At;

// The ODBC tests' own scratch database, separate from the MySQL tests', so the same table names
// can be used again.
constexpr const char* kDb = "vyrtest_sql_odbc";

class OdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = testsupport::RequireDbStack();
    // Static, so the database is recreated only in the first test's SetUp and its tables carry
    // over to later tests.
    static bool created = false;
    if (!created) {
      sqltest::RecreateDatabase(st, kDb);
      created = true;
    }
    // A new ODBC pool for each test; sqltest::Odbc also accepts a replacement password, used below
    // to make a connect fail.
    db = sql::OpenDB(sql::odbc::NewConnector(sqltest::Odbc(st, kDb)));
  }
  testsupport::DbStack st;
  std::shared_ptr<sql::DB> db;
};

TEST_F(OdbcTest, ConnectsOrSaysWhyNot) {
  ASSERT_EQ(db->Ping(), nullptr);
  std::string zone;
  ASSERT_EQ(db->QueryRow("SELECT @@session.time_zone").Scan(&zone), nullptr);
  // As with the native driver, each connection is expected to start in the UTC zone.
  EXPECT_EQ(zone, "+00:00");

  auto bad = sql::OpenDB(sql::odbc::NewConnector(sqltest::Odbc(st, kDb, "not-" + st.pass)));
  auto err = bad->Ping();
  // ODBC errors read as the SQLSTATE and then the native error number, and ServerErrorNumber still
  // extracts 1045 from them.
  EXPECT_THAT(errors::Text(err), StartsWith("SQLSTATE 28000, error 1045: "));
  EXPECT_THAT(errors::Text(err), testing::HasSubstr("Access denied for user"));
  EXPECT_EQ(sql::ServerErrorNumber(err), 1045);
}

TEST_F(OdbcTest, BindsMarkersNullsAndTimes) {
  // Here b is BIT(1) rather than the TINYINT used with the native driver, and true must still read
  // back as true.
  ASSERT_EQ(db->Exec("CREATE TABLE kinds (id INT AUTO_INCREMENT PRIMARY KEY, i BIGINT, d DOUBLE, "
                     "b BIT(1), s VARCHAR(64), t MEDIUMTEXT, ts TIMESTAMP NULL, dt DATETIME(6), "
                     "m DECIMAL(10,2))")
                .err,
            nullptr);
  const sql::Time tenSeconds = At(1970, 1, 1, 0, 0, 10);
  const sql::Time precise = At(2030, 5, 6, 7, 8, 9, 123456000);
  const std::string unicode = "héllo ✓ 🙂";
  const std::string big(20000, 'y');
  const char* insert = "INSERT INTO kinds (i, d, b, s, t, ts, dt, m) VALUES (?,?,?,?,?,?,?,?)";
  auto [res, err] =
      db->Exec(insert, std::int64_t{-42}, 2.5, true, unicode, big, tenSeconds, precise, "3.25");
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(res.RowsAffected().value, 1);
  // This driver gives no insert id: the Result reports an error in its place.
  EXPECT_EQ(errors::Text(res.LastInsertId().err), "LastInsertId is not supported by this driver");
  // A second row with every column bound to null.
  ASSERT_EQ(
      db->Exec(insert, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr).err,
      nullptr);

  auto [rows, qerr] =
      db->Query("SELECT i, d, b, s, t, ts, dt, m, UNIX_TIMESTAMP(ts) FROM kinds ORDER BY id");
  ASSERT_EQ(qerr, nullptr) << errors::Text(qerr);
  std::int64_t i = 0, epoch = 0;
  double d = 0;
  bool b = false;
  std::string s, t, m;
  sql::Time ts, dt;
  ASSERT_TRUE(rows.Next());
  ASSERT_EQ(rows.Scan(&i, &d, &b, &s, &t, &ts, &dt, &m, &epoch), nullptr);
  EXPECT_EQ(i, -42);
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, unicode);
  EXPECT_EQ(t, big);
  EXPECT_EQ(ts, tenSeconds);
  EXPECT_EQ(epoch, 10);
  EXPECT_EQ(dt, precise);
  EXPECT_EQ(m, "3.25");

  sql::NullInt64 ni{1, true};
  sql::NullString ns{"x", true};
  sql::NullTime nt{tenSeconds, true};
  sql::Value raw(1);
  ASSERT_TRUE(rows.Next());
  // As in the native test, the targets start valid, so the nulls must clear them; raw ends holding
  // UNIX_TIMESTAMP(NULL).
  ASSERT_EQ(rows.Scan(&ni, &raw, &raw, &ns, &raw, &nt, &raw, &raw, &raw), nullptr);
  EXPECT_FALSE(ni.Valid);
  EXPECT_FALSE(ns.Valid);
  EXPECT_FALSE(nt.Valid);
  EXPECT_TRUE(raw.IsNull());
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Err(), nullptr);
}

TEST_F(OdbcTest, PagesCountsAndRefusesDuplicates) {
  ASSERT_EQ(db->Exec("CREATE TABLE agents (id INT NOT NULL AUTO_INCREMENT, name VARCHAR(32), "
                     "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name))")
                .err,
            nullptr);
  for (const char* name : {"a", "b", "c", "d"}) {
    ASSERT_EQ(db->Exec("INSERT INTO agents (name) VALUES (?)", name).err, nullptr);
  }
  std::vector<std::string> names;
  // Over d, c, b, a, offset 1 and count 2 skip d and return c then b.
  auto [rows, err] = db->Query("SELECT name FROM agents ORDER BY name DESC LIMIT ?,?", 1, 2);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  std::string name;
  while (rows.Next()) {
    EXPECT_EQ(rows.Scan(&name), nullptr);
    names.push_back(name);
  }
  EXPECT_THAT(names, testing::ElementsAre("c", "b"));

  auto [res, uerr] = db->Exec("UPDATE agents SET name = ? WHERE id = ?", "zz", 999);
  EXPECT_EQ(uerr, nullptr);
  EXPECT_EQ(res.RowsAffected().value, 0);

  err = db->Exec("INSERT INTO agents (name) VALUES (?)", "a").err;
  // The SQLSTATE prefix comes first, then the server's own message.
  EXPECT_THAT(errors::Text(err), StartsWith("SQLSTATE 23000, error 1062: "));
  EXPECT_THAT(errors::Text(err), testing::HasSubstr("Duplicate entry 'a' for key 'uc_agent'"));
  EXPECT_EQ(sql::ServerErrorNumber(err), 1062);
  EXPECT_EQ(db->QueryRow("SELECT name FROM agents WHERE id = ?", -1).Scan(&name), sql::ErrNoRows());
  EXPECT_EQ(db->Stats().InUse, 0);
}

TEST_F(OdbcTest, AKilledConnectionIsReplacedBeforeTheNextStatement) {
  // The admin pool uses the native driver to kill the ODBC pool's connection.
  auto admin = sql::OpenDB(sql::mysql::NewConnector(sqltest::Plain(st, kDb)));
  std::int64_t first = 0, second = 0;
  ASSERT_EQ(db->QueryRow("SELECT CONNECTION_ID()").Scan(&first), nullptr);
  ASSERT_EQ(admin->Exec("KILL CONNECTION ?", first).err, nullptr);
  ASSERT_EQ(db->QueryRow("SELECT CONNECTION_ID()").Scan(&second), nullptr);
  EXPECT_NE(second, first);
  // The killed connection was closed, leaving only its replacement open.
  EXPECT_EQ(db->Stats().OpenConnections, 1);
}

TEST_F(OdbcTest, ABatchReturnsTheRowsOfItsQuery) {
  auto cfg = sqltest::Odbc(st, kDb);
  cfg.connString += "OPTION={67108864};";  // MariaDB's driver: allow several statements
  auto multi = sql::OpenDB(sql::odbc::NewConnector(cfg));
  ASSERT_EQ(multi->Exec("CREATE TABLE batch (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(8))").err,
            nullptr);
  std::int64_t id = 0;
  // A newly created table, so its ids run 1 then 2.
  for (std::int64_t want : {1, 2}) {
    auto err =
        multi->QueryRow("INSERT INTO batch (v) VALUES (?); SELECT LAST_INSERT_ID()", "x").Scan(&id);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    EXPECT_EQ(id, want);
  }
}

}  // namespace
