// The bootstrap and the store against the real MariaDB, natively and through its ODBC driver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/odbc.hpp"
#include "tests/vyr/dashboard/db/stack_fixture.hpp"
#include "vyr/dashboard/db/datastore.hpp"

namespace dbtest {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testsupport::LogLine;

// Whole seconds since the Unix epoch, so a run started with epoch(10) is listed back with start
// time 10.
sql::Time epoch(std::int64_t s) {
  return system_clock::time_point(seconds(s));
}

// Keeps the order the store returned, so comparisons also check the ordering.
std::vector<std::string> names(const db::AgentHealthResult& r) {
  std::vector<std::string> out;
  for (const model::AgentHealth& a : r.list) out.push_back(a.Name);
  return out;
}

// SHOW CREATE TABLE yields the table name and its full definition, and only the definition is
// returned for comparison. A failing statement fails the test and returns an empty string.
std::string showCreate(const db::sqlDb& store, const char* table) {
  std::string name, create;
  errors::error err =
      store.Pool()->QueryRow(std::string("SHOW CREATE TABLE ") + table).Scan(&name, &create);
  EXPECT_EQ(err, nullptr) << errors::Text(err);
  return create;
}

// Empty on a session without TLS; otherwise a version string such as TLSv1.2.
constexpr const char* kSslVersion =
    "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
    "VARIABLE_NAME='Ssl_version'";

TEST_F(DbStackTest, InitPlainAndTLS) {
  struct Case {
    const char* name;
    const char* dbsecure;
    const char* tlsConfig;
    const char* wantSsl;  // prefix of the session's TLS version; "" for none
  };
  const Case cases[] = {
      {"plain", "no", "", ""},
      {"TLS with the settings' default bounds", "yes", "", "TLSv1."},
      {"TLS pinned to 1.2 by the settings", "yes", "min_version=TLS12\nmax_version=TLS12\n",
       "TLSv1.2"},
  };
  // All cases share one tree and one etc directory, so each case overwrites tls.config and the
  // secure parameters from the case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTLSConfig(c.tlsConfig);
    SetSecure(c.dbsecure, stack_.ca, stack_.cert, stack_.key);
    db::sqlDb store;
    ctserr::Error err = store.Init();
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    EXPECT_EQ(store.Type(), db::DatastoreMySQL);
    EXPECT_EQ(Cell("SELECT DATABASE()", &store), "QELDashboard");
    const std::string ssl = Cell(kSslVersion, &store);
    // An empty wantSsl means the session must report no TLS version at all.
    if (*c.wantSsl == '\0') {
      EXPECT_EQ(ssl, "");
    } else {
      EXPECT_THAT(ssl, testing::StartsWith(c.wantSsl));
    }
  }
}

