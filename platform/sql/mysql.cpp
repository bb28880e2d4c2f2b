#include "platform/sql/mysql.hpp"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/gofmt/gofmt.hpp"
#include "platform/net/net.hpp"
#include "platform/sql/sql.hpp"
#include "platform/sql/stmt_cache.hpp"

namespace sql::mysql {
namespace {

// Where a failure happened decides whether the statement may have run. A prepare that ran out
// of time is not tried again on a new connection: a server that stopped answering would only
// make the caller wait twice.
enum class Phase { Connect, Prepare, PrepareTimedOut, Ping, Execute, Fetch };

// Over TLS a connection the server closed reads as 2026 ("unexpected eof while reading").
bool connectionLost(unsigned n) {
  return n == CR_SERVER_GONE_ERROR || n == CR_SERVER_LOST || n == CR_SERVER_LOST_EXTENDED ||
         n == CR_SSL_CONNECTION_ERROR || n == ER_SERVER_SHUTDOWN || n == ER_CONNECTION_KILLED;
}

errors::error makeError(unsigned number, const char* sqlState, const char* message, Phase phase) {
  DriverError::Info info;
  info.number = static_cast<int>(number);
  info.sqlState = sqlState != nullptr ? sqlState : "";
  info.text = info.sqlState.empty()
                  ? gofmt::Sprintf("Error %d: %s", number, message)
                  : gofmt::Sprintf("Error %d (%s): %s", number, info.sqlState, message);
  info.badConn = phase != Phase::Connect && connectionLost(number);
  info.retryable =
      info.badConn && phase != Phase::PrepareTimedOut &&
      (number == CR_SERVER_GONE_ERROR || phase == Phase::Prepare || phase == Phase::Ping);
  info.typeName = "*mysql.MySQLError";
  return NewDriverError(std::move(info));
}

errors::error connError(MYSQL* m, Phase phase) {
  return makeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m), phase);
}

errors::error stmtError(MYSQL_STMT* s, Phase phase) {
  return makeError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s), phase);
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlClose>;

bool isIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool isTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_DATE ||
         t == MYSQL_TYPE_NEWDATE;
}

Value timeValue(const MYSQL_TIME& t) {
  if (t.year == 0 && t.month == 0 && t.day == 0) {
    // A zero date has no point in time; hand it over as the server's text.
    return Value(std::string("0000-00-00 00:00:00"));
  }
  CivilTime c;
  c.year = static_cast<int>(t.year);
  c.month = static_cast<int>(t.month);
  c.day = static_cast<int>(t.day);
  c.hour = static_cast<int>(t.hour);
  c.minute = static_cast<int>(t.minute);
  c.second = static_cast<int>(t.second);
  c.nanos = static_cast<std::int64_t>(t.second_part) * 1000;
  if (!InTimeRange(c)) return Value(FormatDateTime(c));
  return Value(FromCivil(c));
}

Value integerValue(std::int64_t raw, bool isUnsigned) {
  if (isUnsigned && raw < 0) return Value(static_cast<std::uint64_t>(raw));
  return Value(raw);
}

// A prepared statement with its parameter count, its result columns and the buffers its
// rows are fetched into (kept between executions).
class Stmt {
 public:
  explicit Stmt(MYSQL_STMT* s) : s_(s) {}
  ~Stmt() {
    mysql_stmt_free_result(s_);
    mysql_stmt_close(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  MYSQL_STMT* get() const { return s_; }
  unsigned long paramCount = 0;

  struct Column {
    enum_field_types type;
    bool isUnsigned;
    // fetch buffers
    std::int64_t i = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::vector<char> text;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
  };
  std::vector<std::string> names;
  std::vector<Column> columns;
  std::vector<MYSQL_BIND> binds;

  // Reads the result columns (after prepare, and again when an execution changes them).
  errors::error loadColumns() {
    unsigned n = mysql_stmt_field_count(s_);
    if (n == names.size() && n == columns.size()) return nullptr;
    names.clear();
    columns.clear();
    binds.clear();
    if (n == 0) return nullptr;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s_);
    if (meta == nullptr) return stmtError(s_, Phase::Execute);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    columns.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      names.emplace_back(fields[i].name, fields[i].name_length);
      columns[i].type = fields[i].type;
      columns[i].isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    }
    mysql_free_result(meta);
    binds.assign(n, MYSQL_BIND{});
    for (unsigned i = 0; i < n; ++i) bindColumn(i);
    return nullptr;
  }

