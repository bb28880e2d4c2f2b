#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/gofmt/gofmt.hpp"
#include "platform/sql/sql.hpp"

namespace sql {

using Clock = std::chrono::steady_clock;

errors::error ErrNoRows() {
  static const errors::error err = errors::New("sql: no rows in result set");
  return err;
}

errors::error ErrDBClosed() {
  static const errors::error err = errors::New("sql: database is closed");
  return err;
}

int ServerErrorNumber(const errors::error& err) {
  const auto* e = errors::As<DriverError>(err);
  return e != nullptr ? e->Number() : 0;
}

namespace detail {

struct PooledConn {
  std::unique_ptr<driver::Conn> conn;
  Clock::time_point createdAt;
  Clock::time_point returnedAt;
};

void PooledConnDeleter::operator()(PooledConn* c) const {
  delete c;
}

namespace {

bool isBadConn(const errors::error& err) {
  const auto* e = errors::As<DriverError>(err);
  return e != nullptr && (e->BadConn() || e->Retryable());
}

bool isRetryable(const errors::error& err) {
  const auto* e = errors::As<DriverError>(err);
  return e != nullptr && e->Retryable();
}

}  // namespace

class Pool {
 public:
  explicit Pool(std::shared_ptr<driver::Connector> connector) : connector_(std::move(connector)) {}

  enum class Strategy { CachedOrNew, AlwaysNew };

  struct Acquired {
    ConnHandle conn;
    errors::error err;
  };

  // A connection for one statement. When every allowed connection is in use the caller waits
  // its turn, but no longer than ctx lives (null: for as long as it takes); a ctx that has
  // ended, or ends meanwhile, gives its error.
  Acquired Acquire(Strategy strategy, const context::Ctx& ctx) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {nullptr, ErrDBClosed()};
      if (strategy == Strategy::CachedOrNew && !idle_.empty()) {
        ConnHandle c = std::move(idle_.back());
        idle_.pop_back();
        if (ConnHandle ok = checkOut(lk, std::move(c))) return {std::move(ok), nullptr};
        continue;
      }
      if (maxOpen_ > 0 && numOpen_ >= maxOpen_) {
        if (ctx) {
          if (errors::error err = ctx->Err()) return {nullptr, std::move(err)};
        }
        Waiter w;
        waiters_.push_back(&w);
        ++waitCount_;
        auto start = Clock::now();
        waitTurn(lk, w, ctx);
        waitDuration_ += Clock::now() - start;
        if (!w.done) {  // ctx ended first: leave the queue
          std::erase(waiters_, &w);
          return {nullptr, ctx->Err()};
        }
        if (w.closed) return {nullptr, ErrDBClosed()};
        if (w.conn) {
          if (ConnHandle ok = checkOut(lk, std::move(w.conn))) return {std::move(ok), nullptr};
          continue;
        }
        // A slot was granted: numOpen_ already counts the connection we open now.
      } else {
        ++numOpen_;
      }
      lk.unlock();
      return open();
    }
  }

