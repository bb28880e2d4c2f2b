/*
 * Tests the connection pool on its own by driving it with a scripted in-memory driver.
 * FakeConnector opens FakeConns that count themselves in a shared Script, and every statement a
 * FakeConn receives is numbered and logged with its connection id, while Script::fail chooses its
 * error. FakeRows serves Script::rows and counts result sets still alive. The tests compare those
 * counters with the pool's Stats to check limits, waiting order, idle and lifetime closing,
 * discarding and retrying after bad connections, release of result sets, Scan errors, Close and
 * ended contexts. The fakes update the counters under Script's mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.hpp"

namespace {

using namespace std::chrono_literals;
using sql::Value;

// ---- a scripted driver ----------------------------------------------------------------

struct Script {
  // Guards the counters below, since the pool may call the fakes from several threads at once.
  std::mutex mu;
  int opened = 0;
  int closed = 0;
  int live = 0;               // connections open now
  int maxLive = 0;            // the most ever open at once
  int resultSets = 0;         // result sets not yet released
  int statements = 0;         // statements that reached a connection
  std::vector<int> usedConn;  // connection id of each statement
  // Decides the error of the n-th statement (0-based); null: success.
  std::function<errors::error(int n)> fail;
  // Two rows of two columns, matching FakeRows' column names name and n; a test may clear it to
  // get an empty result.
  std::vector<std::vector<Value>> rows{{Value("a"), Value(std::int64_t{1})},
                                       {Value("b"), Value(std::int64_t{2})}};
  bool dead = false;  // connections report themselves dropped when idle
};

// Builds a driver error with a server number and two flags. The tests expect a badConn error to
// get its connection discarded, and a retryable one to be run once more.
errors::error driverError(std::string text, int number, bool badConn, bool retryable) {
  sql::DriverError::Info info;
  info.text = std::move(text);
  info.number = number;
  info.badConn = badConn;
  info.retryable = retryable;
  return sql::NewDriverError(std::move(info));
}

// The two bad-connection kinds: lost before the statement was sent, so it may be retried, or lost
// after sending, where it may already have run and is not retried.
errors::error badConnError(bool retryable) {
  return retryable ? driverError("gone before sending", 2006, true, true)
                   : driverError("lost after sending", 2013, true, false);
}

class FakeRows : public sql::driver::Rows {
 public:
  // Counting up here and down in the destructor makes resultSets 0 exactly when every result set
  // the pool was given has been destroyed.
  explicit FakeRows(Script& s) : s_(s) {
    std::lock_guard lk(s_.mu);
    ++s_.resultSets;
  }
  ~FakeRows() override {
    std::lock_guard lk(s_.mu);
    --s_.resultSets;
  }
  const std::vector<std::string>& Columns() const override { return names_; }
  Next NextRow(std::vector<Value>& row) override {
    // Serves Script::rows in order and reports the end as false with no error.
    if (next_ >= s_.rows.size()) return {false, nullptr};
    row = s_.rows[next_++];
    return {true, nullptr};
  }

 private:
  Script& s_;
  std::vector<std::string> names_{"name", "n"};
  std::size_t next_ = 0;
};

class FakeConn : public sql::driver::Conn {
 public:
  FakeConn(Script& s, int id) : s_(s), id_(id) {}
  // Destruction stands for closing: it counts closed and lowers live.
  ~FakeConn() override {
    std::lock_guard lk(s_.mu);
    ++s_.closed;
    --s_.live;
  }
  // The pool's liveness check; Script::dead makes every connection fail it, and the time limit
  // passed in is ignored.
  bool IsValid(std::chrono::steady_clock::duration) override {
    std::lock_guard lk(s_.mu);
    return !s_.dead;
  }
  // A Ping counts as a statement, so it is numbered, logged and can be failed just like Exec and
  // Query.
  errors::error Ping() override { return statement(); }
  ExecReply Exec(std::string_view, std::span<const Value>) override {
    if (auto err = statement()) return {{}, err};
    // Through the Result these come back as RowsAffected 1 and LastInsertId 42, as the tests
    // check.
    return {{1, 42, true}, nullptr};
  }
  QueryReply Query(std::string_view, std::span<const Value>) override {
    if (auto err = statement()) return {nullptr, err};
    return {std::make_unique<FakeRows>(s_), nullptr};
  }

 private:
  // Takes the next statement number and logs this connection under the lock, then calls fail with
  // that number after the lock is released.
  errors::error statement() {
    int n;
    {
      std::lock_guard lk(s_.mu);
      n = s_.statements++;
      s_.usedConn.push_back(id_);
    }
    return s_.fail ? s_.fail(n) : nullptr;
  }
  Script& s_;
  int id_;
};

class FakeConnector : public sql::driver::Connector {
 public:
  explicit FakeConnector(Script& s) : s_(s) {}
  ConnectReply Connect() override {
    std::lock_guard lk(s_.mu);
    // Ids start at 1 and count every connection ever opened; maxLive keeps the peak of live.
    int id = ++s_.opened;
    s_.maxLive = std::max(s_.maxLive, ++s_.live);
    return {std::make_unique<FakeConn>(s_, id), nullptr};
  }

 private:
  Script& s_;
};

class PoolTest : public ::testing::Test {
 protected:
  Script s;
  // Declared after s, so s is built first and the connector's reference to it is valid.
  std::shared_ptr<sql::DB> db = sql::OpenDB(std::make_shared<FakeConnector>(s));

  // Waits (without asserting any duration) until pred holds.
  static void Eventually(const std::function<bool()>& pred) {
    // Checks every 1 ms for up to 20000 tries, then asserts once more, so a condition that never
    // holds fails the test.
    for (int i = 0; i < 20000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pred());
  }
};

// ---- limits -----------------------------------------------------------------------------

TEST_F(PoolTest, CallersWaitForAFreeConnectionFirstComeFirstServed) {
  db->SetMaxOpenConns(2);
  // Two open result sets hold both allowed connections, so any further Query must wait.
  auto [a, errA] = db->Query("q");
  auto [b, errB] = db->Query("q");
  ASSERT_EQ(errA, nullptr);
  ASSERT_EQ(errB, nullptr);

  std::mutex mu;
  std::vector<std::string> order;
  auto waiter = [&](std::string name) {
    auto [rows, err] = db->Query("q");  // holds the connection until it has written its name
    std::lock_guard lk(mu);
    order.push_back(err ? errors::Text(err) : name);
  };
  std::thread first(waiter, "first");
  // WaitCount reaching 1 shows the first waiter is queued before the second starts, which fixes
  // their order.
  Eventually([&] { return db->Stats().WaitCount == 1; });
  std::thread second(waiter, "second");
  Eventually([&] { return db->Stats().WaitCount == 2; });
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty());
  }

  a.Close();  // one connection comes back: the first waiter gets it, then hands it on
  first.join();
  second.join();
  EXPECT_THAT(order, testing::ElementsAre("first", "second"));
  b.Close();
  EXPECT_EQ(s.maxLive, 2);
  // The waiters reused returned connections; no third connection was ever opened.
  EXPECT_EQ(s.opened, 2);
  auto st = db->Stats();
  EXPECT_EQ(st.MaxOpenConnections, 2);
  EXPECT_EQ(st.InUse, 0);
}

TEST_F(PoolTest, NeverMoreOpenThanTheLimitUnderLoad) {
  db->SetMaxOpenConns(3);
  db->SetMaxIdleConns(3);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto [rows, err] = db->Query("q");
        if (err) ++failures;
        // Reading to the end releases the connection before the next iteration.
        while (rows.Next()) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // The limit held at every moment, and every result set was released.
  EXPECT_LE(s.maxLive, 3);
  EXPECT_EQ(s.resultSets, 0);
  EXPECT_EQ(db->Stats().InUse, 0);
}

TEST_F(PoolTest, KeepsAtMostMaxIdleConnections) {
  db->SetMaxIdleConns(1);
  {
    // Three result sets held at once need three connections. Leaving the block returns all three:
    // one stays idle, and two are closed as surplus over the idle limit.
    auto r1 = db->Query("q");
    auto r2 = db->Query("q");
    auto r3 = db->Query("q");
    EXPECT_EQ(db->Stats().OpenConnections, 3);
  }
  auto st = db->Stats();
  EXPECT_EQ(st.Idle, 1);
  EXPECT_EQ(st.OpenConnections, 1);
  EXPECT_EQ(st.MaxIdleClosed, 2);
  EXPECT_EQ(s.closed, 2);

  db->SetMaxIdleConns(0);  // lowering the limit closes the surplus at once
  EXPECT_EQ(db->Stats().OpenConnections, 0);
  EXPECT_EQ(s.closed, 3);
}

TEST_F(PoolTest, ReusesAnIdleConnectionUntilItsLifetimeEnds) {
  ASSERT_EQ(db->Exec("x").err, nullptr);
  ASSERT_EQ(db->Exec("x").err, nullptr);
  // The second Exec reused the idle connection from the first.
  EXPECT_EQ(s.opened, 1);

  db->SetConnMaxLifetime(1ns);  // every connection is now too old to be reused
  EXPECT_EQ(s.closed, 1) << "the idle connection past its lifetime is closed at once";
  ASSERT_EQ(db->Exec("x").err, nullptr);
  ASSERT_EQ(db->Exec("x").err, nullptr);
  // Each later Exec opens a new connection, which is past its 1 ns lifetime on return and is
  // closed: 1 + 2 opened, all 3 closed, each counted as a lifetime close.
  EXPECT_EQ(s.opened, 3);
  EXPECT_EQ(s.closed, 3);
  EXPECT_EQ(db->Stats().MaxLifetimeClosed, 3);
}

// ---- dropped connections ----------------------------------------------------------------

TEST_F(PoolTest, ADroppedIdleConnectionIsReplacedBeforeTheStatement) {
  ASSERT_EQ(db->Exec("x").err, nullptr);
  s.dead = true;  // the server dropped the idle connection (it restarted, say)
  EXPECT_EQ(db->Ping(), nullptr);
  EXPECT_THAT(s.usedConn, testing::ElementsAre(1, 2)) << "the statement never reached conn 1";
  // Only the dead connection was closed; its replacement stays open.
  EXPECT_EQ(s.closed, 1);
  EXPECT_EQ(db->Stats().OpenConnections, 1);
}

TEST_F(PoolTest, BadConnectionsAreDiscardedAndSafeStatementsRetriedOnce) {
  struct Case {
    std::string name;
    std::function<errors::error(int)> fail;
    std::string wantErr;
    // A retried statement lists two ids, the second from a connection opened for the retry.
    std::vector<int> wantConns;  // connection of each attempt
    int wantClosed;
  };
  // Each case runs on its own Script and pool, so counts start at zero for every case.
  const std::vector<Case> cases = {
      {"not sent, then fine",
       [](int n) { return n == 0 ? badConnError(true) : nullptr; },
       "",
       {1, 2},
       1},
      {"not sent twice", [](int) { return badConnError(true); }, "gone before sending", {1, 2}, 2},
      {"maybe applied", [](int) { return badConnError(false); }, "lost after sending", {1}, 1},
      {"plain error keeps the connection",
       [](int) { return errors::New("Error 1062"); },
       "Error 1062",
       {1},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.fail = c.fail;
    auto pool = sql::OpenDB(std::make_shared<FakeConnector>(script));
    auto [res, err] = pool->Exec("INSERT");
    EXPECT_EQ(errors::Text(err), c.wantErr.empty() ? "<nil>" : c.wantErr);
    EXPECT_EQ(script.usedConn, c.wantConns);
    EXPECT_EQ(script.closed, c.wantClosed);
    // The pool's open count agrees with the script's, so each discarded connection was really
    // closed.
    EXPECT_EQ(pool->Stats().OpenConnections, script.opened - script.closed);
    if (!err) {
      EXPECT_EQ(res.LastInsertId().value, 42);
      EXPECT_EQ(res.RowsAffected().value, 1);
    }
  }
}

TEST_F(PoolTest, QueryAndPingRetryToo) {
  // Even-numbered statements fail before sending. Query fails on conn 1 (n=0) and succeeds on new
  // conn 2 (n=1); Ping fails on conn 2 (n=2) and succeeds on new conn 3 (n=3), giving 1, 2, 2, 3.
  s.fail = [](int n) { return n % 2 == 0 ? badConnError(true) : nullptr; };
  auto [rows, err] = db->Query("q");
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(rows.Next());
  rows.Close();
  EXPECT_EQ(db->Ping(), nullptr);
  EXPECT_THAT(s.usedConn, testing::ElementsAre(1, 2, 2, 3));
}

// ---- result sets ------------------------------------------------------------------------

TEST_F(PoolTest, ResultSetsAreReleasedOnEveryWayOut) {
  auto released = [&] {
    // Released means no result set alive, nothing in use and the single connection back in the
    // idle set.
    return s.resultSets == 0 && db->Stats().InUse == 0 && db->Stats().Idle == 1;
  };
  {  // read to the end: Next closes
    auto [rows, err] = db->Query("q");
    while (rows.Next()) {
    }
    EXPECT_TRUE(released());
    EXPECT_EQ(rows.Err(), nullptr);
  }
  // Returns from inside the loop with the rows still open, so destroying them at scope exit must
  // be what releases them.
  auto earlyReturn = [&]() -> std::string {
    auto [rows, err] = db->Query("q");
    while (rows.Next()) {
      std::string name;
      std::int64_t n;
      if (rows.Scan(&name, &n) == nullptr) return name;
    }
    return "";
  };
  EXPECT_EQ(earlyReturn(), "a");
  EXPECT_TRUE(released());
  // Throws after reading one row; unwinding has to release the result set.
  auto throwing = [&] {
    auto reply = db->Query("q");
    reply.rows.Next();
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(throwing(), std::runtime_error);
  EXPECT_TRUE(released());
  {
    auto [rows, err] = db->Query("q");
    sql::Rows moved = std::move(rows);
    EXPECT_TRUE(moved.Next());
    EXPECT_EQ(rows.Close(), nullptr);  // the moved-from rows own nothing
    // moved still holds the set until the end of this block.
    EXPECT_FALSE(released());
  }
  EXPECT_TRUE(released());
  std::string name;
  Value n;
  EXPECT_EQ(db->QueryRow("q").Scan(&name, &n), nullptr);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(n, Value(std::int64_t{1}));
  EXPECT_TRUE(released());
  // Everything above ran on one connection, reused each time.
  EXPECT_EQ(s.opened, 1);
}

TEST_F(PoolTest, ScanReportsGoErrors) {
  auto [rows, err] = db->Query("q");
  std::string name;
  std::int64_t n = 0;
  bool flag = false;
  // Every error text below is compared exactly.
  EXPECT_EQ(errors::Text(rows.Scan(&name, &n)), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(errors::Text(rows.Scan(&name)), "sql: expected 2 destination arguments in Scan, not 1");
  EXPECT_EQ(errors::Text(rows.Scan(&n, &flag)),
            "sql: Scan error on column index 0, name \"name\": converting driver.Value type "
            "[]uint8 (\"a\") to a int64: invalid syntax");
  // The string target takes the first column's bytes and the bool target takes the int64 1 as
  // true.
  EXPECT_EQ(rows.Scan(&name, &flag), nullptr);
  EXPECT_TRUE(flag);
  rows.Close();
  EXPECT_EQ(errors::Text(rows.Scan(&name, &n)), "sql: Rows are closed");

  // With no rows, QueryRow's Scan reports it both as this text and as the ErrNoRows sentinel.
  s.rows.clear();
  EXPECT_EQ(errors::Text(db->QueryRow("q").Scan(&name)), "sql: no rows in result set");
  EXPECT_EQ(db->QueryRow("q").Scan(&name), sql::ErrNoRows());
  // A plain statement error reaches the caller through Scan unchanged.
  s.fail = [](int) { return errors::New("Error 1146 (42S02): Table 'x' doesn't exist"); };
  EXPECT_EQ(errors::Text(db->QueryRow("q").Scan(&name)),
            "Error 1146 (42S02): Table 'x' doesn't exist");
}

TEST_F(PoolTest, CloseWakesWaitersAndRefusesWork) {
  db->SetMaxOpenConns(1);
  auto [held, err] = db->Query("q");
  // Has to wait, since the only allowed connection is held.
  auto waiting = std::async(std::launch::async, [&] { return db->Exec("x").err; });
  Eventually([&] { return db->Stats().WaitCount == 1; });
  EXPECT_EQ(db->Close(), nullptr);
  // Close wakes the waiter, which gets the ErrDBClosed sentinel.
  EXPECT_EQ(waiting.get(), sql::ErrDBClosed());
  EXPECT_EQ(errors::Text(db->Ping()), "sql: database is closed");
  held.Close();  // the connection in use is closed when it comes back
  EXPECT_EQ(s.closed, 1);
  EXPECT_EQ(db->Stats().OpenConnections, 0);
}

// A wait for a free connection ends with the caller's context: a deadline that passes or a
// cancel while waiting, and a context already ended before the wait, give the context's
// error. The queue goes on without them: the next caller in line gets the connection.
TEST_F(PoolTest, AWaitForAConnectionEndsWithTheCallersContext) {
  db->SetMaxOpenConns(1);
  auto [held, err] = db->Query("q");
  ASSERT_EQ(err, nullptr);

  // The first call waits out the 50 ms; the second begins with the deadline already passed and
  // gets the same error.
  auto [deadline, stopDeadline] = context::WithTimeout(context::Background(), 50ms);
  EXPECT_EQ(db->ExecContext(deadline, "x", {}).err, context::DeadlineExceeded());
  EXPECT_EQ(db->QueryRowContext(deadline, "x", {}).Err(), context::DeadlineExceeded());

  auto [cancelled, cancel] = context::WithCancel(context::Background());
  auto waiting = std::async(std::launch::async,
                            [&, c = cancelled] { return db->ExecContext(c, "x", {}).err; });
  // Counting the deadline wait above, 2 means this caller is now queued.
  Eventually([&] { return db->Stats().WaitCount == 2; });
  auto patient = std::async(std::launch::async, [&] { return db->Exec("y").err; });
  Eventually([&] { return db->Stats().WaitCount == 3; });
  // Ends only the first waiter; patient stays in line behind it.
  cancel();
  EXPECT_EQ(waiting.get(), context::Canceled());

  held.Close();
  // patient gets the connection released by held.
  EXPECT_EQ(patient.get(), nullptr);
  EXPECT_EQ(s.statements, 2) << "a caller whose context ended reached a connection";
  EXPECT_EQ(db->Stats().InUse, 0);
  // Calls the cancel function WithTimeout returned.
  stopDeadline();
}

TEST(ServerErrorNumber, ReadsDriverErrors) {
  // The number comes from a driver error; a plain error and null both give 0.
  EXPECT_EQ(sql::ServerErrorNumber(driverError("dup", 1062, false, false)), 1062);
  EXPECT_EQ(sql::ServerErrorNumber(errors::New("plain")), 0);
  EXPECT_EQ(sql::ServerErrorNumber(nullptr), 0);
}

}  // namespace
