/*
 * Connects to databases through ODBC and runs statements on them. Connector creates one ODBC
 * environment, lazily and shared by all its connections, and optionally writes FreeTDS sections
 * into a process-wide config file before each connect. Conn prepares each query once, caches the
 * statement per connection, binds arguments into Param storage that lives until SQLExecute
 * returns, and executes. Exec then drains every result of a batch, while Query skips results
 * without columns and hands the statement to Rows, which reads each column with SQLGetData and
 * closes the cursor when destroyed. Failures become DriverErrors whose badConn and retryable flags
 * depend on the phase and the SQLSTATE.
 */
#include "platform/sql/odbc.hpp"
#include "platform/sql/stmt_cache.hpp"

#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/gofmt/gofmt.hpp"
#include "platform/os/os.hpp"

namespace sql::odbc {
namespace {

// A number of seconds as ODBC takes an integer attribute.
SQLPOINTER seconds(std::chrono::seconds s) {
  // ODBC passes integer attributes in the pointer value itself rather than through a pointer, so
  // the count is cast to an address-sized integer.
  return reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(s.count()));
}

using namespace std::chrono_literals;

// A connection idle at least this long is pinged before reuse: long enough that a busy pool
// pays nothing, short enough that a database restart always takes longer.
constexpr auto kPingAfterIdle = 250ms;

// Only Prepare and Ping failures may be retried on a new connection, since nothing was executed,
// and a Connect failure is never reported as a broken connection.
enum class Phase { Connect, Prepare, Ping, Execute, Fetch };

// These are the ODBC states for a communication link failure, a connection that is not open, and a
// connection lost during a transaction.
bool brokenState(std::string_view state) {
  return state == "08S01" || state == "08003" || state == "08007";
}

// The diagnostic records of handle as one error.
errors::error diagError(SQLSMALLINT type, SQLHANDLE handle, Phase phase, SQLRETURN rc) {
  DriverError::Info info;
  std::string messages;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR msg[1024];
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, msg, sizeof msg, &len))) {
      break;
    }
    std::string_view text(reinterpret_cast<const char*>(msg),
                          std::min<std::size_t>(len, sizeof msg - 1));
    if (i == 1) {
      info.sqlState = reinterpret_cast<const char*>(state);
      info.number = native;
    }
    // The first failure of the 08 class tells a broken connection, wherever it is listed.
    if (brokenState(reinterpret_cast<const char*>(state))) info.badConn = true;
    if (!messages.empty()) messages += "; ";
    messages += text;
  }
  if (info.sqlState.empty()) {
    info.sqlState = "HY000";
    // With no diagnostic record at all, the return code is the only thing left to report, under
    // the generic HY000 state.
    messages = gofmt::Sprintf("odbc: call failed with return code %d", rc);
  }
  info.text = gofmt::Sprintf("SQLSTATE %s, error %d: %s", info.sqlState, info.number, messages);
  // A broken state seen while connecting describes a connection that never existed, so it must not
  // mark a pooled connection bad or trigger a retry.
  if (phase == Phase::Connect) info.badConn = false;
  info.retryable = info.badConn && (phase == Phase::Prepare || phase == Phase::Ping);
  info.typeName = "*odbc.Error";
  return NewDriverError(std::move(info));
}

// ---- FreeTDS configuration ------------------------------------------------------------

// The process's private freetds.conf: FreeTDS 1.3 takes a CA file only from there.
class FreeTdsConf {
 public:
  // A function-local static, so every connector in the process shares one file and one mutex.
  static FreeTdsConf& Instance() {
    static FreeTdsConf conf;
    return conf;
  }