  // Fetches the next row into row; false at the end or on error.
  driver::Rows::Next fetch(std::vector<Value>& row) {
    int rc = mysql_stmt_fetch(s_);
    if (rc == MYSQL_NO_DATA) return {false, nullptr};
    if (rc == 1) return {false, stmtError(s_, Phase::Fetch)};
    bool rebind = false;
    for (unsigned i = 0; i < columns.size(); ++i) {
      Column& c = columns[i];
      if (binds[i].buffer_type != MYSQL_TYPE_STRING || c.isNull || c.length <= c.text.size()) {
        continue;
      }
      // Longer than the buffer: grow it and fetch the column again.
      c.text.resize(c.length);
      bindColumn(i);
      if (mysql_stmt_fetch_column(s_, &binds[i], i, 0) != 0) {
        return {false, stmtError(s_, Phase::Fetch)};
      }
      rebind = true;
    }
    if (rebind && mysql_stmt_bind_result(s_, binds.data()) != 0) {
      return {false, stmtError(s_, Phase::Fetch)};
    }
    row.resize(columns.size());
    for (unsigned i = 0; i < columns.size(); ++i) row[i] = value(i);
    return {true, nullptr};
  }

  // Binds the result buffers; after an execution that produced rows.
  errors::error bindResult() {
    if (columns.empty()) return nullptr;
    if (mysql_stmt_bind_result(s_, binds.data()) != 0) return stmtError(s_, Phase::Fetch);
    return nullptr;
  }

  // Releases the stored result set and any further ones, so the statement can run again.
  void release() {
    mysql_stmt_free_result(s_);
    while (mysql_stmt_more_results(s_)) {
      if (mysql_stmt_next_result(s_) != 0) break;
      mysql_stmt_free_result(s_);
    }
  }

 private:
  void bindColumn(unsigned i) {
    Column& c = columns[i];
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND{};
    b.is_null = &c.isNull;
    b.length = &c.length;
    b.error = &c.error;
    if (isIntegerType(c.type)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = c.isUnsigned;
    } else if (c.type == MYSQL_TYPE_FLOAT || c.type == MYSQL_TYPE_DOUBLE) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
    } else if (isTimeType(c.type)) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.t;
    } else {
      if (c.text.empty()) c.text.resize(64);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.text.data();
      b.buffer_length = c.text.size();
    }
  }

  Value value(unsigned i) const {
    const Column& c = columns[i];
    if (c.isNull) return Value();
    switch (binds[i].buffer_type) {
      case MYSQL_TYPE_LONGLONG:
        return integerValue(c.i, c.isUnsigned);
      case MYSQL_TYPE_DOUBLE:
        return Value(c.d);
      case MYSQL_TYPE_DATETIME:
        return timeValue(c.t);
      default:
        return Value(std::string(c.text.data(), std::min<std::size_t>(c.length, c.text.size())));
    }
  }

  MYSQL_STMT* s_;
};

class StmtRows final : public driver::Rows {
 public:
  explicit StmtRows(Stmt* st) : st_(st) {}
  ~StmtRows() override { st_->release(); }
  const std::vector<std::string>& Columns() const override { return st_->names; }
  Next NextRow(std::vector<Value>& row) override { return st_->fetch(row); }

 private:
  Stmt* st_;
};

struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// Rows of a statement the server would not prepare, read over the text protocol.
class TextRows final : public driver::Rows {
 public:
  TextRows(MYSQL* m, MYSQL_RES* res) : m_(m), res_(res) {
    if (res_ == nullptr) return;
    unsigned n = mysql_num_fields(res_.get());
    MYSQL_FIELD* f = mysql_fetch_fields(res_.get());
    for (unsigned i = 0; i < n; ++i) names_.emplace_back(f[i].name, f[i].name_length);
  }
  ~TextRows() override {
    res_.reset();
    while (mysql_more_results(m_) && mysql_next_result(m_) == 0) {
      std::unique_ptr<MYSQL_RES, ResultFree> more(mysql_store_result(m_));
    }
  }
  const std::vector<std::string>& Columns() const override { return names_; }
  Next NextRow(std::vector<Value>& row) override {
    if (!res_) return {false, nullptr};
    MYSQL_ROW r = mysql_fetch_row(res_.get());
    if (r == nullptr) return {false, nullptr};
    unsigned long* lengths = mysql_fetch_lengths(res_.get());
    row.resize(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      row[i] = r[i] == nullptr ? Value() : Value(std::string(r[i], lengths[i]));
    }
    return {true, nullptr};
  }

