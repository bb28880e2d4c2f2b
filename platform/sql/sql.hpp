#pragma once
// A pool of database connections shared by every task of the process, modelled on Go's
// database/sql (no packaged C++ library pools both Connector/C and ODBC connections with
// these semantics): open from a driver connector, ping, exec, query rows or one row, limits on
// open and idle connections and on a connection's lifetime. Callers that find every allowed
// connection in use wait, first come first served, until one is released.
//
//   auto db = sql::OpenDB(sql::mysql::NewConnector(cfg));
//   db->SetMaxOpenConns(150);
//   auto [res, err] = db->Exec("UPDATE t SET host = ? WHERE name = ?", host, name);
//   auto [rows, err2] = db->Query("SELECT id, name FROM t WHERE x = ?", 0);
//   while (rows.Next()) { rows.Scan(&id, &name); }  // the result set is released by rows
//   err = db->QueryRow("SELECT host FROM t WHERE id = ?", id).Scan(&host);
//
// Dropped connections: an idle connection is checked (Conn::IsValid) before reuse and replaced
// when the server has dropped it, so the first statement after a database restart goes to a
// live connection. When a driver reports a broken connection the connection is closed and
// never reused; when the driver also knows the statement did not reach the server (see
// DriverError), the statement is sent once more, on a newly opened connection.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sql/driver.hpp"
#include "platform/sql/value.hpp"

namespace sql {

// "sql: no rows in result set": QueryRow found no row.
errors::error ErrNoRows();
// "sql: database is closed".
errors::error ErrDBClosed();
// The error number a driver reported (MariaDB: the server's or Connector/C's error number,
// e.g. 1062 for a duplicate key; ODBC: the native error), or 0 when err is not a driver error.
int ServerErrorNumber(const errors::error& err);

struct DBStats {
  int MaxOpenConnections = 0;
  int OpenConnections = 0;  // in use + idle
  int InUse = 0;
  int Idle = 0;
  std::int64_t WaitCount = 0;  // callers that had to wait for a connection
  std::chrono::nanoseconds WaitDuration{0};
  std::int64_t MaxIdleClosed = 0;      // closed because the idle list was full
  std::int64_t MaxLifetimeClosed = 0;  // closed because they had reached their lifetime
};

namespace detail {
class Pool;
struct PooledConn;
struct PooledConnDeleter {
  void operator()(PooledConn* c) const;
};
using ConnHandle = std::unique_ptr<PooledConn, PooledConnDeleter>;
}  // namespace detail

// The outcome of an Exec.
class Result {
 public:
  Result() = default;
  explicit Result(driver::ExecResult r) : r_(r) {}
  struct Int64 {
    std::int64_t value = 0;
    errors::error err;
  };
  // The id the server generated for an AUTO_INCREMENT column; an error when the driver
  // cannot report one (ODBC).
  Int64 LastInsertId() const;
  Int64 RowsAffected() const;

 private:
  driver::ExecResult r_;
};

// The rows of a query. It holds its connection until it is closed: by Close, by Next
// returning false, or by its destruction, so the result set is released on every way out.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Moves to the next row; false after the last row or on error (see Err). Closes the rows
  // when it returns false.
  bool Next();
  // Copies the current row's columns into dest, converting as ConvertAssign does.
  template <class... T>
  [[nodiscard]] errors::error Scan(T*... dest) {
    std::array<Dest, sizeof...(T)> d{MakeDest(dest)...};
    return ScanDests(d);
  }
  [[nodiscard]] errors::error ScanDests(std::span<const Dest> dest);
  // The error that ended the iteration, if any.
  errors::error Err() const { return err_; }
  const std::vector<std::string>& Columns() const;
  errors::error Close();

 private:
  friend class DB;
  Rows(std::shared_ptr<detail::Pool> pool, detail::ConnHandle conn,
       std::unique_ptr<driver::Rows> rows);

  std::shared_ptr<detail::Pool> pool_;
  detail::ConnHandle conn_;
  std::unique_ptr<driver::Rows> rows_;
  std::vector<Value> row_;
  bool hasRow_ = false;
  bool closed_ = true;
  errors::error err_;
};

// The result of QueryRow: the error of the query, or its first row.
class Row {
 public:
  // Copies the first row into dest and releases the rows; ErrNoRows() when there is none.
  template <class... T>
  [[nodiscard]] errors::error Scan(T*... dest) {
    std::array<Dest, sizeof...(T)> d{MakeDest(dest)...};
    return ScanDests(d);
  }
  [[nodiscard]] errors::error ScanDests(std::span<const Dest> dest);
  errors::error Err() const { return err_; }

 private:
  friend class DB;
  Row(Rows rows, errors::error err) : rows_(std::move(rows)), err_(std::move(err)) {}
  Rows rows_;
  errors::error err_;
};

template <class... A>
concept Bindable = (std::convertible_to<const A&, Value> && ...);

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens a connection if none is idle and checks that the server answers.
  [[nodiscard]] errors::error Ping();

  struct ExecReply {
    Result result;
    errors::error err;
  };
  ExecReply Exec(std::string_view query, std::span<const Value> args);
  template <class... A>
  requires Bindable<A...> ExecReply Exec(std::string_view query, const A&... args) {
    const std::array<Value, sizeof...(A)> values{Value(args)...};
    return Exec(query, std::span<const Value>(values));
  }

  struct QueryReply {
    Rows rows;
    errors::error err;
  };
  QueryReply Query(std::string_view query, std::span<const Value> args);
  template <class... A>
  requires Bindable<A...> QueryReply Query(std::string_view query, const A&... args) {
    const std::array<Value, sizeof...(A)> values{Value(args)...};
    return Query(query, std::span<const Value>(values));
  }

  Row QueryRow(std::string_view query, std::span<const Value> args);
  template <class... A>
  requires Bindable<A...> Row QueryRow(std::string_view query, const A&... args) {
    const std::array<Value, sizeof...(A)> values{Value(args)...};
    return QueryRow(query, std::span<const Value>(values));
  }

  // The same, with the wait for a free connection bound to ctx: a caller whose ctx ends (or
  // has ended) while every allowed connection is in use gets ctx's error ("context deadline
  // exceeded", "context canceled") instead of waiting its turn. Null ctx: no bound. A
  // statement under way is bounded by the driver's statement time-out, not by ctx.
  ExecReply ExecContext(const context::Ctx& ctx, std::string_view query,
                        std::span<const Value> args);
  QueryReply QueryContext(const context::Ctx& ctx, std::string_view query,
                          std::span<const Value> args);
  Row QueryRowContext(const context::Ctx& ctx, std::string_view query, std::span<const Value> args);

  // At most n connections open at once (in use + idle); n <= 0: no limit (the default).
  void SetMaxOpenConns(int n);
  // At most n idle connections kept; n <= 0: none. Default 2. Capped by the open limit.
  void SetMaxIdleConns(int n);
  // A connection is not reused once it is this old; d <= 0: forever (the default).
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  DBStats Stats() const;
  // Closes the idle connections and refuses further work; connections in use are closed when
  // they are released. Waiting callers get ErrDBClosed().
  errors::error Close();

 private:
  friend std::shared_ptr<DB> OpenDB(std::shared_ptr<driver::Connector> connector);
  explicit DB(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

// A pool over connector. No connection is opened until the first statement or Ping.
std::shared_ptr<DB> OpenDB(std::shared_ptr<driver::Connector> connector);

}  // namespace sql