TEST_F(DbStackTest, InitFailures) {
  // Written under the test root, so the CA case points at a file that exists but holds no PEM
  // certificate.
  WriteFile(root_ / "garbage.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::string uri, pass, dbsecure, ca;
    std::string wantPrefix;
    std::string wantInMessage;
  };
  // The unreachable case targets loopback port 1, and the login case changes only the password.
  const Case cases[] = {
      {"server unreachable", "127.0.0.1:1", stack_.pass, "no", stack_.ca,
       "ErrInitDBFailed: Unable to create Database QELDashboard, ", "Can't connect"},
      {"wrong login", Address(), stack_.pass + "-wrong", "no", stack_.ca,
       "ErrInitDBFailed: Unable to create Database QELDashboard, ", "Access denied"},
      {"CA file without a certificate", Address(), stack_.pass, "yes",
       (root_ / "garbage.pem").string(), "ErrInitDBFailed: Failed to Append certs from pem", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDatabase(c.uri, stack_.user, c.pass);
    SetSecure(c.dbsecure, c.ca, stack_.cert, stack_.key);
    db::sqlDb store;
    const std::string got = CodeAndMessage(store.Init());
    EXPECT_THAT(got, testing::StartsWith(c.wantPrefix));
    // An empty wantInMessage matches any message, so the CA case checks only the prefix.
    EXPECT_THAT(got, testing::HasSubstr(c.wantInMessage));
  }
}

// A second start leaves the tables as they are, renews the view and restores the index.
TEST_F(DbStackTest, ExistingSchemaKeptViewRenewedIndexPresent) {
  const std::string id = Register("keep");
  // The table definitions are captured before the index and view are damaged, so the comparison
  // after the second Init shows the tables untouched.
  const std::string agents = showCreate(store_, "dashboard_agents");
  const std::string runs = showCreate(store_, "dashboard_runhistory");
  Exec("DROP INDEX ix_runhistory_agent_id ON dashboard_runhistory");
  // The view now holds a plain select, so finding max( in its definition afterwards shows that
  // Init rewrote it.
  Exec("CREATE OR REPLACE VIEW dashboard_runinfo_latest AS SELECT * FROM dashboard_runhistory");

  db::sqlDb again;
  ASSERT_EQ(again.Init(), nullptr);
  EXPECT_EQ(showCreate(again, "dashboard_agents"), agents);
  EXPECT_EQ(showCreate(again, "dashboard_runhistory"), runs);
  EXPECT_EQ(again.GetHostFromName("keep").id, id);
  EXPECT_THAT(Cell("SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE "
                   "TABLE_SCHEMA='QELDashboard' AND TABLE_NAME='dashboard_runinfo_latest'"),
              testing::HasSubstr("max("));
  // The index columns in sequence order, joined with commas.
  EXPECT_EQ(Cell("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM "
                 "information_schema.STATISTICS WHERE TABLE_SCHEMA='QELDashboard' AND "
                 "TABLE_NAME='dashboard_runhistory' AND INDEX_NAME='ix_runhistory_agent_id'"),
            "agentid,id");
}

TEST_F(DbStackTest, RegisterInsertSameHostMovedHost) {
  // CONCAT_WS skips NULLs, so the trailing '|' in the expected row shows that servicehealth is
  // stored as an empty string, not NULL.
  auto row = [&] {
    return Cell(
        "SELECT CONCAT_WS('|', id, iscluster, host, fdn, capabilities, health, "
        "servicehealth) FROM dashboard_agents WHERE name='a1'");
  };
  ASSERT_EQ(store_.RegisterAgent("a1", false, "h1", "fdn1", std::vector<std::string>{"x", "y"}),
            nullptr);
  const std::string id = store_.GetHostFromName("a1").id;
  EXPECT_EQ(id.size(), 36u);
  // iscluster false reads back as 0, the capabilities are joined with commas, and health starts as
  // unknown.
  EXPECT_EQ(row(), id + "|0|h1|fdn1|x,y|unknown|");
  EXPECT_EQ(
      log_.Lines().back(),
      (LogLine{"info",
               "Registerd Agent {Name:a1 Iscluster:false Host:h1 Fdn:fdn1 Capabilities:[x y]}"}));

  // Same host: nothing changes, whatever else differs.
  ASSERT_EQ(store_.RegisterAgent("a1", true, "h1", "fdn2", std::vector<std::string>{"z"}), nullptr);
  EXPECT_EQ(row(), id + "|0|h1|fdn1|x,y|unknown|");
  // The logged name is the fdn passed to this call, not the agent's name.
  EXPECT_EQ(log_.Lines().back(), (LogLine{"info", "Agent fdn2 already registered "}));

  // Another host: only the host moves (the comparison is case-sensitive).
  ASSERT_EQ(store_.RegisterAgent("a1", false, "H1", "fdn3", {}), nullptr);
  EXPECT_EQ(row(), id + "|0|H1|fdn1|x,y|unknown|");
  EXPECT_EQ(log_.Lines().back(),
            (LogLine{"info",
                     "Updated Agent {Name:a1 Iscluster:false Host:H1 Fdn:fdn3 Capabilities:[]} as "
                     "host name had been changed"}));

  // A second insert of the name, as the loser of a race would do it.
  ctserr::Error err = store_.InsertDashboardAgent("a1", false, "h9", "fdn9", {});
  const std::string dup = "Error 1062 (23000): Duplicate entry 'a1' for key 'uc_agent'";
  EXPECT_EQ(CodeAndMessage(err),
            "ErrDBUpdateFailed: Error while registering agent with err: " + dup);
  // The server's error number survives as the first cause, so a duplicate can be told apart from
  // other failures.
  EXPECT_EQ(sql::ServerErrorNumber(Cause(err)), 1062);
  EXPECT_EQ(log_.Lines().back(),
            (LogLine{"error",
                     "Error while inserting a new agent into dashboard_agents table {Name:a1 "
                     "Iscluster:false Host:h9 Fdn:fdn9 Capabilities:[]} with err: " +
                         dup}));
}

// Two registrations of one new name at once: the unique name lets exactly one row in; a
// loser, if the look-ups overlapped, fails on the duplicate key.
TEST_F(DbStackTest, UniqueNameRace) {
  // Several rounds are run because the two look-ups overlap only sometimes. In a round where one
  // registration sees the other's row, both succeed.
  constexpr int kRounds = 20;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "race-" + std::to_string(round);
    // Both threads wait at the barrier, so their registrations start together and are more likely
    // to miss each other's row.
    std::barrier start(2);
    // Each thread writes only its own slot, and the slots are read only after both joins.
    ctserr::Error results[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = store_.RegisterAgent(name, false, "h", "f", {});
      });
    }
    for (auto& t : racers) t.join();
    for (const ctserr::Error& err : results) {
      if (!err) continue;
      ++lost;
      EXPECT_THAT(CodeAndMessage(err),
                  testing::StartsWith("ErrDBUpdateFailed: Error while registering agent with err: "
                                      "Error 1062"));
    }
    // Whatever the interleaving, at least one registration must succeed.
    EXPECT_FALSE(results[0] && results[1]) << "both registrations of " << name << " failed";
    EXPECT_EQ(Cell("SELECT COUNT(*) FROM dashboard_agents WHERE name='" + name + "'"), "1");
  }
  // Printed rather than asserted, because how many rounds actually overlap depends on timing; 0 is
  // a valid outcome.
  std::cout << lost << " of " << kRounds << " races ended on the unique name\n";
}

