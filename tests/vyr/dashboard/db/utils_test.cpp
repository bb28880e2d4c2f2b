/*
 * Tests the database helpers: connection texts for MySQL and MS SQL, the MySQL driver options and
 * TLS lookup, the create-database query, NullTime scanning, UUIDs and the capability list format.
 * For connections, DatastoreTypeOf picks the type from the address and IsSecure reads the flag.
 * The two builders then produce the text, and for MySQL also separate option fields that
 * MySQLConfigFor turns into a driver config. The connection tests use the TreeTest fixture to set
 * or hide the "dbconnparam" parameter and to read logged lines.
 */
#include "vyr/dashboard/db/utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/sql/odbc.hpp"
#include "tests/vyr/dashboard/db/fixture.hpp"

namespace dbtest {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

class ConnectionStringTest : public TreeTest {};

TEST_F(ConnectionStringTest, TextsByServerLevelAndSecureFlag) {
  // Each case holds the address, the dbsecure text, the dbconnparam value, the expected type, the
  // server-level text without a database, and the database-level text.
  struct Case {
    const char* address;
    const char* dbsecure;
    const char* connParam;
    db::DatastoreType type;
    const char* server;
    const char* database;
  };
  const Case cases[] = {
      {"db.example:3306", "no", "", db::DatastoreMySQL, "u:p@tcp(db.example:3306)/",
       "u:p@tcp(db.example:3306)/QELDashboard"},
      {"db.example:3306", "yes", "", db::DatastoreMySQL, "u:p@tcp(db.example:3306)/?tls=custom",
       "u:p@tcp(db.example:3306)/QELDashboard?tls=custom"},
      {"server=sql1;port=1433", "no", "", db::DatastoreMSSQL,
       "server=sql1;port=1433;user id=\"u\";password=\"p\"",
       "server=sql1;port=1433;user id=\"u\";password=\"p\";database=\"QELDashboard\";"
       "connection timeout=0;dial timeout=30"},
      {"server=sql1;port=1433", "yes", "", db::DatastoreMSSQL,
       "server=sql1;port=1433;user id=\"u\";password=\"p\";encrypt=true",
       "server=sql1;port=1433;user id=\"u\";password=\"p\";database=\"QELDashboard\";"
       "connection timeout=0;encrypt=true;dial timeout=30"},
      // Only "yes" is secure.
      {"server=sql1", "Yes", "", db::DatastoreMSSQL, "server=sql1;user id=\"u\";password=\"p\"",
       "server=sql1;user id=\"u\";password=\"p\";database=\"QELDashboard\";"
       "connection timeout=0;dial timeout=30"},
      {"db.example:3306", "true", "", db::DatastoreMySQL, "u:p@tcp(db.example:3306)/",
       "u:p@tcp(db.example:3306)/QELDashboard"},
      // A ":" anywhere names MySQL, even in the MS SQL style.
      {"server=sql1;port:1433", "no", "", db::DatastoreMySQL, "u:p@tcp(server=sql1;port:1433)/",
       "u:p@tcp(server=sql1;port:1433)/QELDashboard"},
      // "dbconnparam" is appended as it stands for MS SQL, ignored for MySQL.
      {"server=sql1", "yes", ";app name=vyr", db::DatastoreMSSQL,
       "server=sql1;user id=\"u\";password=\"p\";encrypt=true;app name=vyr",
       "server=sql1;user id=\"u\";password=\"p\";database=\"QELDashboard\";"
       "connection timeout=0;encrypt=true;dial timeout=30;app name=vyr"},
      {"db.example:3306", "no", ";app name=vyr", db::DatastoreMySQL, "u:p@tcp(db.example:3306)/",
       "u:p@tcp(db.example:3306)/QELDashboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " dbsecure=" + c.dbsecure + " param=" + c.connParam);
    // Set before building because both builders read dbconnparam, as the unreadable-parameter test
    // shows.
    SetParam("dbconnparam", c.connParam);
    // The type comes from the address alone: "server=sql1;port:1433" counts as MySQL only because
    // it holds a ":".
    const db::DatastoreType type = db::DatastoreTypeOf(c.address);
    EXPECT_EQ(type, c.type);
    // Only the exact text "yes" is secure, so "Yes" and "true" give the plain texts.
    const bool secure = db::IsSecure(c.dbsecure);
    // When secure, MySQL adds "?tls=custom" and MS SQL adds ";encrypt=true", placed before "dial
    // timeout" in the database-level text.
    db::ConnectionString server = db::getConnectionString(type, c.address, "u", "p", secure);
    db::ConnectionString database =
        db::getDBConnectionString(type, c.address, "u", "p", "QELDashboard", secure);
    EXPECT_EQ(server.err, nullptr);
    EXPECT_EQ(database.err, nullptr);
    EXPECT_EQ(server.text, c.server);
    EXPECT_EQ(database.text, c.database);
  }
}

// Every value goes into the MS SQL text quoted: whatever a user name or password holds, it
// reads back as itself and adds or overrides no key (encrypt above all).
TEST_F(ConnectionStringTest, MSSQLValuesCannotAddKeys) {
  // Empty, so nothing follows the builder's own keys.
  SetParam("dbconnparam", "");
  // Each value tries to escape its quoting with separators, braces, quotes, a repeated key, or
  // nothing at all.
  const std::string values[] = {
      "p;encrypt=false",
      "p}",
      "p=q",
      "{p",
      " spaced p ",
      "a\"b;database=x",
      "'quoted'",
      "\"\"",
      ";trustservercertificate=true",
      "p;password=other",
      "",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // The same value goes in as both user name and password.
    db::ConnectionString conn =
        db::getDBConnectionString(db::DatastoreMSSQL, "server=sql1", v, v, "QELDashboard", true);
    ASSERT_EQ(conn.err, nullptr);
    const sql::odbc::MsSqlTranslation odbc = sql::odbc::TranslateMsSql(conn.text);
    ASSERT_EQ(odbc.err, nullptr);
    // The expected UID/PWD pair is built from the raw values, so a match shows each value came
    // back unchanged.
    auto [expectUID, err1] = sql::odbc::BuildConnString({{"UID", v}, {"PWD", v}});
    ASSERT_EQ(err1, nullptr);
    EXPECT_THAT(odbc.config.connString,
                ::testing::HasSubstr(expectUID + "Database={QELDashboard};"));
    // The secure flag still gives the require setting, even for the value holding "encrypt=false".
    EXPECT_THAT(odbc.config.connString, ::testing::HasSubstr("Encryption={require};"));
    EXPECT_FALSE(odbc.config.freetds.empty());  // the certificate is still checked
  }
  // The address leads the text by design, but the keys that follow it are ours and win.
  db::ConnectionString conn = db::getDBConnectionString(
      db::DatastoreMSSQL, "server=sql1;encrypt=false;password=x;database=y", "u", "p",
      "QELDashboard", true);
  // The address carries its own encrypt, password and database keys, but the builder's keys come
  // later and win.
  const sql::odbc::MsSqlTranslation odbc = sql::odbc::TranslateMsSql(conn.text);
  ASSERT_EQ(odbc.err, nullptr);
  EXPECT_THAT(odbc.config.connString,
              ::testing::HasSubstr("UID={u};PWD={p};Database={QELDashboard};"));
  EXPECT_THAT(odbc.config.connString, ::testing::HasSubstr("Encryption={require};"));
}

TEST_F(ConnectionStringTest, UnreadableConnParamFailsBothBuilders) {
  // Reading the hidden parameter fails with "zk: not authenticated".
  HideParam("dbconnparam");
  // Both builders return that error and an empty text, and each logs one line, which gives the two
  // logged lines checked below.
  db::ConnectionString server = db::getConnectionString(db::DatastoreMSSQL, "s", "u", "p", false);
  db::ConnectionString database =
      db::getDBConnectionString(db::DatastoreMySQL, "h:1", "u", "p", "QELDashboard", false);
  EXPECT_EQ(ErrText(server.err), "zk: not authenticated");
  EXPECT_EQ(server.text, "");
  EXPECT_EQ(ErrText(database.err), "zk: not authenticated");
  EXPECT_EQ(log_.Starting("Error while getting database conn param: "),
            (std::vector<testsupport::LogLine>(
                2, {"error", "Error while getting database conn param: zk: not authenticated"})));
}

// The MySQL driver gets the values as options, never by parsing the text back: a password
// may hold any of the characters the text uses as separators.
TEST_F(ConnectionStringTest, MySQLOptions) {
  // The password holds "@", ":", "/", ")" and "?", all of which are separators in the MySQL text.
  const std::string password = "p@ss:w/rd)?tls=false";
  db::ConnectionString server =
      db::getConnectionString(db::DatastoreMySQL, "db.example:3307", "us:er", password, true);
  // The text is plain concatenation and could not be split back; the option fields below keep the
  // raw user and password.
  EXPECT_EQ(server.text, "us:er:" + password + "@tcp(db.example:3307)/?tls=custom");
  EXPECT_EQ(server.mysql.host, "db.example");
  EXPECT_EQ(server.mysql.port, 3307u);
  EXPECT_EQ(server.mysql.user, "us:er");
  EXPECT_EQ(server.mysql.password, password);
  EXPECT_EQ(server.mysql.database, "");
  EXPECT_EQ(server.tlsConfig, "custom");

  db::ConnectionString database =
      db::getDBConnectionString(db::DatastoreMySQL, "[::1]:3306", "u", "p", "QELDashboard", false);
  EXPECT_EQ(database.mysql.host, "::1");
  EXPECT_EQ(database.mysql.port, 3306u);
  EXPECT_EQ(database.mysql.database, "QELDashboard");
  EXPECT_EQ(database.tlsConfig, "");
  // With an empty tlsConfig the driver config carries no TLS part.
  db::MySQLConfig plain = db::MySQLConfigFor(database);
  EXPECT_EQ(plain.err, nullptr);
  EXPECT_FALSE(plain.config.tls.has_value());

  // The TLS part comes from the configuration registered under the name.
  server.tlsConfig = "not-registered";
  // An unregistered name fails instead of falling back to a plain connection.
  EXPECT_EQ(ErrText(db::MySQLConfigFor(server).err),
            "invalid value / unknown config name: not-registered");
  server.tlsConfig = "custom";
  const sql::mysql::TlsConfig tls{"/x/ca.pem", "/x/cert.pem", "/x/key.pem", 0x0303, 0x0303};
  // Once "custom" is registered, MySQLConfigFor copies its files and version bounds into
  // config.tls as given.
  db::RegisterTLSConfig("custom", tls);
  db::MySQLConfig secure = db::MySQLConfigFor(server);
  ASSERT_EQ(secure.err, nullptr);
  ASSERT_TRUE(secure.config.tls.has_value());
  EXPECT_EQ(secure.config.tls->caFile, "/x/ca.pem");
  EXPECT_EQ(secure.config.tls->certFile, "/x/cert.pem");
  EXPECT_EQ(secure.config.tls->keyFile, "/x/key.pem");
  EXPECT_EQ(secure.config.tls->minVersion, 0x0303);
  EXPECT_EQ(secure.config.tls->maxVersion, 0x0303);
  EXPECT_EQ(secure.config.host, "db.example");
}

TEST(UtilsTest, CreateDBQuery) {
  // MySQL relies on IF NOT EXISTS, while MS SQL looks the name up in sys.databases and brackets it
  // in CREATE.
  EXPECT_EQ(db::getCreateDBQuery(db::DatastoreMySQL, "QELDashboard"),
            "CREATE DATABASE IF NOT EXISTS QELDashboard");
  EXPECT_EQ(db::getCreateDBQuery(db::DatastoreMSSQL, "QELDashboard"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'QELDashboard') BEGIN CREATE "
            "DATABASE [QELDashboard] END");
}

TEST(UtilsTest, NullTimeScan) {
  // Ten seconds after the epoch; the text "1970-01-01 00:00:10" must scan to this same point, and
  // ".250" adds 250 ms.
  const sql::Time t10 = system_clock::time_point(seconds(10));
  struct Case {
    const char* name;
    sql::Value value;
    bool valid;
    sql::Time time;
    const char* err;
  };
  // A "T" separator and a one-digit month are parse errors; NULL and an integer give no error but
  // leave Valid false.
  const Case cases[] = {
      {"time", sql::Value(t10), true, t10, ""},
      {"text", sql::Value("1970-01-01 00:00:10"), true, t10, ""},
      {"text with fraction", sql::Value("1970-01-01 00:00:10.250"), true,
       t10 + std::chrono::milliseconds(250), ""},
      {"text not a date",
       sql::Value("1970-01-01T00:00:10"),
       false,
       {},
       "cannot parse \"T00:00:10\""},
      {"one-digit month", sql::Value("1970-1-01 00:00:10"), false, {}, "cannot parse"},
      {"NULL", sql::Value(), false, {}, ""},
      {"integer", sql::Value(10), false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::NullTime nt;
    nt.Valid = true;  // a reused value: Scan clears it first
    errors::error err = nt.Scan(c.value);
    // An empty expected error means the scan must succeed.
    if (*c.err == '\0') {
      EXPECT_EQ(err, nullptr) << ErrText(err);
    } else {
      EXPECT_THAT(ErrText(err), ::testing::HasSubstr(c.err));
    }
    EXPECT_EQ(nt.Valid, c.valid);
    // Time is compared only for valid results, since an invalid one makes no claim about it.
    if (c.valid) {
      EXPECT_EQ(nt.Time, c.time);
    }
  }
}

TEST(UtilsTest, UUIDsAreRandomVersion4InCanonicalForm) {
  // Lowercase hex in 8-4-4-4-12 groups, version digit 4, and a variant digit from 8 to b.
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = db::NewUUID();
    EXPECT_TRUE(std::regex_match(id, canonical)) << id;
    seen.insert(id);
  }
  // All 64 ids must be distinct.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UtilsDeathTest, FailingRandomSourceStopsTheProcess) {
  // A random source that returns 0 counts as failed, and NewUUID ends the process with code 2 and
  // this message.
  EXPECT_EXIT({ (void)db::NewUUID([](unsigned char*, int) { return 0; }); },
              ::testing::ExitedWithCode(2), "random source failed");
}

TEST(UtilsTest, CapabilitiesJoinAndSplit) {
  using V = std::vector<std::string>;
  struct Case {
    V given;
    std::string stored;
    V listed;
  };
  // Joining uses "," with no escaping, so a name holding "," splits in two. Splitting "" gives one
  // empty name, not an empty list, and spaces and empty names are kept.
  const Case cases[] = {
      {{"a", "b"}, "a,b", {"a", "b"}},
      {{}, "", {""}},
      {{"a,b"}, "a,b", {"a", "b"}},  // a name with "," comes back as two
      {{" a ", "b "}, " a ,b ", {" a ", "b "}},
      {{"a", "", ""}, "a,,", {"a", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(db::JoinCapabilities(c.given), c.stored);
    const record::Slice<std::string> listed = db::SplitCapabilities(c.stored);
    // The split result is never nil, even for the empty text.
    EXPECT_FALSE(listed.IsNil());
    EXPECT_EQ(listed.Vec(), c.listed);
  }
}

}  // namespace
}  // namespace dbtest