 private:
  MYSQL* m_;
  std::unique_ptr<MYSQL_RES, ResultFree> res_;
  std::vector<std::string> names_;
};

// Storage for one bound parameter while the statement executes.
struct Param {
  std::int64_t i = 0;
  double d = 0;
  signed char b = 0;
  MYSQL_TIME t{};
  unsigned long length = 0;
};

class Conn final : public driver::Conn {
 public:
  Conn(MysqlPtr m, std::size_t cacheSize, std::chrono::seconds statementTimeout)
      : m_(std::move(m)), cache_(cacheSize), timeout_(statementTimeout) {}
  ~Conn() override { cache_.Clear(); }

  bool IsValid(std::chrono::steady_clock::duration) override {
    // An idle connection has nothing to read: readable means the server closed it (or sent
    // an error before doing so).
    pollfd p{static_cast<int>(mysql_get_socket(m_.get())), POLLIN, 0};
    return p.fd >= 0 && poll(&p, 1, 0) == 0;
  }

  errors::error Ping() override {
    if (mysql_ping(m_.get()) != 0) return connError(m_.get(), Phase::Ping);
    return nullptr;
  }

  ExecReply Exec(std::string_view query, std::span<const Value> args) override {
    auto [st, err] = run(query, args);
    if (err) return {{}, err};
    ExecReply reply;
    if (st == nullptr) {
      reply.result.rowsAffected = static_cast<std::int64_t>(mysql_affected_rows(m_.get()));
      reply.result.lastInsertId = static_cast<std::int64_t>(mysql_insert_id(m_.get()));
      reply.result.hasLastInsertId = true;
      TextRows drain(m_.get(), mysql_store_result(m_.get()));
      return reply;
    }
    reply.result.rowsAffected = static_cast<std::int64_t>(mysql_stmt_affected_rows(st->get()));
    reply.result.lastInsertId = static_cast<std::int64_t>(mysql_stmt_insert_id(st->get()));
    reply.result.hasLastInsertId = true;
    if (mysql_stmt_field_count(st->get()) > 0) mysql_stmt_store_result(st->get());
    st->release();
    return reply;
  }

  QueryReply Query(std::string_view query, std::span<const Value> args) override {
    auto [st, err] = run(query, args);
    if (err) return {nullptr, err};
    if (st == nullptr) {
      MYSQL_RES* res = mysql_store_result(m_.get());
      if (res == nullptr && mysql_errno(m_.get()) != 0) {
        return {nullptr, connError(m_.get(), Phase::Fetch)};
      }
      return {std::make_unique<TextRows>(m_.get(), res), nullptr};
    }
    if (auto e = st->loadColumns()) return {nullptr, e};
    if (!st->columns.empty()) {
      if (mysql_stmt_store_result(st->get()) != 0) {
        auto e = stmtError(st->get(), Phase::Fetch);
        st->release();
        return {nullptr, e};
      }
      if (auto e = st->bindResult()) {
        st->release();
        return {nullptr, e};
      }
    }
    return {std::make_unique<StmtRows>(st), nullptr};
  }

 private:
  struct Run {
    Stmt* st;  // null: run over the text protocol
    errors::error err;
  };

  // Prepares (or reuses) the statement and executes it with args.
  Run run(std::string_view query, std::span<const Value> args) {
    for (int attempt = 0;; ++attempt) {
      auto [st, err] = prepare(query);
      if (err) {
        if (ServerErrorNumber(err) == ER_UNSUPPORTED_PS && args.empty()) return runText(query);
        return {nullptr, err};
      }
      if (args.size() != st->paramCount) {
        return {nullptr,
                gofmt::Errorf("sql: expected %d arguments, got %d", st->paramCount, args.size())};
      }
      err = execute(*st, args);
      if (err && ServerErrorNumber(err) == ER_NEED_REPREPARE && attempt == 0) {
        forget(query);  // the tables changed under it: prepare it afresh
        continue;
      }
      if (err) return {nullptr, err};
      return {st, nullptr};
    }
  }

  Run runText(std::string_view query) {
    if (mysql_real_query(m_.get(), query.data(), query.size()) != 0) {
      return {nullptr, connError(m_.get(), Phase::Execute)};
    }
    return {nullptr, nullptr};
  }

  struct Prepared {
    Stmt* st;
    errors::error err;
  };