TEST_F(DbStackTest, ListAgentSplitsCapabilities) {
  db::ListAgentResult none = store_.ListAgent();
  EXPECT_EQ(none.err, nullptr);
  // With no agents the list is nil, not an empty vector.
  EXPECT_TRUE(none.list.IsNil());

  const std::string c1 = Register("c1", "h1", {"a", "b"});
  const std::string c2 = Register("c2", "h2", {});
  // The single capability "x,y" comes back as two, because capabilities are stored joined with
  // commas and split on read.
  const std::string c3 = Register("c3", "h3", {"x,y"});
  // The cluster agent is left out of the listing, so three entries are expected.
  Register("cluster", "h4", {"a"}, true);
  db::ListAgentResult listed = store_.ListAgent();
  ASSERT_EQ(listed.err, nullptr);
  std::vector<model::ListAgent> got = listed.list.Vec();
  // Sorted by name, since the listing's order is not what this test checks.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  using S = record::Slice<std::string>;
  // An agent with no capabilities lists one empty string, which is what splitting an empty stored
  // value yields.
  EXPECT_EQ(got, (std::vector<model::ListAgent>{{c1, "c1", "h1", "fdn-c1", S{"a", "b"}},
                                                {c2, "c2", "h2", "fdn-c2", S{""}},
                                                {c3, "c3", "h3", "fdn-c3", S{"x", "y"}}}));
}