  // Takes back a connection after a statement; err is that statement's error. A broken,
  // expired or surplus connection is closed, otherwise it goes to the first waiter or to the
  // idle list.
  void Release(ConnHandle c, const errors::error& err) {
    std::unique_lock lk(mu_);
    auto now = Clock::now();
    bool expired = isExpired(*c, now);
    if (isBadConn(err) || closed_ || expired || (maxOpen_ > 0 && numOpen_ > maxOpen_)) {
      if (expired) ++maxLifetimeClosed_;
      dropLocked();
      lk.unlock();
      c.reset();
      return;
    }
    c->returnedAt = now;
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(c);
      w->done = true;
      w->cv.notify_one();
      return;
    }
    if (static_cast<int>(idle_.size()) < maxIdle_) {
      idle_.push_back(std::move(c));
      return;
    }
    ++maxIdleClosed_;
    dropLocked();
    lk.unlock();
    c.reset();
  }

  void SetMaxOpenConns(int n) {
    std::vector<ConnHandle> surplus;
    {
      std::lock_guard lk(mu_);
      maxOpen_ = n > 0 ? n : 0;
      if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
      trimIdleLocked(surplus);
      grantSlotsLocked();
    }
  }

  void SetMaxIdleConns(int n) {
    std::vector<ConnHandle> surplus;
    {
      std::lock_guard lk(mu_);
      maxIdle_ = n > 0 ? n : 0;
      if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
      trimIdleLocked(surplus);
    }
  }

  void SetConnMaxLifetime(std::chrono::nanoseconds d) {
    std::vector<ConnHandle> expired;
    {
      std::lock_guard lk(mu_);
      maxLifetime_ = d > std::chrono::nanoseconds::zero() ? d : std::chrono::nanoseconds::zero();
      auto now = Clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (isExpired(**it, now)) {
          expired.push_back(std::move(*it));
          it = idle_.erase(it);
          ++maxLifetimeClosed_;
          dropLocked();
        } else {
          ++it;
        }
      }
    }
  }

  DBStats Stats() {
    std::lock_guard lk(mu_);
    DBStats s;
    s.MaxOpenConnections = maxOpen_;
    s.OpenConnections = numOpen_;
    s.Idle = static_cast<int>(idle_.size());
    s.InUse = numOpen_ - s.Idle;
    s.WaitCount = waitCount_;
    s.WaitDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(waitDuration_);
    s.MaxIdleClosed = maxIdleClosed_;
    s.MaxLifetimeClosed = maxLifetimeClosed_;
    return s;
  }

  void Close() {
    std::vector<ConnHandle> idle;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      numOpen_ -= static_cast<int>(idle_.size());
      idle.swap(idle_);
      for (Waiter* w : waiters_) {
        w->closed = true;
        w->done = true;
        w->cv.notify_one();
      }
      waiters_.clear();
    }
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    ConnHandle conn;  // handed over by Release
    bool done = false;
    bool closed = false;
    bool ended = false;  // the caller's context ended
  };

  // Waits, lk held on return, until w is served or ctx ends. The wake-up is registered with
  // the lock released: a ctx that ended already runs it at once, and it takes the lock.
  void waitTurn(std::unique_lock<std::mutex>& lk, Waiter& w, const context::Ctx& ctx) {
    if (!ctx) return w.cv.wait(lk, [&] { return w.done; });
    lk.unlock();
    context::AfterFuncHandle wake = ctx->AfterFunc([this, &w] {
      std::lock_guard hold(mu_);
      w.ended = true;
      w.cv.notify_one();
    });
    lk.lock();
    w.cv.wait(lk, [&] { return w.done || w.ended; });
    lk.unlock();
    wake.Stop();  // waits for a wake-up under way, which needs the lock
    lk.lock();
  }

  bool isExpired(const PooledConn& c, Clock::time_point now) const {
    return maxLifetime_ > std::chrono::nanoseconds::zero() && now - c.createdAt >= maxLifetime_;
  }

  // Returns c if it may be used: not expired and still alive. Otherwise closes it (with the
  // lock released) and returns null; the lock is held again on return.
  ConnHandle checkOut(std::unique_lock<std::mutex>& lk, ConnHandle c) {
    auto now = Clock::now();
    if (isExpired(*c, now)) {
      ++maxLifetimeClosed_;
      dropLocked();
      lk.unlock();
      c.reset();
      lk.lock();
      return nullptr;
    }
    lk.unlock();
    bool valid = c->conn->IsValid(now - c->returnedAt);
    if (valid) return c;
    c.reset();
    lk.lock();
    dropLocked();
    return nullptr;
  }

  Acquired open() {
    auto [conn, err] = connector_->Connect();
    if (err || !conn) {
      std::lock_guard lk(mu_);
      dropLocked();
      return {nullptr, err ? err : errors::New("sql: driver returned no connection")};
    }
    ConnHandle c(new PooledConn{std::move(conn), Clock::now(), Clock::now()});
    return {std::move(c), nullptr};
  }

  // One connection fewer is open: its place may go to a waiter, who then opens one.
  void dropLocked() {
    --numOpen_;
    grantSlotsLocked();
  }

  void grantSlotsLocked() {
    while (!waiters_.empty() && (maxOpen_ <= 0 || numOpen_ < maxOpen_)) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      ++numOpen_;
      w->done = true;
      w->cv.notify_one();
    }
  }

  void trimIdleLocked(std::vector<ConnHandle>& out) {
    while (static_cast<int>(idle_.size()) > maxIdle_) {
      out.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      ++maxIdleClosed_;
      dropLocked();
    }
  }

  std::shared_ptr<driver::Connector> connector_;
  std::mutex mu_;
  std::vector<ConnHandle> idle_;  // the most recently returned last
  std::deque<Waiter*> waiters_;
  int numOpen_ = 0;  // open, being opened, in use and idle
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  std::chrono::nanoseconds maxLifetime_{0};
  bool closed_ = false;
  std::int64_t waitCount_ = 0;
  Clock::duration waitDuration_{0};
  std::int64_t maxIdleClosed_ = 0;
  std::int64_t maxLifetimeClosed_ = 0;
};

}  // namespace detail

using detail::Pool;

// ---- Result ----------------------------------------------------------------------------

Result::Int64 Result::LastInsertId() const {
  if (!r_.hasLastInsertId) return {0, errors::New("LastInsertId is not supported by this driver")};
  return {r_.lastInsertId, nullptr};
}

Result::Int64 Result::RowsAffected() const {
  return {r_.rowsAffected, nullptr};
}

// ---- Rows ------------------------------------------------------------------------------

Rows::Rows(std::shared_ptr<detail::Pool> pool, detail::ConnHandle conn,
           std::unique_ptr<driver::Rows> rows)
    : pool_(std::move(pool)), conn_(std::move(conn)), rows_(std::move(rows)), closed_(false) {}