  // Sections are keyed by name and the first body registered for a name wins, because emplace
  // never overwrites. The file is rewritten only when a new name appears, so repeated connects
  // with the same sections do no I/O.
  errors::error Ensure(const std::vector<FreeTdsSection>& sections) {
    std::lock_guard lk(mu_);
    bool changed = false;
    for (const auto& s : sections) {
      auto [it, added] = sections_.emplace(s.name, s.body);
      changed = changed || added;
    }
    if (!changed) return nullptr;
    if (dir_.empty()) {
      if (auto err = create()) return err;
    }
    std::string text = foreign_;
    // The map keeps sections sorted by name, so the same set always produces the same file text.
    for (const auto& [name, body] : sections_) text += "\n[" + name + "]\n" + body;
    std::string tmp = path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << text;
      if (!out.flush()) return gofmt::Errorf("odbc: cannot write %s", tmp);
    }
    // Writing to a temporary file and renaming it over the real path means a concurrent reader
    // sees either the old file or the new one, never a partial write.
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
      return gofmt::Errorf("odbc: cannot write %s", path_);
    }
    if (!exported_) {
      // FREETDSCONF is pointed at the private file only after its first successful write, and only
      // once.
      setenv("FREETDSCONF", path_.c_str(), 1);
      exported_ = true;
    }
    return nullptr;
  }

 private:
  // Runs at static destruction and removes the file and its directory. The temporary file never
  // survives a successful rename.
  ~FreeTdsConf() {
    if (dir_.empty()) return;
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  errors::error create() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own writable buffer
    // is passed.
    std::string pattern = os::NonEmptyEnv("TMPDIR").value_or("/tmp") + "/vyr-freetds-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      return gofmt::Errorf("odbc: cannot create a directory like %s", pattern);
    }
    dir_ = pattern;
    path_ = dir_ + "/freetds.conf";
    // Keep what an operator configured for FreeTDS.
    if (auto own = os::NonEmptyEnv("FREETDSCONF")) foreign_ = os::ReadFile(*own).data;
    return nullptr;
  }

  std::mutex mu_;
  std::map<std::string, std::string> sections_;
  std::string dir_, path_, foreign_;
  bool exported_ = false;
};

// ---- handles --------------------------------------------------------------------------

struct Env {
  // Each Conn holds this through a shared_ptr, so the environment handle is freed only after all
  // connection handles made from it.
  SQLHENV h = SQL_NULL_HENV;
  ~Env() {
    if (h != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, h);
  }
};

struct Stmt {
  SQLHSTMT h = SQL_NULL_HSTMT;
  // When the count is unknown, run skips its argument-count check.
  SQLSMALLINT paramCount = -1;  // -1: the driver cannot tell
  explicit Stmt(SQLHSTMT s) : h(s) {}
  ~Stmt() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
};

// Storage of one bound parameter while the statement executes.
struct Param {
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  unsigned char b = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN ind = 0;
};

bool isTimestampType(SQLSMALLINT t) {
  return t == SQL_TYPE_TIMESTAMP || t == SQL_TIMESTAMP || t == SQL_TYPE_DATE || t == SQL_DATE ||
         t == -155 /* SQL_SS_TIMESTAMPOFFSET */;
}

bool isIntegerType(SQLSMALLINT t) {
  return t == SQL_TINYINT || t == SQL_SMALLINT || t == SQL_INTEGER || t == SQL_BIGINT;
}

bool isBinaryType(SQLSMALLINT t) {
  return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}

// Values are pulled with SQLGetData one column at a time, in ascending column order, instead of
// bound buffers. Destruction closes the cursor but leaves the prepared statement in the cache.
class Rows final : public driver::Rows {
 public:
  struct Column {
    SQLSMALLINT type = 0;
    bool isUnsigned = false;
  };

  Rows(Stmt* st, std::vector<std::string> names, std::vector<Column> columns)
      : st_(st), names_(std::move(names)), columns_(std::move(columns)) {}
  ~Rows() override {
    if (st_ != nullptr) SQLFreeStmt(st_->h, SQL_CLOSE);
  }
  const std::vector<std::string>& Columns() const override { return names_; }