  Prepared prepare(std::string_view query) {
    if (Stmt* cached = cache_.Find(query)) return {cached, nullptr};
    MYSQL_STMT* raw = mysql_stmt_init(m_.get());
    if (raw == nullptr) return {nullptr, connError(m_.get(), Phase::Prepare)};
    auto st = std::make_unique<Stmt>(raw);
    const auto start = std::chrono::steady_clock::now();
    if (mysql_stmt_prepare(raw, query.data(), query.size()) != 0) {
      const bool outOfTime =
          timeout_.count() > 0 && std::chrono::steady_clock::now() - start >= timeout_;
      return {nullptr, stmtError(raw, outOfTime ? Phase::PrepareTimedOut : Phase::Prepare)};
    }
    st->paramCount = mysql_stmt_param_count(raw);
    if (auto err = st->loadColumns()) return {nullptr, err};
    return {cache_.Insert(std::string(query), std::move(st)), nullptr};
  }

  void forget(std::string_view query) { cache_.Erase(query); }

  errors::error execute(Stmt& st, std::span<const Value> args) {
    std::vector<MYSQL_BIND> binds(args.size(), MYSQL_BIND{});
    std::vector<Param> params(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) bindParam(args[i], binds[i], params[i]);
    if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) {
      return stmtError(st.get(), Phase::Execute);
    }
    if (mysql_stmt_execute(st.get()) != 0) return stmtError(st.get(), Phase::Execute);
    return nullptr;
  }

  static void bindParam(const Value& v, MYSQL_BIND& b, Param& p) {
    switch (v.kind()) {
      case Value::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::Int64:
        p.i = v.Int64();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.i;
        break;
      case Value::Kind::Uint64:
        p.i = static_cast<std::int64_t>(v.Uint64());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.i;
        b.is_unsigned = 1;
        break;
      case Value::Kind::Double:
        p.d = v.Double();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.d;
        break;
      case Value::Kind::Bool:
        p.b = v.Bool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &p.b;
        break;
      case Value::Kind::Text:
        p.length = v.Text().size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(v.Text().data());
        b.buffer_length = p.length;
        b.length = &p.length;
        break;
      case Value::Kind::Time: {
        // DATETIME, not TIMESTAMP: an out-of-range TIMESTAMP parameter is silently stored as
        // the current time, a DATETIME one is refused.
        CivilTime c = ToCivil(v.TimeValue());
        p.t.year = static_cast<unsigned>(c.year);
        p.t.month = static_cast<unsigned>(c.month);
        p.t.day = static_cast<unsigned>(c.day);
        p.t.hour = static_cast<unsigned>(c.hour);
        p.t.minute = static_cast<unsigned>(c.minute);
        p.t.second = static_cast<unsigned>(c.second);
        p.t.second_part = static_cast<unsigned long>(c.nanos / 1000);
        p.t.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &p.t;
        break;
      }
    }
  }

  // Declared before the cache so that the statements close before the connection does.
  MysqlPtr m_;
  detail::StmtCache<Stmt> cache_;
  std::chrono::seconds timeout_;
};

class Connector final : public driver::Connector {
 public:
  explicit Connector(Config cfg) : cfg_(std::move(cfg)) {}

  ConnectReply Connect() override {
    initLibrary();
    MysqlPtr m(mysql_init(nullptr));
    if (!m) return {nullptr, errors::New("mysql: out of memory")};
    if (auto err = setOptions(m.get())) return {nullptr, err};
    const char* db = cfg_.database.empty() ? nullptr : cfg_.database.c_str();
    if (mysql_real_connect(m.get(), cfg_.host.c_str(), cfg_.user.c_str(), cfg_.password.c_str(), db,
                           cfg_.port, nullptr, 0) == nullptr) {
      return {nullptr, connError(m.get(), Phase::Connect)};
    }
    tuneSocket(static_cast<int>(mysql_get_socket(m.get())));
    if (auto err = limitStatementsOnServer(m.get())) return {nullptr, err};
    return {std::make_unique<Conn>(std::move(m), cfg_.stmtCacheSize, cfg_.statementTimeout),
            nullptr};
  }

