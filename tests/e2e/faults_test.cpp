// The daemon under load while things go wrong around it: a stop signal with requests in every
// phase, a database restart, a database that stops answering. Real binary, real stack.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/database.hpp"
#include "tests/support/jwt.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/routes.hpp"
#include "tests/support/seed.hpp"
#include "tests/support/stackenv.hpp"

namespace {

using namespace testsupport::routes;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Daemon;
using testsupport::Database;
using testsupport::Reply;

constexpr std::string_view kCountReply = R"({"agentcount":0,"countByStatus":null})"
                                         "\n";

// A daemon of its own against the local stack; env adds to (or overrides) the seeded settings.
struct Served {
  testsupport::DaemonSetup seed = testsupport::SeedDaemon(VYR_DASHCTL_BIN, "info");
  std::uint16_t port = testsupport::FreePort();
  std::string token;
  std::unique_ptr<Daemon> daemon;

  explicit Served(const std::map<std::string, std::string>& extra = {}) {
    token =
        testsupport::Jwt(R"({"type":"uauth","roles":"readadmin","sub":"faults"})", seed.productKey);
    auto env = seed.env;
    env["DASHBOARD_ADDR"] = "127.0.0.1:" + std::to_string(port);
    for (const auto& [k, v] : extra) env[k] = v;
    daemon = std::make_unique<Daemon>(VYR_DASHBOARD_BIN, env, seed.workDir);
    EXPECT_TRUE(daemon->WaitForLine("Starting VYR dashboard")) << daemon->Output();
  }
  ~Served() { std::filesystem::remove_all(seed.dir); }

  std::string CountRequest() const {
    return testsupport::PostRequest(kCount, "", {"Authorization: Bearer " + token});
  }
  Reply Count() const {
    return testsupport::Post(port, kCount, "", {"Authorization: Bearer " + token});
  }
};

// A request whose body is still on its way: the header and half the body now, the rest later.
class HalfSent {
 public:
  HalfSent(std::uint16_t port, const std::string& token) : conn_(port, 6s) {
    sent_ = conn_.Connected() &&
            conn_.Send("POST " + std::string(kCount) +
                       " HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nAuthorization: Bearer " +
                       token + "\r\n\r\n{");
  }
  bool Sent() const { return sent_; }
  // Whether the daemon has read all that was sent so far.
  bool Read() { return conn_.WaitUntilRead(); }
  bool SendRest() { return conn_.Send(" } "); }
  Reply Answer() {
    conn_.SetPatience(60s);
    return conn_.ReadResponse();
  }

 private:
  testsupport::Conn conn_;
  bool sent_ = false;
};

// Statements on the agents table, of sessions other than db's, that wait for a table lock.
int waitingForLock(Database& db) {
  return std::stoi(
      db.Rows("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
              "WHERE ID <> CONNECTION_ID() AND STATE LIKE 'Waiting for table%' "
              "AND INFO LIKE '%dashboard_agents%'")[0][0]);
}

// Waits until done() holds; false after a minute.
template <class F>
bool eventually(F done) {
  const auto giveUp = Clock::now() + 60s;
  while (!done()) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A stop signal while 200 requests are in flight: half of them still sending their bodies,
// half with their handlers waiting for the database. Every one is answered, no connection
// is accepted after the signal, and the daemon exits 0.
TEST(Faults, StopSignalAnswersEveryRequestInFlight) {
  Served s;
  Database db;
  db.Exec("DELETE FROM dashboard_agents");
  db.Exec("LOCK TABLES dashboard_agents WRITE");

  constexpr int kEach = 100;
  std::vector<Reply> waiting(kEach);
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) threads.emplace_back([&, i] { waiting[i] = s.Count(); });
  std::vector<std::unique_ptr<HalfSent>> sending;
  for (int i = 0; i < kEach; ++i) {
    sending.push_back(std::make_unique<HalfSent>(s.port, s.token));
    ASSERT_TRUE(sending.back()->Sent());
  }
  // Every handler waits on the locked table, every half-sent request is being read.
  EXPECT_TRUE(eventually([&] { return waitingForLock(db) >= kEach; }))
      << waitingForLock(db) << " statements wait for the lock";
  for (auto& h : sending) EXPECT_TRUE(h->Read());

  s.daemon->Signal(SIGTERM);
  ASSERT_TRUE(s.daemon->WaitForLine("Received SIGINT..")) << s.daemon->Output();
  ASSERT_TRUE(s.daemon->WaitForLine("Error while starting HTTP server err:http: Server closed"))
      << s.daemon->Output();
  EXPECT_FALSE(testsupport::Conn(s.port).Connected())
      << "a connection was accepted after the signal";

  for (auto& h : sending) EXPECT_TRUE(h->SendRest());
  for (auto& h : sending) EXPECT_TRUE(h->Read());
  db.Exec("UNLOCK TABLES");
  for (auto& t : threads) t.join();
  std::vector<Reply> finished(kEach);
  for (int i = 0; i < kEach; ++i) finished[i] = sending[i]->Answer();

  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(waiting[i].status, 200) << waiting[i].body;
    EXPECT_EQ(waiting[i].body, kCountReply);
    EXPECT_EQ(finished[i].status, 200) << finished[i].body;
    EXPECT_EQ(finished[i].body, kCountReply);
  }
  EXPECT_EQ(s.daemon->Wait(), 0) << s.daemon->Output();
}

