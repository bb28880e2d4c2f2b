/*
 * Holds one client session to the database over TLS; Rows runs a statement and copies every cell,
 * and Hosts and IdOf build on it. Failures are reported as non-fatal test failures, so the test
 * goes on and later calls report their own errors.
 */
#include "tests/support/database.hpp"

#include <mysql.h>

#include <gtest/gtest.h>

#include "tests/support/stackenv.hpp"

namespace testsupport {

Database::Database() {
  const DbStack s = RequireDbStack();
  conn_ = mysql_init(nullptr);
  // The options must be set before mysql_real_connect, which applies them when it connects.
  mysql_options(conn_, MYSQL_OPT_SSL_CA, s.ca.c_str());
  mysql_options(conn_, MYSQL_OPT_SSL_CERT, s.cert.c_str());
  mysql_options(conn_, MYSQL_OPT_SSL_KEY, s.key.c_str());
  mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(conn_, s.host.c_str(), s.user.c_str(), s.pass.c_str(), "QELDashboard",
                         s.port, nullptr, 0) == nullptr) {
    ADD_FAILURE() << "connecting to MariaDB: " << mysql_error(conn_);
  }
}

Database::~Database() {
  mysql_close(conn_);
}

void Database::Exec(std::string_view statement) {
  EXPECT_EQ(mysql_real_query(conn_, statement.data(), statement.size()), 0)
      << statement << ": " << mysql_error(conn_);
}

std::vector<std::vector<std::string>> Database::Rows(std::string_view statement) {
  std::vector<std::vector<std::string>> rows;
  if (mysql_real_query(conn_, statement.data(), statement.size()) != 0) {
    ADD_FAILURE() << statement << ": " << mysql_error(conn_);
    return rows;
  }
  MYSQL_RES* res = mysql_store_result(conn_);
  // Statements without a result set, such as an INSERT, return null here and give no rows.
  if (res == nullptr) return rows;
  const unsigned columns = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    auto& out = rows.emplace_back();
    // The lengths keep embedded zero bytes; a NULL cell becomes an empty text.
    for (unsigned i = 0; i < columns; ++i) out.emplace_back(row[i] ? row[i] : "", lengths[i]);
  }
  mysql_free_result(res);
  return rows;
}

std::map<std::string, std::string> Database::Hosts() {
  std::map<std::string, std::string> hosts;
  // A repeated name keeps the host of the last such row.
  for (const auto& row : Rows("SELECT name, host FROM dashboard_agents")) hosts[row[0]] = row[1];
  return hosts;
}

std::string Database::IdOf(std::string_view name) {
  for (const auto& row : Rows("SELECT name, id FROM dashboard_agents")) {
    if (row[0] == name) return row[1];
  }
  // Reached only when no row matches; otherwise the first match is returned.
  ADD_FAILURE() << "no agent named " << name;
  return "";
}

}  // namespace testsupport