 private:
  // The client library leaves its socket non-blocking and meets every read that would block
  // with a poll and a second read; a blocking socket does the same work in one call, and the
  // socket's own time-outs bound it. Over TLS the library gives up as soon as such a read
  // times out (it waits its read time-out as milliseconds, not seconds), so there the socket
  // waits the whole statement time-out; a plain connection's blocking call gives up after a
  // second and the library polls for the rest of the time-out. Keepalive probes find a
  // vanished server after about a minute of silence; a send that stays unacknowledged as long
  // as a statement may wait fails the connection too.
  void tuneSocket(int fd) const {
    if (fd < 0) return;
    if (const int fl = fcntl(fd, F_GETFL); fl >= 0 && (fl & O_NONBLOCK) != 0) {
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    const int on = 1, idle = 30, interval = 10, probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    if (cfg_.statementTimeout.count() <= 0) return;
    const timeval slice{cfg_.tls ? static_cast<time_t>(cfg_.statementTimeout.count()) : 1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.statementTimeout);
    const unsigned userTimeout =
        static_cast<unsigned>(std::min<long long>(ms.count(), std::numeric_limits<int>::max()));
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  }

  // The server's own limit on each statement of the session, the time-out the client waits:
  // a statement the client gave up on stops on the server too instead of running on (a
  // wildcard search burning its CPU). MariaDB counts seconds and limits every statement
  // (max_statement_time); MySQL counts milliseconds and limits read-only SELECTs only
  // (max_execution_time). Which server it is shows only once connected.
  errors::error limitStatementsOnServer(MYSQL* m) const {
    if (cfg_.statementTimeout.count() <= 0) return nullptr;
    const char* version = mysql_get_server_info(m);
    const bool mariadb = version != nullptr && std::strstr(version, "MariaDB") != nullptr;
    const std::string set =
        mariadb ? "SET SESSION max_statement_time=" + std::to_string(cfg_.statementTimeout.count())
                : "SET SESSION max_execution_time=" +
                      std::to_string(std::chrono::milliseconds(cfg_.statementTimeout).count());
    if (mysql_real_query(m, set.data(), set.size()) != 0) return connError(m, Phase::Connect);
    return nullptr;
  }

  errors::error setOptions(MYSQL* m) {
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    auto timeout = static_cast<unsigned>(cfg_.connectTimeout.count());
    my_bool off = 0;
    my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    // The connect time-out also bounds the wait for the server's greeting: no longer than a
    // statement may wait.
    if (cfg_.statementTimeout.count() > 0) {
      timeout = std::min(
          timeout > 0 ? timeout : UINT_MAX,
          static_cast<unsigned>(std::min<long long>(cfg_.statementTimeout.count(), UINT_MAX)));
    }
    if (timeout > 0) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (cfg_.statementTimeout.count() > 0) {
      auto io = static_cast<unsigned>(std::min<long long>(cfg_.statementTimeout.count(),
                                                          std::numeric_limits<int>::max() / 1000));
      mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io);
      mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
    }
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone='+00:00'");
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
    if (!cfg_.tls) return nullptr;
    auto [versions, err] = TlsVersions(cfg_.tls->minVersion, cfg_.tls->maxVersion);
    if (err) return err;
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, cfg_.tls->caFile.c_str());
    if (!cfg_.tls->certFile.empty())
      mysql_optionsv(m, MYSQL_OPT_SSL_CERT, cfg_.tls->certFile.c_str());
    if (!cfg_.tls->keyFile.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, cfg_.tls->keyFile.c_str());
    mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, versions.c_str());
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    return nullptr;
  }

  Config cfg_;
};

}  // namespace

std::shared_ptr<driver::Connector> NewConnector(Config cfg) {
  return std::make_shared<Connector>(std::move(cfg));
}

TlsVersionList TlsVersions(std::uint16_t minVersion, std::uint16_t maxVersion) {
  static constexpr std::pair<std::uint16_t, std::string_view> kKnown[] = {
      {0x0301, "TLSv1.0"}, {0x0302, "TLSv1.1"}, {0x0303, "TLSv1.2"}, {0x0304, "TLSv1.3"}};
  std::string list;
  for (const auto& [code, name] : kKnown) {
    if (code < minVersion || code > maxVersion) continue;
    if (!list.empty()) list += ',';
    list += name;
  }
  if (list.empty()) {
    return {"", errors::New("tls: no supported versions satisfy MinVersion and MaxVersion")};
  }
  return {std::move(list), nullptr};
}

HostPort SplitHostPort(std::string_view address) {
  net::HostPort hp = net::SplitHostPort(address);
  if (hp.err) return {"", 0, hp.err};
  const std::string_view port = hp.port;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) {
    return {"", 0, gofmt::Errorf("address %s: invalid port %q", address, port)};
  }
  return {std::move(hp.host), n, nullptr};
}

}  // namespace sql::mysql