Rows::Rows(Rows&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      rows_(std::move(other.rows_)),
      row_(std::move(other.row_)),
      hasRow_(other.hasRow_),
      closed_(other.closed_),
      err_(std::move(other.err_)) {
  other.closed_ = true;
  other.hasRow_ = false;
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    rows_ = std::move(other.rows_);
    row_ = std::move(other.row_);
    hasRow_ = other.hasRow_;
    closed_ = other.closed_;
    err_ = std::move(other.err_);
    other.closed_ = true;
    other.hasRow_ = false;
  }
  return *this;
}

Rows::~Rows() {
  Close();
}

bool Rows::Next() {
  hasRow_ = false;
  if (closed_) return false;
  auto [ok, err] = rows_->NextRow(row_);
  if (!ok) {
    err_ = err;
    Close();
    return false;
  }
  hasRow_ = true;
  return true;
}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  return rows_ ? rows_->Columns() : none;
}

errors::error Rows::ScanDests(std::span<const Dest> dest) {
  if (closed_) return errors::New("sql: Rows are closed");
  if (!hasRow_) return errors::New("sql: Scan called without calling Next");
  if (dest.size() != row_.size()) {
    return gofmt::Errorf("sql: expected %d destination arguments in Scan, not %d", row_.size(),
                         dest.size());
  }
  for (std::size_t i = 0; i < dest.size(); ++i) {
    if (auto err = ConvertAssign(row_[i], dest[i])) {
      return gofmt::Errorf("sql: Scan error on column index %d, name %q: %v", i,
                           rows_->Columns()[i], err);
    }
  }
  return nullptr;
}

errors::error Rows::Close() {
  if (closed_) return nullptr;
  closed_ = true;
  hasRow_ = false;
  rows_.reset();  // releases the result set before the connection goes back
  if (conn_) pool_->Release(std::move(conn_), err_);
  return nullptr;
}

errors::error Row::ScanDests(std::span<const Dest> dest) {
  if (err_) return err_;
  if (!rows_.Next()) {
    if (auto err = rows_.Err()) return err;
    return ErrNoRows();
  }
  auto err = rows_.ScanDests(dest);
  rows_.Close();
  return err;
}

// ---- DB --------------------------------------------------------------------------------

std::shared_ptr<DB> OpenDB(std::shared_ptr<driver::Connector> connector) {
  return std::shared_ptr<DB>(new DB(std::make_shared<Pool>(std::move(connector))));
}

DB::~DB() {
  Close();
}

namespace {

// Runs op on a pooled connection; when the driver says the statement never reached the
// server on a broken connection, runs it once more on a new connection. op returns its
// error; keep(conn) decides whether the connection stays with the caller (rows).
template <class Op>
errors::error withConn(Pool& pool, const context::Ctx& ctx, Op&& op) {
  for (int attempt = 0;; ++attempt) {
    auto strategy = attempt == 0 ? Pool::Strategy::CachedOrNew : Pool::Strategy::AlwaysNew;
    auto [conn, err] = pool.Acquire(strategy, ctx);
    if (err) return err;
    err = op(conn);
    if (conn) pool.Release(std::move(conn), err);
    if (attempt == 0 && detail::isRetryable(err)) continue;
    return err;
  }
}

}  // namespace

errors::error DB::Ping() {
  return withConn(*pool_, nullptr, [](detail::ConnHandle& c) { return c->conn->Ping(); });
}

DB::ExecReply DB::Exec(std::string_view query, std::span<const Value> args) {
  return ExecContext(nullptr, query, args);
}

DB::QueryReply DB::Query(std::string_view query, std::span<const Value> args) {
  return QueryContext(nullptr, query, args);
}

Row DB::QueryRow(std::string_view query, std::span<const Value> args) {
  return QueryRowContext(nullptr, query, args);
}

DB::ExecReply DB::ExecContext(const context::Ctx& ctx, std::string_view query,
                              std::span<const Value> args) {
  ExecReply reply;
  reply.err = withConn(*pool_, ctx, [&](detail::ConnHandle& c) {
    auto [res, err] = c->conn->Exec(query, args);
    if (!err) reply.result = Result(res);
    return err;
  });
  return reply;
}

DB::QueryReply DB::QueryContext(const context::Ctx& ctx, std::string_view query,
                                std::span<const Value> args) {
  QueryReply reply;
  reply.err = withConn(*pool_, ctx, [&](detail::ConnHandle& c) {
    auto [rows, err] = c->conn->Query(query, args);
    if (!err) reply.rows = Rows(pool_, std::move(c), std::move(rows));
    return err;
  });
  return reply;
}

Row DB::QueryRowContext(const context::Ctx& ctx, std::string_view query,
                        std::span<const Value> args) {
  auto [rows, err] = QueryContext(ctx, query, args);
  return Row(std::move(rows), std::move(err));
}

void DB::SetMaxOpenConns(int n) {
  pool_->SetMaxOpenConns(n);
}
void DB::SetMaxIdleConns(int n) {
  pool_->SetMaxIdleConns(n);
}
void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  pool_->SetConnMaxLifetime(d);
}
DBStats DB::Stats() const {
  return pool_->Stats();
}

errors::error DB::Close() {
  pool_->Close();
  return nullptr;
}

}  // namespace sql