TEST_F(DbStackTest, Paging) {
  std::vector<std::string> all;
  for (int i = 0; i < 25; ++i) {
    char name[24];  // room for any int, as the compiler checks at -O1
    std::snprintf(name, sizeof name, "agent-%02d", i);
    Register(name);
    // Inserting at the front builds all in the order the store pages in.
    all.insert(all.begin(), name);  // names descending
  }
  Register("agent-99-cluster", "h", {}, true);
  // page(a, b) is the slice all[a, b).
  auto page = [&](std::size_t from, std::size_t to) {
    return std::vector<std::string>(all.begin() + from, all.begin() + to);
  };
  // The page number counts from 1. With 10 per page, page 2 skips 10 names and page 3 holds only
  // the last 5 of 25. The cluster agent does not appear on any page.
  EXPECT_EQ(names(store_.GetAllAgentsHealth("", 10, 1)), page(0, 10));
  EXPECT_EQ(names(store_.GetAllAgentsHealth("", 10, 2)), page(10, 20));
  EXPECT_EQ(names(store_.GetAllAgentsHealth("", 10, 3)), page(20, 25));

  // Page 0 gives a negative row offset, which fails with the store's error and leaves the list
  // nil.
  db::AgentHealthResult zeroOffset = store_.GetAllAgentsHealth("", 10, 0);
  EXPECT_EQ(CodeAndMessage(zeroOffset.err),
            "ErrDBUpdateFailed: Error while getting all agent health  with err: negative row "
            "offset");
  EXPECT_TRUE(zeroOffset.list.IsNil());

  // A limit of 0 is not an error; it returns no rows and a nil list.
  db::AgentHealthResult zeroLimit = store_.GetAllAgentsHealth("", 0, 1);
  EXPECT_EQ(zeroLimit.err, nullptr);
  EXPECT_TRUE(zeroLimit.list.IsNil());
}

// The query goes into the LIKE pattern as it stands: "%" and "_" stay wildcards.
TEST_F(DbStackTest, QueryKeepsLikeWildcards) {
  // The empty name is registered too, so it shows up only for patterns that match an empty string.
  for (const char* name : {"", "a_1", "ab1", "x%y", "plain"}) Register(name);
  Register("a_cluster", "h", {}, true);
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Descending in the server's collation, where "_" sorts after the letters.
      {"", {"x%y", "plain", "a_1", "ab1", ""}},
      {"_", {"x%y", "plain", "a_1", "ab1"}},
      {"a_", {"plain", "a_1", "ab1"}},
      {"%", {"x%y", "plain", "a_1", "ab1", ""}},
      {"x%y", {"x%y"}},
      {"nomatch", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The query matches anywhere in the name. 'a_' matches plain through its 'ai', '_' matches
    // every name of at least one character and so drops only the empty one, and 'nomatch' leaves
    // names empty.
    db::AgentHealthResult r = store_.GetAllAgentsHealth(c.query, 10, 1);
    EXPECT_EQ(r.err, nullptr);
    EXPECT_EQ(names(r), c.want);
  }
}