// Clients that call in a loop and record when each call ended and how.
class Load {
 public:
  Load(const Served& s, int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, &s] {
        while (!stop_) {
          const Reply r = s.Count();
          std::lock_guard lock(mu_);
          calls_.push_back({Clock::now(), r.status});
        }
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  struct Call {
    Clock::time_point end;
    int status;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::thread> threads_;
};

// MariaDB stopped and started again under 32 clients: failures only while it is down (and
// in the two seconds after it is back), every call a success after that.
TEST(Faults, DatabaseRestartUnderLoad) {
  Served s;
  Load load(s, 32);
  const auto answered = [&load](Clock::time_point after, bool ok) {
    for (const auto& c : load.Calls()) {
      if (c.end > after && (c.status == 200) == ok) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return answered(Clock::time_point::min(), true); }));
  const Clock::time_point down = Clock::now();
  ASSERT_EQ(testsupport::RunStackScript("mariadb-down"), nullptr);
  EXPECT_TRUE(eventually([&] { return answered(down, false); })) << "the restart was not seen";
  std::this_thread::sleep_until(down + 1s);  // an outage of a second at least
  ASSERT_EQ(testsupport::RunStackScript("mariadb-up"), nullptr);
  const Clock::time_point up = Clock::now();
  std::this_thread::sleep_for(4s);  // the calls of the two seconds after, and two more
  load.Stop();

  int before = 0, during = 0, failedDuring = 0, after = 0;
  for (const auto& c : load.Calls()) {
    if (c.end < down) {
      ++before;
      EXPECT_EQ(c.status, 200) << "before the restart";
    } else if (c.end < up + 2s) {
      ++during;
      failedDuring += c.status != 200;
    } else {
      ++after;
      EXPECT_EQ(c.status, 200) << "two seconds after the database came back";
    }
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(failedDuring, 0) << "the restart was not seen at all";
  EXPECT_GT(after, 0);
  std::printf("calls: %d before, %d during (%d failed), %d after\n", before, during, failedDuring,
              after);
  s.daemon->Signal(SIGTERM);
  EXPECT_EQ(s.daemon->Wait(), 0);
}

// The database's packets swallowed (a relay that stops forwarding) under load: calls fail
// within the statement time-out instead of hanging, and a stop signal still ends the daemon.
TEST(Faults, DatabaseThatStopsAnsweringUnderLoad) {
  const testsupport::DbStack db = testsupport::RequireDbStack();
  testsupport::Relay relay(db.host, static_cast<std::uint16_t>(db.port));
  Served s(
      {{"DB_URI", "127.0.0.1:" + std::to_string(relay.Port())}, {"DASHBOARD_DB_TIMEOUT", "2s"}});
  ASSERT_EQ(s.Count().status, 200);

  relay.Hold(true);
  std::vector<std::pair<Reply, Clock::duration>> calls(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto start = Clock::now();
      calls[i].first = s.Count();
      calls[i].second = Clock::now() - start;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& [reply, took] : calls) {
    EXPECT_EQ(reply.status, 429) << reply.body;  // the store's answer to a failed count
    EXPECT_NE(reply.body.find("Error while executing query to get count of agents err: "),
              std::string::npos)
        << reply.body;
    // Two seconds per statement; a call that needs a new connection waits for the greeting
    // as long again. Without a time-out it would wait for ever.
    EXPECT_LT(took, 8s);
  }

  // Calls in flight when the signal comes end with their statements' time-out.
  std::vector<std::unique_ptr<testsupport::Conn>> more;
  for (int i = 0; i < 8; ++i) {
    more.push_back(std::make_unique<testsupport::Conn>(s.port, 6s));
    EXPECT_TRUE(more.back()->Send(s.CountRequest()));
  }
  for (auto& c : more) EXPECT_TRUE(c->WaitUntilRead());
  const auto stop = Clock::now();
  s.daemon->Signal(SIGTERM);
  EXPECT_EQ(s.daemon->Wait(20s), 0) << s.daemon->Output();
  EXPECT_LT(Clock::now() - stop, 10s);
}

}  // namespace