  Next NextRow(std::vector<Value>& row) override {
    // No columns means Query found no result set with columns, so there are no rows to read.
    if (st_ == nullptr || columns_.empty()) return {false, nullptr};
    SQLRETURN rc = SQLFetch(st_->h);
    if (rc == SQL_NO_DATA) return {false, nullptr};
    if (!SQL_SUCCEEDED(rc)) return {false, diagError(SQL_HANDLE_STMT, st_->h, Phase::Fetch, rc)};
    row.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (auto err = read(static_cast<SQLUSMALLINT>(i + 1), columns_[i], row[i])) {
        return {false, err};
      }
    }
    return {true, nullptr};
  }

 private:
  template <class T>
  errors::error fixed(SQLUSMALLINT col, SQLSMALLINT ctype, T& out, bool& isNull) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(st_->h, col, ctype, &out, sizeof out, &ind);
    if (!SQL_SUCCEEDED(rc)) return diagError(SQL_HANDLE_STMT, st_->h, Phase::Fetch, rc);
    isNull = ind == SQL_NULL_DATA;
    return nullptr;
  }

  errors::error read(SQLUSMALLINT col, const Column& c, Value& out) {
    bool isNull = false;
    errors::error err;
    if (c.type == SQL_BIT) {
      unsigned char b = 0;
      err = fixed(col, SQL_C_BIT, b, isNull);
      out = Value(b != 0);
    } else if (isIntegerType(c.type) && c.isUnsigned && c.type == SQL_BIGINT) {
      std::uint64_t u = 0;
      err = fixed(col, SQL_C_UBIGINT, u, isNull);
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        out = Value(u);
      } else {
        out = Value(static_cast<std::int64_t>(u));
      }
    } else if (isIntegerType(c.type)) {
      std::int64_t i = 0;
      err = fixed(col, SQL_C_SBIGINT, i, isNull);
      out = Value(i);
    } else if (c.type == SQL_REAL || c.type == SQL_FLOAT || c.type == SQL_DOUBLE) {
      double d = 0;
      err = fixed(col, SQL_C_DOUBLE, d, isNull);
      out = Value(d);
    } else if (isTimestampType(c.type)) {
      SQL_TIMESTAMP_STRUCT ts{};
      err = fixed(col, SQL_C_TYPE_TIMESTAMP, ts, isNull);
      // A zero year marks a zero date, which has no point in time, so it is returned as text.
      if (ts.year == 0) {
        out = Value(std::string("0000-00-00 00:00:00"));
      } else {
        // ODBC's fraction field counts nanoseconds, so it is used directly as nanos.
        CivilTime t{ts.year,
                    ts.month,
                    ts.day,
                    ts.hour,
                    ts.minute,
                    ts.second,
                    static_cast<std::int64_t>(ts.fraction)};
        if (InTimeRange(t)) {
          out = Value(FromCivil(t));
        } else {
          out = Value(FormatDateTime(t));
        }
      }
    } else {
      std::string text;
      err = variable(col, isBinaryType(c.type) ? SQL_C_BINARY : SQL_C_CHAR, text, isNull);
      out = Value(std::move(text));
    }
    if (err) return err;
    // A NULL overrides whatever placeholder value the branch above stored.
    if (isNull) out = Value();
    return nullptr;
  }

  // Reads a column of any length in pieces.
  errors::error variable(SQLUSMALLINT col, SQLSMALLINT ctype, std::string& out, bool& isNull) {
    std::vector<char> buf(512);
    const std::size_t terminator = ctype == SQL_C_CHAR ? 1 : 0;
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN rc =
          SQLGetData(st_->h, col, ctype, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
      // SQL_NO_DATA means nothing of the column is left to read.
      if (rc == SQL_NO_DATA) return nullptr;
      if (!SQL_SUCCEEDED(rc)) return diagError(SQL_HANDLE_STMT, st_->h, Phase::Fetch, rc);
      if (ind == SQL_NULL_DATA) {
        isNull = true;
        return nullptr;
      }
      std::size_t room = buf.size() - terminator;
      if (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room) {
        out.append(buf.data(), room);
        if (ind != SQL_NO_TOTAL) buf.resize(static_cast<std::size_t>(ind) - room + terminator);
        continue;
      }
      out.append(buf.data(), static_cast<std::size_t>(ind));
      return nullptr;
    }
  }

  Stmt* st_;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
};

class Conn final : public driver::Conn {
 public:
  Conn(std::shared_ptr<Env> env, SQLHDBC dbc, std::size_t cacheSize,
       std::chrono::seconds statementTimeout)
      : env_(std::move(env)), dbc_(dbc), cache_(cacheSize), timeout_(statementTimeout) {}
  ~Conn() override {
    cache_.Clear();
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  // The driver's dead-connection attribute costs no round trip and is checked first. After that, a
  // connection idle for 100ms is reused as it is, while one idle for 1s runs SELECT 1.
  bool IsValid(std::chrono::steady_clock::duration idleFor) override {
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE) {
      return false;
    }
    return idleFor < kPingAfterIdle || Ping() == nullptr;
  }