TEST_F(DbStackTest, RunBookkeeping) {
  const std::string id = Register("runner");
  // Returns the single matching row, or a default AgentHealth, so a failed search shows up as a
  // mismatch instead of an out-of-range access.
  auto listed = [&] {
    db::AgentHealthResult r = store_.GetAllAgentsHealth("runner", 10, 1);
    EXPECT_EQ(r.err, nullptr);
    return r.list.size() == 1 ? r.list[0] : model::AgentHealth{};
  };
  // Before any run, the run's time is 0 and its status is empty.
  EXPECT_EQ(listed(), (model::AgentHealth{id, "runner", "unknown", 0, ""}));
  db::RunningResult running = store_.IsHealthJobRunning(id);
  EXPECT_EQ(running.err, nullptr);
  EXPECT_FALSE(running.running);
  EXPECT_EQ(running.runID, 0u);

  // Started at 1970-01-01 00:00:10 UTC.
  db::RunIDResult added = store_.AddRunHistory(id, epoch(10));
  ASSERT_EQ(added.err, nullptr);
  EXPECT_GT(added.runID, 0u);
  running = store_.IsHealthJobRunning(id);
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.runID, added.runID);
  EXPECT_EQ(store_.GetRunStatus(added.runID).status, "running");
  // The listing now carries the run's start time of 10 and its status.
  EXPECT_EQ(listed(), (model::AgentHealth{id, "runner", "unknown", 10, "running"}));

  ASSERT_EQ(store_.UpdateRunStatus(added.runID, "completed"), nullptr);
  EXPECT_EQ(store_.GetRunStatus(added.runID).status, "completed");
  // Completing the run ends the running state, while the listing keeps the latest run's time and
  // status.
  EXPECT_FALSE(store_.IsHealthJobRunning(id).running);
  EXPECT_EQ(listed(), (model::AgentHealth{id, "runner", "unknown", 10, "completed"}));
  // Completion set an end time later than the start at 10 seconds; the table holds only this run.
  EXPECT_GT(std::stoll(Cell("SELECT UNIX_TIMESTAMP(endtime) FROM dashboard_runhistory")), 10);

  // Unknown run ids: an update changes nothing, a read fails.
  EXPECT_EQ(store_.UpdateRunStatus(added.runID + 1000, "failed"), nullptr);
  db::StatusResult unknown = store_.GetRunStatus(added.runID + 1000);
  EXPECT_EQ(CodeAndMessage(unknown.err),
            "ErrDBUpdateFailed: Error while getting the status for run id " +
                std::to_string(added.runID + 1000) + ": sql: no rows in result set");
  EXPECT_EQ(unknown.status, "");
}

// The latest run is the one with the highest id, whatever the start times say; an older run
// left "running" does not make the agent busy.
TEST_F(DbStackTest, ViewPicksHighestID) {
  const std::string id = Register("ordered");
  // Seconds since the epoch. The later start is inserted first, so id order and time order
  // disagree.
  const std::int64_t y2024 = 1704067200, y2020 = 1577836800, y2019 = 1546300800;
  db::RunIDResult later = store_.AddRunHistory(id, epoch(y2024));
  db::RunIDResult earlier = store_.AddRunHistory(id, epoch(y2020));
  ASSERT_EQ(later.err, nullptr);
  ASSERT_EQ(earlier.err, nullptr);
  // Only the second insert, which has the higher id, is completed; the first one stays running.
  ASSERT_EQ(store_.UpdateRunStatus(earlier.runID, "completed"), nullptr);

  // Not running, even though the first run is still running, because only the highest id counts.
  EXPECT_FALSE(store_.IsHealthJobRunning(id).running);
  // The listing reports the y2020 run, which has the highest id, not the y2024 run with the later
  // start.
  EXPECT_EQ(store_.GetAllAgentsHealth("ordered", 1, 1).list.Vec(),
            (std::vector<model::AgentHealth>{{id, "ordered", "unknown", y2020, "completed"}}));

  // A third run with the oldest start but the newest id makes the agent busy again, with this
  // run's id.
  db::RunIDResult oldest = store_.AddRunHistory(id, epoch(y2019));
  db::RunningResult running = store_.IsHealthJobRunning(id);
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.runID, oldest.runID);
}

