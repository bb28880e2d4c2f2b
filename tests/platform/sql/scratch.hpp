#pragma once
// The local stack's MariaDB as the integration tests of platform/sql reach it: driver
// configurations for the stack's account and a scratch database per test program.

#include <gtest/gtest.h>

#include <string>

#include "platform/sql/mysql.hpp"
#include "platform/sql/odbc.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/stackenv.hpp"

namespace sqltest {

// A UTC time from its calendar fields.
inline sql::Time At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, std::int64_t ns = 0) {
  return sql::FromCivil({y, mo, d, h, mi, s, ns});
}

inline constexpr const char* kMariaDbOdbc = "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so";

inline sql::mysql::Config Plain(const testsupport::DbStack& st, std::string database) {
  sql::mysql::Config cfg;
  cfg.host = st.host;
  cfg.port = st.port;
  cfg.user = st.user;
  cfg.password = st.pass;
  cfg.database = std::move(database);
  return cfg;
}

inline sql::mysql::Config Tls(const testsupport::DbStack& st, std::string database) {
  auto cfg = Plain(st, std::move(database));
  cfg.tls = sql::mysql::TlsConfig{st.ca, st.cert, st.key, 0x0303, 0x0304};
  return cfg;
}

// MariaDB's ODBC driver, DSN-less, in UTC like the native driver.
inline sql::odbc::Config Odbc(const testsupport::DbStack& st, std::string database,
                              std::string password = "") {
  auto [text, err] = sql::odbc::BuildConnString({
      {"Driver", kMariaDbOdbc},
      {"Server", st.host},
      {"Port", std::to_string(st.port)},
      {"UID", st.user},
      {"PWD", password.empty() ? st.pass : password},
      {"Database", std::move(database)},
      {"CHARSET", "utf8mb4"},
      {"INITSTMT", "SET time_zone='+00:00'"},
  });
  EXPECT_EQ(err, nullptr);
  sql::odbc::Config cfg;
  cfg.connString = text;
  cfg.loginTimeout = std::chrono::seconds(10);
  return cfg;
}

// Creates (afresh) the database `name` for one test program.
inline void RecreateDatabase(const testsupport::DbStack& st, const std::string& name) {
  auto server = sql::OpenDB(sql::mysql::NewConnector(Plain(st, "")));
  ASSERT_EQ(server->Exec("DROP DATABASE IF EXISTS " + name).err, nullptr);
  ASSERT_EQ(server->Exec("CREATE DATABASE " + name).err, nullptr);
}

inline void DropDatabase(const testsupport::DbStack& st, const std::string& name) {
  auto server = sql::OpenDB(sql::mysql::NewConnector(Plain(st, "")));
  EXPECT_EQ(server->Exec("DROP DATABASE IF EXISTS " + name).err, nullptr);
}

}  // namespace sqltest
