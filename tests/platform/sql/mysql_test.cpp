/*
 * Runs the MySQL-protocol driver end to end against a live database stack. Each test opens a pool
 * through sql::OpenDB over a connector built from a plain or TLS config, then checks returned
 * values, error texts, server error numbers and pool stats. The fixture recreates the scratch
 * database only on the first SetUp in the process and opens a fresh pool for every test, so tables
 * left by earlier tests remain and each test creates its tables under its own name. Several tests
 * open a second pool that kills or watches the first pool's connections. One test routes traffic
 * through a relay that can hold packets, to act as a server that has stopped answering.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/sql/scratch.hpp"
#include "tests/support/relay.hpp"

namespace {

using namespace std::chrono;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

using sqltest::At;

// Name of the scratch database: recreated once per process by SetUp, and created by the same
// literal name in the bootstrap test.
constexpr const char* kDb = "vyrtest_sql_mysql";

class MysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = testsupport::RequireDbStack();
    // Static, so the drop-and-create runs only in the first test's SetUp; later tests share the
    // database and every table earlier tests created.
    static bool created = false;
    if (!created) {
      sqltest::RecreateDatabase(st, kDb);
      created = true;
    }
    // A new pool for each test over the plain config, so pool limits or session settings changed
    // by one test do not carry into the next.
    db = sql::OpenDB(sql::mysql::NewConnector(sqltest::Plain(st, kDb)));
  }

  // Reads a one-row, one-column query as text. A failure is recorded as a non-fatal expectation
  // naming the query and its error, and the empty string is returned, so the test goes on and
  // fails again on the value it compares.
  std::string Cell(std::shared_ptr<sql::DB>& on, const std::string& query) {
    std::string v;
    auto err = on->QueryRow(query).Scan(&v);
    EXPECT_EQ(err, nullptr) << query << ": " << errors::Text(err);
    return v;
  }

  // Runs the relay scenario for one config; as a member it can use the fixture's st.
  void StatementWithoutAnswer(sql::mysql::Config cfg);

  testsupport::DbStack st;
  std::shared_ptr<sql::DB> db;
};

TEST_F(MysqlTest, ConnectsPlainOrOverVerifiedTlsInUtc) {
  EXPECT_EQ(db->Ping(), nullptr);
  // Counts a non-empty Ssl_version in this session's status, so 0 means the plain pool's
  // connection is not encrypted.
  EXPECT_EQ(Cell(db,
                 "SELECT COUNT(*) FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
                 "'Ssl_version' AND VARIABLE_VALUE <> ''"),
            "0");
  // Every new connection is expected to start in the UTC zone and with the utf8mb4 client
  // character set.
  EXPECT_EQ(Cell(db, "SELECT @@session.time_zone"), "+00:00");
  EXPECT_EQ(Cell(db, "SELECT @@character_set_client"), "utf8mb4");

  auto tls = sql::OpenDB(sql::mysql::NewConnector(sqltest::Tls(st, kDb)));
  ASSERT_EQ(tls->Ping(), nullptr);
  std::string name, version;
  // SHOW SESSION STATUS LIKE returns one row of two columns, the variable's name and its value, so
  // Scan takes two targets.
  ASSERT_EQ(tls->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_version'").Scan(&name, &version), nullptr);
  EXPECT_THAT(version, StartsWith("TLSv1."));
  EXPECT_EQ(Cell(tls, "SELECT @@session.time_zone"), "+00:00");
  // The two queries run one after the other with no other load, so the second can take the
  // connection the first returned; a different id would mean that idle connection was closed and
  // replaced.
  EXPECT_EQ(Cell(tls, "SELECT CONNECTION_ID()"), Cell(tls, "SELECT CONNECTION_ID()"))
      << "an idle TLS connection is reused, not taken for dropped";

  // The TLS config is copied and capped, so the same server is reached and the version read back
  // must be exactly TLSv1.2.
  auto cfg = sqltest::Tls(st, kDb);
  cfg.tls->maxVersion = 0x0303;  // pinned to TLS 1.2
  auto tls12 = sql::OpenDB(sql::mysql::NewConnector(cfg));
  ASSERT_EQ(tls12->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_version'").Scan(&name, &version),
            nullptr);
  EXPECT_EQ(version, "TLSv1.2");
}

TEST_F(MysqlTest, ConnectFailuresCarryTheServersText) {
  // A CA file that exists but holds no certificate; connecting with it is expected to fail with
  // TLS error 2026. The file is removed at the end of the test.
  std::string empty = testing::TempDir() + "/vyr-sql-empty-ca.pem";
  std::ofstream(empty) << "no certificate in here\n";

  struct Case {
    std::string name;
    sql::mysql::Config cfg;
    std::string want;  // prefix of the error text
    // Expected sql::ServerErrorNumber of the error; 0 where the failure arises locally and carries
    // no server number.
    int number;
  };
  auto wrongPassword = sqltest::Plain(st, kDb);
  wrongPassword.password = "not-" + st.pass;
  auto noPort = sqltest::Plain(st, kDb);
  // Nothing is expected to listen on port 1, so the connect fails with 2002.
  noPort.port = 1;
  auto emptyCa = sqltest::Tls(st, kDb);
  emptyCa.tls->caFile = empty;
  auto noVersion = sqltest::Tls(st, kDb);
  // The minimum is set above the maximum, so no version can be negotiated and the error carries no
  // server number.
  noVersion.tls->minVersion = 0x0304;
  noVersion.tls->maxVersion = 0x0303;
  // A database name that is never created, giving 1049 on connect.
  auto noDb = sqltest::Plain(st, "vyrtest_sql_missing");
  const Case cases[] = {
      {"wrong password", wrongPassword,
       "Error 1045 (28000): Access denied for user '" + st.user +
           "'@'127.0.0.1' (using password: YES)",
       1045},
      {"nothing listens", noPort,
       "Error 2002 (HY000): Can't connect to server on '" + st.host + "'", 2002},
      {"CA file without a certificate", emptyCa, "Error 2026 (HY000): TLS/SSL error:", 2026},
      {"minimum above maximum", noVersion,
       "tls: no supported versions satisfy MinVersion and MaxVersion", 0},
      {"unknown database", noDb, "Error 1049 (42000): Unknown database 'vyrtest_sql_missing'",
       1049},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = sql::OpenDB(sql::mysql::NewConnector(c.cfg));
    // The connect error comes back from Ping, the first call here that needs a connection.
    auto err = bad->Ping();
    EXPECT_THAT(errors::Text(err), StartsWith(c.want));
    EXPECT_EQ(sql::ServerErrorNumber(err), c.number);
    // A failed connect must leave no connection counted as open in the pool.
    EXPECT_EQ(bad->Stats().OpenConnections, 0);
  }
  std::remove(empty.c_str());
}

TEST_F(MysqlTest, BindsAndReadsEveryKindOfValue) {
  ASSERT_EQ(db->Exec("CREATE TABLE kinds (id INT AUTO_INCREMENT PRIMARY KEY, i BIGINT, "
                     "u BIGINT UNSIGNED, d DOUBLE, b TINYINT, s VARCHAR(64), t MEDIUMTEXT, "
                     "ts TIMESTAMP NULL, dt DATETIME(6), m DECIMAL(10,2))")
                .err,
            nullptr);
  const sql::Time tenSeconds = At(1970, 1, 1, 0, 0, 10);
  const sql::Time precise = At(2038, 1, 19, 3, 14, 8, 123456000);
  const std::string unicode = "héllo ✓ 🙂";
  const std::string big(100000, 'x');
  const char* insert = "INSERT INTO kinds (i, u, d, b, s, t, ts, dt, m) VALUES (?,?,?,?,?,?,?,?,?)";
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly, so reading it back
  // unchanged shows the integer never passed through floating point. UINT64_MAX checks that the
  // unsigned column keeps its top bit, true lands in a TINYINT and "12.50" in a DECIMAL.
  auto [res, err] = db->Exec(insert, std::int64_t{-9007199254740993}, UINT64_MAX, 0.25, true,
                             unicode, big, tenSeconds, precise, "12.50");
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  // A second row with every column bound to null, read below through nullable targets.
  ASSERT_EQ(db->Exec(insert, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr)
                .err,
            nullptr);

  auto [rows, qerr] =
      db->Query("SELECT i, u, d, b, s, t, ts, dt, m, UNIX_TIMESTAMP(ts) FROM kinds ORDER BY id");
  ASSERT_EQ(qerr, nullptr) << errors::Text(qerr);
  // Column names follow the select list as written, including the expression's text.
  EXPECT_THAT(rows.Columns(), testing::ElementsAre("i", "u", "d", "b", "s", "t", "ts", "dt", "m",
                                                   "UNIX_TIMESTAMP(ts)"));
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s, t, m;
  sql::Time ts, dt;
  std::int64_t epoch = 0;
  ASSERT_TRUE(rows.Next());
  ASSERT_EQ(rows.Scan(&i, &u, &d, &b, &s, &t, &ts, &dt, &m, &epoch), nullptr);
  EXPECT_EQ(i, -9007199254740993);
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(d, 0.25);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, unicode);
  EXPECT_EQ(t, big);
  // tenSeconds lies inside the TIMESTAMP range, which begins one second after 1970-01-01 00:00:00
  // UTC.
  EXPECT_EQ(ts, tenSeconds);
  EXPECT_EQ(epoch, 10) << "the server stored 00:00:10 UTC";
  // precise keeps its microseconds because dt is DATETIME(6).
  EXPECT_EQ(dt, precise);
  EXPECT_EQ(m, "12.50");

  // Every target starts valid and non-null, so the checks below prove Scan cleared them. raw takes
  // each column not checked by type and ends holding the last one, UNIX_TIMESTAMP(NULL), which is
  // null.
  sql::NullInt64 ni{1, true};
  sql::NullString ns{"x", true};
  sql::NullTime nt{tenSeconds, true};
  sql::Value raw(1);
  ASSERT_TRUE(rows.Next());
  ASSERT_EQ(rows.Scan(&ni, &raw, &raw, &raw, &ns, &raw, &nt, &raw, &raw, &raw), nullptr);
  EXPECT_FALSE(ni.Valid);
  EXPECT_FALSE(ns.Valid);
  EXPECT_FALSE(nt.Valid);
  EXPECT_TRUE(raw.IsNull());
  // Only two rows were inserted; Next returning false with Err null means the set ended cleanly.
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Err(), nullptr);

  // A date beyond what sql::Time holds comes as the server's text.
  std::string text;
  ASSERT_EQ(db->QueryRow("SELECT CAST('1000-01-01 00:00:00' AS DATETIME)").Scan(&text), nullptr);
  // Scanned into a string, the value arrives as the server's formatted text.
  EXPECT_EQ(text, "1000-01-01 00:00:00");
}

TEST_F(MysqlTest, TimesAreUtcOnEveryNewConnection) {
  // One connection, so the SET below changes the session every later statement uses, until the
  // lifetime limit forces a replacement.
  db->SetMaxOpenConns(1);
  ASSERT_EQ(db->Exec("CREATE TABLE zones (ts TIMESTAMP NULL)").err, nullptr);
  ASSERT_EQ(db->Exec("INSERT INTO zones VALUES (?)", At(2024, 6, 1, 12)).err, nullptr);
  sql::Time got;
  ASSERT_EQ(db->QueryRow("SELECT ts FROM zones").Scan(&got), nullptr);
  EXPECT_EQ(got, At(2024, 6, 1, 12));

  // The session zone is what the server converts with: moved off UTC, the same row reads
  // two hours later...
  ASSERT_EQ(db->Exec("SET time_zone = '+02:00'").err, nullptr);
  ASSERT_EQ(db->QueryRow("SELECT ts FROM zones").Scan(&got), nullptr);
  // The stored instant is 12:00 UTC, and in the +02:00 session it reads as 14:00.
  EXPECT_EQ(got, At(2024, 6, 1, 14));
  // ...and every new connection is back in UTC.
  db->SetConnMaxLifetime(1ns);
  // With a 1 ns lifetime the held connection is too old to reuse, so this query runs on a new
  // connection whose zone is UTC again.
  ASSERT_EQ(db->QueryRow("SELECT ts FROM zones").Scan(&got), nullptr);
  EXPECT_EQ(got, At(2024, 6, 1, 12));
  // A date-time out of the TIMESTAMP range is refused, not stored as "now".
  auto err = db->Exec("INSERT INTO zones VALUES (?)", At(1970, 1, 1)).err;
  // At(1970, 1, 1) is 00:00:00 UTC, one second before the TIMESTAMP range begins.
  EXPECT_THAT(errors::Text(err), StartsWith("Error 1292 (22007): Incorrect datetime value"));
}

TEST_F(MysqlTest, PagesWithLimit) {
  ASSERT_EQ(db->Exec("CREATE TABLE pages (name VARCHAR(16))").err, nullptr);
  for (int n = 0; n < 25; ++n) {
    char name[16];  // room for any int, as the compiler checks at -O1
    // Names are zero-padded to two digits, so sorting them as text gives numeric order and ORDER
    // BY name DESC starts at n24.
    std::snprintf(name, sizeof name, "n%02d", n);
    ASSERT_EQ(db->Exec("INSERT INTO pages VALUES (?)", name).err, nullptr);
  }
  auto page = [&](std::int64_t skip, std::int64_t limit) {
    std::vector<std::string> names;
    auto [rows, err] =
        db->Query("SELECT name FROM pages ORDER BY name DESC LIMIT ?,?", skip, limit);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    std::string name;
    while (rows.Next()) {
      EXPECT_EQ(rows.Scan(&name), nullptr);
      names.push_back(name);
    }
    return names;
  };
  EXPECT_THAT(page(0, 3), testing::ElementsAre("n24", "n23", "n22"));
  // Counting down from n24, skipping 10 names lands on n14.
  EXPECT_EQ(page(10, 10).front(), "n14");
  // 25 rows with an offset of 20 leave 5, fewer than the count of 10.
  EXPECT_EQ(page(20, 10).size(), 5u);
  EXPECT_TRUE(page(0, 0).empty());
  // The server takes a negative bound as a huge unsigned one: callers must refuse it.
  EXPECT_TRUE(page(-10, 10).empty());
}

TEST_F(MysqlTest, ReportsInsertIdsRowCountsAndDuplicateKeys) {
  ASSERT_EQ(db->Exec("CREATE TABLE agents (id INT NOT NULL AUTO_INCREMENT, name VARCHAR(32), "
                     "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name))")
                .err,
            nullptr);
  std::int64_t last = 0;
  for (const char* name : {"a", "b", "c"}) {
    auto [res, err] = db->Exec("INSERT INTO agents (name) VALUES (?)", name);
    ASSERT_EQ(err, nullptr);
    auto [id, idErr] = res.LastInsertId();
    EXPECT_EQ(idErr, nullptr);
    // Only the step between ids is checked, not the value of the first id.
    if (last != 0) {
      EXPECT_EQ(id, last + 1);
    }
    last = id;
  }
  auto [res, err] = db->Exec("UPDATE agents SET name = ? WHERE id = ?", "zz", 999);
  ASSERT_EQ(err, nullptr);
  // No row has id 999, so nothing matched and zero rows were affected.
  EXPECT_EQ(res.RowsAffected().value, 0);

  err = db->Exec("INSERT INTO agents (name) VALUES (?)", "a").err;
  EXPECT_EQ(errors::Text(err), "Error 1062 (23000): Duplicate entry 'a' for key 'uc_agent'");
  EXPECT_EQ(sql::ServerErrorNumber(err), 1062);
  // The error keeps the driver's own type name, not just its text.
  EXPECT_EQ(err->TypeName(), "*mysql.MySQLError");

  std::string host;
  // id -1 matches nothing, so Scan returns the ErrNoRows sentinel, compared here by identity.
  EXPECT_EQ(db->QueryRow("SELECT name FROM agents WHERE id = ?", -1).Scan(&host), sql::ErrNoRows());
  // One marker given two arguments is refused, with both counts in the text.
  EXPECT_EQ(errors::Text(db->Exec("SELECT ?", 1, 2).err), "sql: expected 1 arguments, got 2");
  // Every call above has returned its connection to the pool.
  EXPECT_EQ(db->Stats().InUse, 0);
}

TEST_F(MysqlTest, RunsTheBootstrapsStatements) {
  // A pool with no database selected, so CREATE DATABASE can run before the database exists.
  auto server = sql::OpenDB(sql::mysql::NewConnector(sqltest::Plain(st, "")));
  const std::string statements[] = {
      "CREATE DATABASE IF NOT EXISTS vyrtest_sql_mysql",
      "CREATE TABLE IF NOT EXISTS dashboard_runhistory (id int NOT NULL AUTO_INCREMENT, agentid "
      "VARCHAR(128) NOT NULL, status VARCHAR(128) NOT NULL, starttime TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP, endtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
      "CURRENT_TIMESTAMP, PRIMARY KEY (id))",
      "CREATE OR REPLACE VIEW dashboard_runinfo_latest AS SELECT * FROM dashboard_runhistory  "
      "where id IN (select max(id) from dashboard_runhistory GROUP BY agentid )",
  };
  // Two rounds show the statements can be repeated: IF NOT EXISTS and OR REPLACE let the second
  // round succeed too.
  for (int round = 0; round < 2; ++round) {
    // This name equals kDb, so the database already exists and the statement succeeds in the first
    // round as well.
    EXPECT_EQ(server->Exec(statements[0]).err, nullptr);
    for (int i = 1; i < 3; ++i) {
      auto err = db->Exec(statements[i]).err;
      EXPECT_EQ(err, nullptr) << statements[i] << ": " << errors::Text(err);
    }
  }
  // What the server will not prepare runs over the text protocol.
  EXPECT_EQ(Cell(db, "EXECUTE IMMEDIATE 'SELECT 41 + 1'"), "42");
}

TEST_F(MysqlTest, AKilledConnectionIsNeverReused) {
  auto admin = sql::OpenDB(sql::mysql::NewConnector(sqltest::Plain(st, kDb)));
  std::int64_t first = 0, second = 0;
  ASSERT_EQ(db->QueryRow("SELECT CONNECTION_ID()").Scan(&first), nullptr);
  // Killed while idle: replaced before the next statement, which succeeds.
  ASSERT_EQ(admin->Exec("KILL CONNECTION ?", first).err, nullptr);
  ASSERT_EQ(db->QueryRow("SELECT CONNECTION_ID()").Scan(&second), nullptr);
  // The killed idle connection was discarded and a new one opened, so the server assigns a
  // different id.
  EXPECT_NE(second, first);

  // Killed in the middle of a statement: that statement fails, its connection is dropped.
  std::thread victim([&] {
    auto err = db->Exec("SELECT SLEEP(60)").err;
    // The kill may reach the caller as any of these three error numbers; the text is printed if it
    // is none of them.
    EXPECT_THAT(sql::ServerErrorNumber(err), testing::AnyOf(1927, 2013, 2026)) << errors::Text(err);
  });
  std::int64_t busy = 0;
  // Polls at 1 ms for up to 20000 tries until the sleep shows in the process list, so the kill
  // lands while the statement runs and not before it starts.
  for (int i = 0; i < 20000 && busy == 0; ++i) {
    auto err = admin
                   ->QueryRow(
                       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? "
                       "AND INFO LIKE 'SELECT SLEEP%'",
                       second)
                   .Scan(&busy);
    ASSERT_EQ(err, nullptr);
    if (busy == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(busy, 1);
  ASSERT_EQ(admin->Exec("KILL CONNECTION ?", second).err, nullptr);
  victim.join();
  // The killed connection is discarded instead of going back to idle; Ping then has to open a new
  // one.
  EXPECT_EQ(db->Stats().OpenConnections, 0);
  EXPECT_EQ(db->Ping(), nullptr);
}

// A statement that runs past the time-out is stopped by the server itself: it is no longer in
// the process list once the caller has its error (without the server's limit it would run
// its 30 s there), and the session carries the limit.
TEST_F(MysqlTest, TheServerStopsAStatementPastItsTimeOut) {
  sql::mysql::Config cfg = sqltest::Plain(st, kDb);
  // The connector is expected to carry this limit into the session's max_statement_time, read back
  // as 1 second.
  cfg.statementTimeout = 1s;
  auto limited = sql::OpenDB(sql::mysql::NewConnector(cfg));
  EXPECT_EQ(Cell(limited, "SELECT @@max_statement_time"), "1");
  const auto start = steady_clock::now();
  // The marker comment makes the statement easy to find in the process list below.
  const errors::error err = limited->Exec("SELECT /* past-time-out */ SLEEP(30)").err;
  // A bound well below the 30 s sleep: an error sooner than this shows the statement was cut
  // short.
  EXPECT_LT(steady_clock::now() - start, 10s) << errors::Text(err);
  std::printf("after %.1f s: %s\n", duration<double>(steady_clock::now() - start).count(),
              errors::Text(err).c_str());
  std::int64_t running = -1;
  // Up to 40 polls 50 ms apart, about 2 s in all, for the server to drop the statement. The NOT
  // LIKE keeps this query from counting itself, since its own text contains the marker.
  for (int i = 0; i < 40 && running != 0; ++i) {
    ASSERT_EQ(db->QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                           "'%past-time-out%' AND INFO NOT LIKE '%PROCESSLIST%'")
                  .Scan(&running),
              nullptr);
    if (running != 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(running, 0) << "the statement still runs on the server";
}