TEST_F(DbStackTest, ServiceHealthAndHost) {
  const std::string id = Register("svc", "svc-host:8000");
  // Before any health update the stored value cannot be unmarshalled, so the read fails with
  // ErrUnmarshallingFailed instead of returning an empty health.
  db::ServiceHealthResult never = store_.GetServiceHealth(id);
  EXPECT_THAT(CodeAndMessage(never.err),
              testing::StartsWith("ErrUnmarshallingFailed: Error while Unmarshalling health of "
                                  "agents for agentid " +
                                  id + " and err: "));

  model::ServiceHealth child{"disk", "fs", "ok", {}, {}, {}};
  // A service with a child service and a note, so the round trip covers nested slices; one member
  // of the pair is nullopt.
  model::ServiceHealth svc{"api",
                           "http",
                           "up",
                           {5, std::nullopt},
                           record::Slice<model::ServiceHealth>{child},
                           record::Slice<std::string>{"note"}};
  const record::Slice<model::ServiceHealth> services{svc};
  ASSERT_EQ(store_.UpdateAgentHealth(id, "green", services, 1234), nullptr);
  db::ServiceHealthResult stored = store_.GetServiceHealth(id);
  ASSERT_EQ(stored.err, nullptr);
  // The overall health, the nested services and 1234 all come back as written.
  EXPECT_EQ(stored.health, (model::RunHealthResp{id, "green", services, 1234}));
  EXPECT_EQ(store_.GetAllAgentsHealth("svc", 10, 1).list[0].Health, "green");

  // Unknown ids: an update changes nothing, reads fail with the "no rows" read error.
  EXPECT_EQ(store_.UpdateAgentHealth("nope", "red", {}, 1), nullptr);
  db::ServiceHealthResult unknown = store_.GetServiceHealth("nope");
  EXPECT_EQ(CodeAndMessage(unknown.err),
            "ErrDBAccessFailed: Error while getting service health for agentid nope and err: sql: "
            "no rows in result set");
  // The cause is the driver's no-rows error itself, so callers can compare it with
  // sql::ErrNoRows().
  EXPECT_EQ(Cause(unknown.err), sql::ErrNoRows());

  EXPECT_EQ(store_.GetAgentFromID(id).host, "svc-host:8000");
  db::HostResult host = store_.GetAgentFromID("nope");
  EXPECT_EQ(CodeAndMessage(host.err),
            "ErrDBAccessFailed: Error while getting hostname from agent id nope with err: sql: no "
            "rows in result set");
  EXPECT_EQ(Cause(host.err), sql::ErrNoRows());
  EXPECT_EQ(host.host, "");
}

TEST_F(DbStackTest, AgentCountGroupsByHealth) {
  db::AgentCountResult none = store_.GetAgentCount();
  EXPECT_EQ(none.err, nullptr);
  EXPECT_EQ(none.total, 0u);
  // With no agents the total is 0 and the list is nil.
  EXPECT_TRUE(none.list.IsNil());

  const char* healths[] = {"green", "green", "green", "red", "red"};
  for (int i = 0; i < 5; ++i) {
    const std::string id = Register("n" + std::to_string(i));
    ASSERT_EQ(store_.UpdateAgentHealth(id, healths[i], {}, 0), nullptr);
  }
  // Cluster agents are not counted: the total stays 5 with two clusters added.
  Register("cl1", "h", {}, true);
  Register("cl2", "h", {}, true);
  db::AgentCountResult count = store_.GetAgentCount();
  ASSERT_EQ(count.err, nullptr);
  EXPECT_EQ(count.total, 5u);
  std::vector<model::CountByStatus> groups = count.list.Vec();
  // Sorted by status, since the grouping's order is not fixed.
  std::sort(groups.begin(), groups.end(), [](auto& a, auto& b) { return a.Status < b.Status; });
  EXPECT_EQ(groups, (std::vector<model::CountByStatus>{{"green", 3}, {"red", 2}}));
}