  // Uses a fresh statement handle rather than the cache, so cached statements and their cursors
  // are untouched. The local Stmt frees the handle on every return.
  errors::error Ping() override {
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h);
    if (!SQL_SUCCEEDED(rc)) return diagError(SQL_HANDLE_DBC, dbc_, Phase::Ping, rc);
    Stmt st(h);
    rc = SQLExecDirect(h, const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>("SELECT 1")),
                       SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) return diagError(SQL_HANDLE_STMT, h, Phase::Ping, rc);
    SQLFreeStmt(h, SQL_CLOSE);
    return nullptr;
  }

  ExecReply Exec(std::string_view query, std::span<const Value> args) override {
    auto [st, err] = run(query, args);
    if (err) return {{}, err};
    ExecReply reply;
    SQLLEN count = 0;
    // A count of -1 means the driver cannot tell, so rowsAffected keeps its default. No last
    // insert id is reported.
    if (SQL_SUCCEEDED(SQLRowCount(st->h, &count)) && count > 0) reply.result.rowsAffected = count;
    // Later results of a batch: their errors count too.
    for (;;) {
      // Without draining the batch, an error raised by a later statement would be lost and the
      // cursor would stay open for the next run.
      SQLRETURN rc = SQLMoreResults(st->h);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        auto e = diagError(SQL_HANDLE_STMT, st->h, Phase::Fetch, rc);
        SQLFreeStmt(st->h, SQL_CLOSE);
        return {{}, e};
      }
    }
    SQLFreeStmt(st->h, SQL_CLOSE);
    return reply;
  }

  QueryReply Query(std::string_view query, std::span<const Value> args) override {
    auto [st, err] = run(query, args);
    if (err) return {nullptr, err};
    // Skip results without columns (row counts of the batch's earlier statements).
    SQLSMALLINT n = 0;
    // If every result lacks columns, n ends at 0 and the returned Rows yields nothing.
    for (;;) {
      SQLRETURN rc = SQLNumResultCols(st->h, &n);
      if (!SQL_SUCCEEDED(rc)) return {nullptr, closeWith(st, rc)};
      if (n > 0) break;
      rc = SQLMoreResults(st->h);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return {nullptr, closeWith(st, rc)};
    }
    std::vector<std::string> names;
    std::vector<Rows::Column> columns;
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLCHAR name[256];
      SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLRETURN rc = SQLDescribeCol(st->h, static_cast<SQLUSMALLINT>(i), name, sizeof name,
                                    &nameLen, &type, &size, &digits, &nullable);
      if (!SQL_SUCCEEDED(rc)) return {nullptr, closeWith(st, rc)};
      SQLLEN isUnsigned = SQL_FALSE;
      // The flag arrives in the numeric last argument. If the call fails, the column is treated as
      // signed.
      SQLColAttribute(st->h, static_cast<SQLUSMALLINT>(i), SQL_DESC_UNSIGNED, nullptr, 0, nullptr,
                      &isUnsigned);
      names.emplace_back(reinterpret_cast<const char*>(name),
                         std::min<std::size_t>(nameLen, sizeof name - 1));
      columns.push_back({type, isUnsigned == SQL_TRUE});
    }
    return {std::make_unique<Rows>(st, std::move(names), std::move(columns)), nullptr};
  }

 private:
  errors::error closeWith(Stmt* st, SQLRETURN rc) {
    auto err = diagError(SQL_HANDLE_STMT, st->h, Phase::Fetch, rc);
    SQLFreeStmt(st->h, SQL_CLOSE);
    return err;
  }

  struct Run {
    Stmt* st;
    errors::error err;
  };

  // No retry loop runs here, and a failed prepare is returned as it is.
  Run run(std::string_view query, std::span<const Value> args) {
    auto [st, err] = prepare(query);
    if (err) return {nullptr, err};
    if (st->paramCount >= 0 && args.size() != static_cast<std::size_t>(st->paramCount)) {
      return {nullptr,
              gofmt::Errorf("sql: expected %d arguments, got %d", st->paramCount, args.size())};
    }
    // A cached statement may still have a cursor or bindings from its last use, and both must be
    // cleared before new parameters are bound.
    SQLFreeStmt(st->h, SQL_CLOSE);
    SQLFreeStmt(st->h, SQL_RESET_PARAMS);
    // params must outlive SQLExecute, because the bindings point into it, and SQLExecute is called
    // before this function returns.
    std::vector<Param> params(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      SQLRETURN rc = bind(st->h, static_cast<SQLUSMALLINT>(i + 1), args[i], params[i]);
      if (!SQL_SUCCEEDED(rc))
        return {nullptr, diagError(SQL_HANDLE_STMT, st->h, Phase::Execute, rc)};
    }
    SQLRETURN rc = SQLExecute(st->h);
    // An UPDATE or DELETE that touches no rows returns SQL_NO_DATA in ODBC 3, so it counts as
    // success.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      auto e = diagError(SQL_HANDLE_STMT, st->h, Phase::Execute, rc);
      SQLFreeStmt(st->h, SQL_CLOSE);
      return {nullptr, e};
    }
    return {st, nullptr};
  }

  static SQLRETURN bind(SQLHSTMT h, SQLUSMALLINT n, const Value& v, Param& p) {
    auto bindAs = [&](SQLSMALLINT ctype, SQLSMALLINT sqltype, SQLULEN size, SQLSMALLINT digits,
                      void* buf, SQLLEN len) {
      return SQLBindParameter(h, n, SQL_PARAM_INPUT, ctype, sqltype, size, digits, buf, len,
                              &p.ind);
    };
    switch (v.kind()) {
      case Value::Kind::Null:
        p.ind = SQL_NULL_DATA;
        return bindAs(SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0);
      case Value::Kind::Int64:
        p.i = v.Int64();
        return bindAs(SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.i, 0);
      case Value::Kind::Uint64:
        // Values that fit are sent signed: 42 goes as SBIGINT, and only values from 2^63 up go as
        // UBIGINT.
        if (v.Uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
          p.i = static_cast<std::int64_t>(v.Uint64());
          return bindAs(SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.i, 0);
        }
        p.u = v.Uint64();
        return bindAs(SQL_C_UBIGINT, SQL_BIGINT, 0, 0, &p.u, 0);
      case Value::Kind::Double:
        p.d = v.Double();
        return bindAs(SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &p.d, 0);
      case Value::Kind::Bool:
        p.b = v.Bool() ? 1 : 0;
        return bindAs(SQL_C_BIT, SQL_BIT, 1, 0, &p.b, 0);
      case Value::Kind::Text: {
        // NVARCHAR, as go-mssqldb sends text: the server keeps every character.
        const std::string& s = v.Text();
        p.ind = static_cast<SQLLEN>(s.size());
        // The length is counted in bytes, so 4001 bytes of text already selects the long type. An
        // empty string still declares a column size of 1.
        SQLSMALLINT type = s.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        return bindAs(SQL_C_CHAR, type, std::max<SQLULEN>(s.size(), 1), 0,
                      const_cast<char*>(s.data()), p.ind);
      }
      case Value::Kind::Time: {
        CivilTime c = ToCivil(v.TimeValue());
        p.ts.year = static_cast<SQLSMALLINT>(c.year);
        p.ts.month = static_cast<SQLUSMALLINT>(c.month);
        p.ts.day = static_cast<SQLUSMALLINT>(c.day);
        p.ts.hour = static_cast<SQLUSMALLINT>(c.hour);
        p.ts.minute = static_cast<SQLUSMALLINT>(c.minute);
        p.ts.second = static_cast<SQLUSMALLINT>(c.second);
        // Nanoseconds are truncated to whole microseconds, so 123456789 becomes 123456000. The
        // size 26 and 6 digits match "yyyy-mm-dd hh:mm:ss.ffffff".
        p.ts.fraction = static_cast<SQLUINTEGER>(c.nanos / 1000 * 1000);  // microseconds
        p.ind = sizeof p.ts;
        return bindAs(SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 26, 6, &p.ts, 0);
      }
    }
    // Reached only for an unhandled kind. diagError then finds no record and reports the HY000
    // return-code message.
    return SQL_ERROR;
  }

  struct Prepared {
    Stmt* st;
    errors::error err;
  };

  // A cache hit returns the same Stmt without a round trip. The query timeout is set before
  // preparing, and the query text is kept as the cache key. On any failure the unique_ptr frees
  // the new handle.
  Prepared prepare(std::string_view query) {
    if (Stmt* cached = cache_.Find(query)) return {cached, nullptr};
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h);
    if (!SQL_SUCCEEDED(rc)) return {nullptr, diagError(SQL_HANDLE_DBC, dbc_, Phase::Prepare, rc)};
    auto st = std::make_unique<Stmt>(h);
    if (timeout_.count() > 0) SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, seconds(timeout_), 0);
    std::string text(query);
    rc = SQLPrepare(h, reinterpret_cast<SQLCHAR*>(text.data()),
                    static_cast<SQLINTEGER>(text.size()));
    if (!SQL_SUCCEEDED(rc)) return {nullptr, diagError(SQL_HANDLE_STMT, h, Phase::Prepare, rc)};
    SQLSMALLINT count = 0;
    if (SQL_SUCCEEDED(SQLNumParams(h, &count))) st->paramCount = count;
    return {cache_.Insert(std::move(text), std::move(st)), nullptr};
  }

  std::shared_ptr<Env> env_;
  SQLHDBC dbc_;
  detail::StmtCache<Stmt> cache_;
  std::chrono::seconds timeout_;
};

