#pragma once
// A session of the end-to-end tests' own on the daemon's database, QELDashboard: the stack's
// account over TLS with the client certificate. Failures are test failures.

#include <map>
#include <string>
#include <string_view>
#include <vector>

typedef struct st_mysql MYSQL;

namespace testsupport {

class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Exec(std::string_view statement);
  // Every row, each column's bytes as stored ("NULL" never occurs in these columns).
  std::vector<std::vector<std::string>> Rows(std::string_view statement);
  // name -> host of every agent.
  std::map<std::string, std::string> Hosts();
  std::string IdOf(std::string_view name);

 private:
  MYSQL* conn_;
};

}  // namespace testsupport