TEST_F(MysqlTest, ServesManyThreadsWithinTheLimit) {
  // 8 threads share 4 connections, so some must wait for a free one.
  db->SetMaxOpenConns(4);
  db->SetMaxIdleConns(4);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::int64_t n = 0;
        // Each statement adds 1 to its bound argument; a failed Scan or a wrong sum counts as a
        // failure, in an atomic because every thread adds to it.
        if (db->QueryRow("SELECT ? + 1", i).Scan(&n) != nullptr || n != i + 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // The pool must never have held more than its limit of 4 connections open.
  EXPECT_LE(db->Stats().OpenConnections, 4);
}

}  // namespace

namespace {

// A server that stops answering (its packets swallowed by a relay): a statement fails within
// its time-out and its connection is discarded; once the server answers again, so does the
// pool, on fresh connections.
TEST_F(MysqlTest, AStatementWithoutAnswerFailsWithinItsTimeOut) {
  // The same scenario runs over TLS first, then plain, each with its own relay.
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    StatementWithoutAnswer(tls ? sqltest::Tls(st, kDb) : sqltest::Plain(st, kDb));
  }
}

void MysqlTest::StatementWithoutAnswer(sql::mysql::Config cfg) {
  testsupport::Relay relay(st.host, static_cast<std::uint16_t>(st.port));
  // The config is pointed at the relay, with its TLS settings kept, so every byte to and from the
  // server passes through it.
  cfg.host = "127.0.0.1";
  cfg.port = relay.Port();
  // The 2 s limit that the waits below are measured against.
  cfg.statementTimeout = std::chrono::seconds(2);
  auto viaRelay = sql::OpenDB(sql::mysql::NewConnector(cfg));
  constexpr const char* kQuery = "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE 1 = ?";
  std::int64_t n = 0;
  ASSERT_EQ(viaRelay->QueryRow(kQuery, 1).Scan(&n), nullptr);  // prepared and kept
  // A statement that takes long, but less than its time-out, is waited for.
  ASSERT_EQ(viaRelay->Exec("DO SLEEP(1.5)").err, nullptr);

  // First a statement this connection has already prepared (kQuery), then one it has not yet seen.
  for (const bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "a prepared statement" : "a new statement");
    // From here the server's replies do not arrive, so the statement can only end through the
    // client's own time-out.
    relay.Hold(true);
    const auto start = std::chrono::steady_clock::now();
    const errors::error err =
        prepared ? viaRelay->QueryRow(kQuery, 1).Scan(&n) : viaRelay->Exec("DO SLEEP(0)").err;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(err, nullptr);
    std::printf("failed after %.1f s: %s\n", std::chrono::duration<double>(took).count(),
                errors::Text(err).c_str());
    EXPECT_LT(took, std::chrono::seconds(6));  // 2 s, a second of slack, and a margin
    // The connection that timed out is discarded, not kept for reuse.
    EXPECT_EQ(viaRelay->Stats().OpenConnections, 0);
    relay.Hold(false);
    // With traffic flowing again the pool has to open a fresh connection and succeed; the next
    // round starts from that one.
    ASSERT_EQ(viaRelay->QueryRow(kQuery, 1).Scan(&n), nullptr);
  }
}

}  // namespace
