#pragma once
// The interface between the pool (sql::DB) and a database driver, like Go's database/sql/driver.
// A driver connection is used by one caller at a time; the pool guarantees that.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/sql/value.hpp"

namespace sql {

// An error reported by a driver or its server. Its text is the driver's own (for MariaDB
// "Error 1062 (23000): Duplicate entry 'x' for key 'uc_agent'"). Two flags tell the pool
// what the failure means for the connection:
//   badConn:   the connection is broken and must never be reused;
//   retryable: besides, the statement certainly did not run, so it may be sent again on
//              another connection.
class DriverError final : public errors::ErrorObj {
 public:
  struct Info {
    std::string text;      // the whole error text
    int number = 0;        // server or client error number (ODBC: the native error)
    std::string sqlState;  // five characters, or empty
    bool badConn = false;
    bool retryable = false;
    std::string_view typeName = "*errors.errorString";
  };
  explicit DriverError(Info info) : info_(std::move(info)) {}

  std::string Error() const override { return info_.text; }
  std::string_view TypeName() const override { return info_.typeName; }
  int Number() const { return info_.number; }
  const std::string& SqlState() const { return info_.sqlState; }
  bool BadConn() const { return info_.badConn; }
  bool Retryable() const { return info_.retryable; }

 private:
  Info info_;
};

inline errors::error NewDriverError(DriverError::Info info) {
  return std::make_shared<const DriverError>(std::move(info));
}

namespace driver {

struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
  bool hasLastInsertId = false;  // false: the driver cannot report one
};

// The rows of one result set. Destroying it releases the result set on the server side and
// leaves the connection ready for the next statement.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Fills row (one Value per column) with the next row. Returns false after the last row or
  // on error (err set).
  struct Next {
    bool ok = false;
    errors::error err;
  };
  virtual Next NextRow(std::vector<Value>& row) = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // A cheap check before an idle connection is reused (no round trip unless it has been idle
  // for long): false when the server has dropped it.
  virtual bool IsValid(std::chrono::steady_clock::duration idleFor) = 0;
  [[nodiscard]] virtual errors::error Ping() = 0;

  struct ExecReply {
    ExecResult result;
    errors::error err;
  };
  virtual ExecReply Exec(std::string_view query, std::span<const Value> args) = 0;

  struct QueryReply {
    std::unique_ptr<Rows> rows;
    errors::error err;
  };
  virtual QueryReply Query(std::string_view query, std::span<const Value> args) = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  struct ConnectReply {
    std::unique_ptr<Conn> conn;
    errors::error err;
  };
  virtual ConnectReply Connect() = 0;
};

}  // namespace driver
}  // namespace sql