// The ODBC driver end to end, on MariaDB's ODBC driver with the MySQL statements.
TEST_F(DbStackTest, StoreThroughODBC) {
  // A fixed library path, so this test runs only where MariaDB's ODBC driver is installed at that
  // location.
  auto conn = sql::odbc::BuildConnString({{"Driver", "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so"},
                                          {"Server", stack_.host},
                                          {"Port", std::to_string(stack_.port)},
                                          {"Database", "QELDashboard"},
                                          {"Uid", stack_.user},
                                          {"Pwd", stack_.pass}});
  ASSERT_EQ(conn.err, nullptr);
  sql::odbc::Config config;
  config.connString = conn.text;
  // DatastoreMySQL keeps the MySQL statement set; only the connection underneath changes.
  const db::sqlDb odbc(db::DatastoreMySQL, sql::OpenDB(sql::odbc::NewConnector(config)));

  ASSERT_EQ(odbc.RegisterAgent("o1", false, "h1", "f1", std::vector<std::string>{"a", "b"}),
            nullptr);
  ASSERT_EQ(odbc.RegisterAgent("o2", false, "h2", "f2", {}), nullptr);
  // A second registration on another host moves o2 to h3, which is checked below.
  ASSERT_EQ(odbc.RegisterAgent("o2", false, "h3", "f2", {}), nullptr);
  ASSERT_EQ(odbc.RegisterAgent("ocluster", true, "h", "f", {}), nullptr);
  const std::string o1 = odbc.GetHostFromName("o1").id;
  const std::string o2 = odbc.GetHostFromName("o2").id;
  EXPECT_EQ(odbc.GetAgentFromID(o2).host, "h3");
  EXPECT_THAT(CodeAndMessage(odbc.InsertDashboardAgent("o1", false, "h", "f", {})),
              testing::StartsWith("ErrDBUpdateFailed: Error while registering agent with err: "));

  db::ListAgentResult listed = odbc.ListAgent();
  ASSERT_EQ(listed.err, nullptr);
  // Two agents; the cluster agent is not listed.
  EXPECT_EQ(listed.list.size(), 2u);

  // Runs: ODBC cannot report a MySQL insert id, so the run rows come from the native store.
  db::RunIDResult viaODBC = odbc.AddRunHistory(o1, epoch(10));
  EXPECT_EQ(CodeAndMessage(viaODBC.err),
            "ErrDBUpdateFailed: Error while inserting in runhistory for agentID " + o1 +
                " and err: LastInsertId is not supported by this driver");
  // Clears any row the failed ODBC insert may have written, so the native run is the only one and
  // IsHealthJobRunning sees exactly it.
  Exec("DELETE FROM dashboard_runhistory");
  db::RunIDResult run = store_.AddRunHistory(o1, epoch(10));
  ASSERT_EQ(run.err, nullptr);
  db::RunningResult running = odbc.IsHealthJobRunning(o1);
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.runID, run.runID);
  ASSERT_EQ(odbc.UpdateRunStatus(run.runID, "completed"), nullptr);
  EXPECT_EQ(odbc.GetRunStatus(run.runID).status, "completed");

  ASSERT_EQ(odbc.UpdateAgentHealth(o1, "green", {}, 77), nullptr);
  EXPECT_EQ(odbc.GetServiceHealth(o1).health, (model::RunHealthResp{o1, "green", {}, 77}));
  db::AgentCountResult count = odbc.GetAgentCount();
  // The total is 2, o1 and o2, with the cluster agent not counted.
  EXPECT_EQ(count.total, 2u);

  // Query "o" matches o1 and o2, with ocluster left out as a cluster. At one per page in
  // descending name order, page 2 is o1.
  db::AgentHealthResult page = odbc.GetAllAgentsHealth("o", 1, 2);
  ASSERT_EQ(page.err, nullptr);
  EXPECT_EQ(page.list.Vec(),
            (std::vector<model::AgentHealth>{{o1, "o1", "green", 10, "completed"}}));
  // A limit of 0 again yields no rows.
  EXPECT_EQ(names(odbc.GetAllAgentsHealth("o", 0, 1)), std::vector<std::string>{});
}

}  // namespace
}  // namespace dbtest