class Connector final : public driver::Connector {
 public:
  explicit Connector(Config cfg) : cfg_(std::move(cfg)) {}

  ConnectReply Connect() override {
    // FreeTDS reads its config file while connecting, so the sections must be on disk first.
    if (!cfg_.freetds.empty()) {
      if (auto err = FreeTdsConf::Instance().Ensure(cfg_.freetds)) return {nullptr, err};
    }
    auto [env, err] = environment();
    if (err) return {nullptr, err};
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env->h, &dbc);
    if (!SQL_SUCCEEDED(rc)) return {nullptr, diagError(SQL_HANDLE_ENV, env->h, Phase::Connect, rc)};
    if (cfg_.loginTimeout.count() > 0) {
      SQLSetConnectAttr(
          dbc, SQL_ATTR_LOGIN_TIMEOUT,
          reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(cfg_.loginTimeout.count())), 0);
    }
    SQLSMALLINT outLen = 0;
    rc = SQLDriverConnect(
        dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(cfg_.connString.c_str())),
        static_cast<SQLSMALLINT>(cfg_.connString.size()), nullptr, 0, &outLen, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      auto e = diagError(SQL_HANDLE_DBC, dbc, Phase::Connect, rc);
      // The handle is not connected, so it is freed here with no disconnect.
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return {nullptr, e};
    }
    if (cfg_.statementTimeout.count() > 0) {  // a driver that lacks it keeps no limit
      // Set only after connecting, and applies to the connection's later requests.
      SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, seconds(cfg_.statementTimeout), 0);
    }
    return {std::make_unique<Conn>(env, dbc, cfg_.stmtCacheSize, cfg_.statementTimeout), nullptr};
  }

 private:
  struct EnvReply {
    std::shared_ptr<Env> env;
    errors::error err;
  };

  // The mutex serialises the lazy creation. A failure is not stored, so the next Connect tries
  // again. The ODBC version must be set before any connection handle is allocated from the
  // environment.
  EnvReply environment() {
    std::lock_guard lk(mu_);
    if (env_) return {env_, nullptr};
    auto env = std::make_shared<Env>();
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env->h);
    if (!SQL_SUCCEEDED(rc)) return {nullptr, errors::New("odbc: cannot allocate an environment")};
    rc =
        SQLSetEnvAttr(env->h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(rc)) return {nullptr, diagError(SQL_HANDLE_ENV, env->h, Phase::Connect, rc)};
    env_ = env;
    return {env_, nullptr};
  }

  Config cfg_;
  std::mutex mu_;
  std::shared_ptr<Env> env_;
};

}  // namespace

std::shared_ptr<driver::Connector> NewConnector(Config cfg) {
  return std::make_shared<Connector>(std::move(cfg));
}

}  // namespace sql::odbc
