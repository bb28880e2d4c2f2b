// The store and the bootstrap over a recording fake driver: the statements each server is
// sent, and every way out of Init. The behaviour against a real server is in the
// integration tests.

#include "vyr/dashboard/db/datastore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/vyr/dashboard/db/fake_sql.hpp"
#include "tests/vyr/dashboard/db/fixture.hpp"

namespace dbtest {
namespace {

using testsupport::LogLine;
using V = std::vector<sql::Value>;

// One shared error value, so each test can check that the cause it gets back is this very value.
const errors::error kBoom = errors::New("boom");

// The MS SQL texts as the server must receive them.
constexpr const char* kCreateDBMSSQL =
    "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'QELDashboard') BEGIN CREATE "
    "DATABASE [QELDashboard] END";
// Each create is guarded by IF NOT EXISTS, so repeating the bootstrap leaves existing tables and
// data alone.
constexpr const char* kAgentsMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='dashboard_agents' AND xtype='U') BEGIN "
    "CREATE TABLE dashboard_agents (id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, "
    "iscluster TINYINT, host NVARCHAR(512) NOT NULL, fdn NVARCHAR(512) NOT NULL, capabilities "
    "VARCHAR(512) DEFAULT '' NOT NULL, health NVARCHAR(128) NOT NULL DEFAULT 'unknown', "
    "servicehealth TEXT  DEFAULT '', createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime "
    "DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name)) END";
constexpr const char* kRunHistoryMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='dashboard_runhistory' AND xtype='U') "
    "BEGIN CREATE TABLE dashboard_runhistory (id INT NOT NULL IDENTITY(1,1), agentid VARCHAR(128) "
    "NOT NULL, status VARCHAR(128) NOT NULL, starttime DATETIME NOT NULL DEFAULT GETDATE(), "
    "endtime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id)) END";
constexpr const char* kIndexMSSQL =
    "IF NOT EXISTS (SELECT * FROM sys.indexes WHERE name='ix_runhistory_agent_id' AND object_id = "
    "OBJECT_ID('dashboard_runhistory')) BEGIN CREATE INDEX ix_runhistory_agent_id ON "
    "dashboard_runhistory (agentid, id) END";
// The MS SQL view is dropped if present and then created unguarded; the MySQL dialect uses a
// single CREATE OR REPLACE instead (see ViewTest).
constexpr const char* kDropViewMSSQL =
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'dashboard_runinfo_latest') BEGIN DROP VIEW "
    "dashboard_runinfo_latest END";
constexpr const char* kCreateViewMSSQL =
    "CREATE VIEW dashboard_runinfo_latest AS SELECT TOP 1 WITH TIES id, agentid, status, "
    "starttime, endtime from dashboard_runhistory order by ROW_NUMBER() OVER(PARTITION BY agentid "
    "ORDER BY [id] DESC)";
// The placeholders are the LIKE pattern, then the rows to skip, then the page size; MySQL's LIMIT
// ?,? takes the same three in the same order.
constexpr const char* kListingMSSQL =
    "SELECT dashboard_agents.id, "
    "dashboard_agents.name,dashboard_agents.health,dashboard_runinfo_latest.status,dashboard_"
    "runinfo_latest.starttime FROM dashboard_agents LEFT OUTER JOIN dashboard_runinfo_latest on "
    "dashboard_agents.id = dashboard_runinfo_latest.agentid where iscluster = 0  and name LIKE ? "
    "ORDER BY name DESC OFFSET ? ROWS FETCH FIRST ? ROWS ONLY;";
constexpr const char* kListingMySQL =
    "SELECT "
    "dashboard_agents.id,dashboard_agents.name,dashboard_agents.health,dashboard_runinfo_latest."
    "status,dashboard_runinfo_latest.starttime FROM dashboard_agents LEFT OUTER JOIN "
    "dashboard_runinfo_latest on dashboard_agents.id = dashboard_runinfo_latest.agentid where "
    "iscluster = 0 AND name LIKE ? order by name DESC LIMIT ?,?";

// Eight threads race on the first call and must all get the same store; before Init it is typed
// MySQL and has no pool.
TEST(InstanceTest, CreatedOnceUnderConcurrentFirstCalls) {
  std::vector<db::sqlDb*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = db::Instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<db::sqlDb*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(db::Instance(), seen[0]);
  EXPECT_EQ(seen[0]->Type(), db::DatastoreMySQL);
  EXPECT_EQ(seen[0]->Pool(), nullptr);
}

// Every store statement of the MS SQL dialect, with its values.
TEST(StoreStatementsTest, MSSQL) {
  testsupport::LogCapture log;
  // A fixed start time, ten seconds after the epoch, so the sent value compares exactly.
  const sql::Time start = std::chrono::system_clock::time_point(std::chrono::seconds(10));
  // Capabilities are sent joined by commas, here as "a,b".
  const std::vector<std::string> caps{"a", "b"};
  struct Case {
    const char* name;
    std::function<void(const db::sqlDb&)> run;
    Sent want;
  };
  // Traced values: iscluster true is sent as 1. The update sends only the host and the name. The
  // listing wraps the query in % without escaping "_", and page 3 of 10 skips (3-1)*10 = 20 rows.
  // An empty service-health list is written as null inside the JSON.
  const Case cases[] = {
      {"GetHostFromName",
       [](auto& s) { (void)s.GetHostFromName("n"); },
       {"SELECT id,host FROM dashboard_agents where name= ?", V{"n"}}},
      {"InsertDashboardAgent",
       [&](auto& s) { (void)s.InsertDashboardAgent("n", true, "h", "f", caps); },
       {"INSERT INTO dashboard_agents (id, name, iscluster, host, fdn,capabilities) VALUES (?, ?, "
        "?, ?, ?, ?)",
        V{"<id>", "n", 1, "h", "f", "a,b"}}},
      {"UpdateDashboardAgent",
       [&](auto& s) { (void)s.UpdateDashboardAgent("n", false, "h2", "f", caps); },
       {"UPDATE dashboard_agents SET host = ? WHERE name = ? ", V{"h2", "n"}}},
      {"GetAllAgentsHealth",
       [](auto& s) { (void)s.GetAllAgentsHealth("a_b", 10, 3); },
       {kListingMSSQL, V{"%a_b%", 20, 10}}},
      {"GetAgentFromID",
       [](auto& s) { (void)s.GetAgentFromID("i"); },
       {"SELECT host FROM dashboard_agents WHERE id= ?", V{"i"}}},
      {"IsHealthJobRunning",
       [](auto& s) { (void)s.IsHealthJobRunning("i"); },
       {"SELECT id FROM dashboard_runinfo_latest WHERE agentid = ? AND STATUS = ? ",
        V{"i", "running"}}},
      {"GetRunStatus",
       [](auto& s) { (void)s.GetRunStatus(7); },
       {"SELECT status FROM dashboard_runhistory WHERE id = ?", V{7}}},
      {"AddRunHistory",
       [&](auto& s) { (void)s.AddRunHistory("i", start); },
       {"INSERT INTO dashboard_runhistory(agentid,status,starttime) VALUES (?,?,?); select "
        "SCOPE_IDENTITY()",
        V{"i", "running", start}}},
      {"UpdateRunStatus",
       [](auto& s) { (void)s.UpdateRunStatus(7, "completed"); },
       {"UPDATE dashboard_runhistory set status=?,endtime=? where id=?",
        V{"completed", "<now>", 7}}},
      {"UpdateAgentHealth",
       [](auto& s) { (void)s.UpdateAgentHealth("i", "green", {}, 5); },
       {"UPDATE dashboard_agents set health = ?, servicehealth=? where id = ? ",
        V{"green", R"({"agentid":"i","health":"green","serviceHealth":null,"lastrun":5})", "i"}}},
      {"GetServiceHealth",
       [](auto& s) { (void)s.GetServiceHealth("i"); },
       {"SELECT servicehealth FROM dashboard_agents WHERE id = ?", V{"i"}}},
      {"GetAgentCount",
       [](auto& s) { (void)s.GetAgentCount(); },
       {"SELECT health, count(id) from dashboard_agents where iscluster = 0 group by health", V{}}},
      {"ListAgent",
       [](auto& s) { (void)s.ListAgent(); },
       {"SELECT id,name,host,fdn,capabilities from dashboard_agents where iscluster=0", V{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSQL>();
    // The store is built straight over the fake with the MS SQL type, without Init.
    const db::sqlDb store(db::DatastoreMSSQL, fake->Open());
    // Taken before the call so the end time the store makes can be bounded from below.
    const auto before = std::chrono::system_clock::now();
    c.run(store);
    std::vector<Sent> sent = fake->SentStatements();
    // Each store call must send exactly one statement.
    ASSERT_EQ(sent.size(), 1u);
    // The values that are new each time: the agent id and the end time.
    for (sql::Value& v : sent[0].args) {
      // A 36-character text with '4' at index 14 has the version-4 UUID layout and is taken as the
      // generated agent id.
      if (v.kind() == sql::Value::Kind::Text && v.Text().size() == 36 && v.Text()[14] == '4') {
        v = "<id>";
      } else if (v.kind() == sql::Value::Kind::Time && c.want.args.size() == 3 &&
                 c.want.args[1] == sql::Value("<now>")) {
        EXPECT_GE(v.TimeValue(), before);
        v = "<now>";
      }
    }
    EXPECT_EQ(sent[0], c.want);
  }
}

// MS SQL appends "; select SCOPE_IDENTITY()" and reads the id from the returned row. MySQL sends
// the text unchanged and takes the driver's last insert id. Each failure returns id 0 with the
// error and logs one line.
TEST(StoreStatementsTest, InsertWrapperQueryPerServer) {
  const V values{"i", "running"};
  struct Case {
    const char* name;
    db::DatastoreType type;
    FakeReply reply;
    std::int64_t wantID;
    std::string wantErr;
    std::vector<LogLine> wantLog;
    const char* wantStatement;
  };
  // 4294967297 is 2^32+1; reading it back whole shows the MS SQL id keeps all 64 bits here.
  const Case cases[] = {
      {"MS SQL reads the identity of the batch",
       db::DatastoreMSSQL,
       {.rows = {V{"4294967297"}}},
       4294967297,
       "",
       {},
       "INSERT INTO t VALUES (?,?); select SCOPE_IDENTITY()"},
      {"MS SQL failure",
       db::DatastoreMSSQL,
       {.err = kBoom},
       0,
       "boom",
       {{"error", "Error while inserting data in mssql and getting the last insert id"}},
       "INSERT INTO t VALUES (?,?); select SCOPE_IDENTITY()"},
      {"MySQL reads the last insert id",
       db::DatastoreMySQL,
       {.lastInsertId = 12},
       12,
       "",
       {},
       "INSERT INTO t VALUES (?,?)"},
      {"MySQL failure",
       db::DatastoreMySQL,
       {.err = kBoom},
       0,
       "boom",
       {{"error", "Error while inserting data"}},
       "INSERT INTO t VALUES (?,?)"},
      {"MySQL without an insert id",
       db::DatastoreMySQL,
       {.hasLastInsertId = false},
       0,
       "LastInsertId is not supported by this driver",
       {{"error", "Error while getting last insert id"}},
       "INSERT INTO t VALUES (?,?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    auto fake = std::make_shared<FakeSQL>();
    fake->On("INSERT", c.reply);
    const db::sqlDb store(c.type, fake->Open());
    db::InsertIDResult r = store.InsertWrapperQuery("INSERT INTO t VALUES (?,?)", values);
    EXPECT_EQ(r.id, c.wantID);
    // A null error prints as "<nil>", so an empty expected text means success.
    EXPECT_EQ(c.wantErr.empty() ? "<nil>" : c.wantErr, ErrText(r.err));
    EXPECT_EQ(log.Lines(), c.wantLog);
    // The statement and its values are checked on failure as well, so a failure cannot come from
    // sending nothing.
    EXPECT_EQ(fake->SentStatements(), (std::vector<Sent>{{c.wantStatement, values}}));
  }
}

// AddRunHistory returns a run id narrower than the inserted id: 2^32+1 comes back as 1, the low 32
// bits. A failure is wrapped with ErrDBUpdateFailed and the agent id, keeps the driver's error as
// its cause, and logs the same text.
TEST(StoreStatementsTest, AddRunHistoryCutsTheIdAndWrapsFailures) {
  testsupport::LogCapture log;
  auto fake = std::make_shared<FakeSQL>();
  fake->On("INSERT", {.rows = {V{"4294967297"}}});
  const db::sqlDb store(db::DatastoreMSSQL, fake->Open());
  db::RunIDResult added = store.AddRunHistory("i", std::chrono::system_clock::now());
  EXPECT_EQ(added.err, nullptr);
  EXPECT_EQ(added.runID, 1u);

  auto failing = std::make_shared<FakeSQL>();
  failing->On("INSERT", {.err = kBoom});
  added = db::sqlDb(db::DatastoreMySQL, failing->Open())
              .AddRunHistory("i", std::chrono::system_clock::now());
  EXPECT_EQ(CodeAndMessage(added.err),
            "ErrDBUpdateFailed: Error while inserting in runhistory for agentID i and err: boom");
  EXPECT_EQ(Cause(added.err), kBoom);
  EXPECT_EQ(log.Lines().back(),
            (LogLine{"error", "Error while inserting in runhistory for agentID i and err: boom"}));
}

// MariaDB takes a negative skip or limit over prepared statements as a huge unsigned value
// and returns an empty page; such a page request is refused before anything is sent.
TEST(StoreStatementsTest, PageRequestsWithNegativeValuesAreRefused) {
  // The offset is a page number counted from 1, and the rows skipped are (offset-1)*limit. So
  // (10,1) skips 0 and (10,2) skips 10. (0,0) skips (0-1)*0 = 0 and is sent, while (10,0) gives
  // -10 and is refused. kMin, (3-1)*kMax and (kMax-1)*2 all overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t limit, offset;
    const char* cause;  // empty: sent with skip
    std::int64_t skip;
  };
  const Case cases[] = {
      {10, 1, "", 0},
      {10, 2, "", 10},
      {0, 0, "", 0},
      {10, 0, "negative row offset", 0},
      {10, -3, "negative row offset", 0},
      {-1, 1, "negative row count", 0},
      {10, kMin, "row offset out of range", 0},
      {kMax, 3, "row offset out of range", 0},
      {2, kMax, "row offset out of range", 0},
  };
  // Both server types must refuse the same requests with the same text.
  for (db::DatastoreType type : {db::DatastoreMySQL, db::DatastoreMSSQL}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "type " << type << " limit " << c.limit << " offset " << c.offset);
      testsupport::LogCapture log;
      auto fake = std::make_shared<FakeSQL>();
      db::AgentHealthResult r =
          db::sqlDb(type, fake->Open()).GetAllAgentsHealth("q", c.limit, c.offset);
      // An empty cause means the page is valid and the listing must be sent with the computed
      // skip.
      if (*c.cause == '\0') {
        EXPECT_EQ(r.err, nullptr);
        EXPECT_EQ(fake->SentStatements(),
                  (std::vector<Sent>{{type == db::DatastoreMSSQL ? kListingMSSQL : kListingMySQL,
                                      V{"%q%", c.skip, c.limit}}}));
        continue;
      }
      EXPECT_EQ(CodeAndMessage(r.err),
                std::string("ErrDBUpdateFailed: Error while getting all agent health  with err: ") +
                    c.cause);
      // A refusal returns a nil list, sends no statement and logs exactly one error line with the
      // same cause.
      EXPECT_TRUE(r.list.IsNil());
      EXPECT_TRUE(fake->SentStatements().empty());
      EXPECT_EQ(
          log.Lines(),
          (std::vector<LogLine>{
              {"error", std::string("Error while querying for all agent health ") + c.cause}}));
    }
  }
}

// A row that cannot be read: the listing and the count leave it out and go on, the agent
// list stops there; each returns the error with what it read.
TEST(StoreStatementsTest, UnreadableRows) {
  testsupport::LogCapture log;
  auto fake = std::make_shared<FakeSQL>();
  // The "x" in the count column cannot be read, so red is dropped and the total is 3+2 = 5.
  fake->On("SELECT health", {.rows = {V{"green", 3}, V{"red", "x"}, V{"blue", 2}}});
  // The null capabilities in the second row stop the agent list, so only the first row is
  // returned.
  fake->On("SELECT id,name", {.rows = {V{"1", "a", "h", "f", "c"}, V{"2", "b", "h", "f", nullptr},
                                       V{"3", "c", "h", "f", "c"}}});
  // A null status and start time read as "" and 0, an unreadable time drops its row, and
  // "1970-01-01 00:00:10" reads as 10.
  fake->On("SELECT dashboard_agents",
           {.rows = {V{"1", "a", "ok", nullptr, nullptr}, V{"2", "b", "ok", "running", "garbage"},
                     V{"3", "c", "ok", "completed", "1970-01-01 00:00:10"}}});
  const db::sqlDb store(db::DatastoreMySQL, fake->Open());

  db::AgentCountResult count = store.GetAgentCount();
  EXPECT_EQ(count.total, 5u);
  EXPECT_EQ(count.list.Vec(), (std::vector<model::CountByStatus>{{"green", 3}, {"blue", 2}}));
  EXPECT_THAT(CodeAndMessage(count.err),
              testing::StartsWith("ErrDBUpdateFailed: Error while scaning rows from query to "
                                  "count agents err: sql: Scan error on column index 1"));

  db::ListAgentResult agents = store.ListAgent();
  ASSERT_EQ(agents.list.size(), 1u);
  EXPECT_EQ(agents.list[0].Capabilities.Vec(), std::vector<std::string>{"c"});
  EXPECT_THAT(CodeAndMessage(agents.err),
              testing::StartsWith("ErrDBUpdateFailed: Error while getting list of agents err: sql: "
                                  "Scan error on column index 4"));

  // Page 1 of 10 with an empty query, so the pattern is "%%" and all three rows are returned by
  // the driver.
  db::AgentHealthResult health = store.GetAllAgentsHealth("", 10, 1);
  EXPECT_EQ(health.list.Vec(), (std::vector<model::AgentHealth>{
                                   {"1", "a", "ok", 0, ""}, {"3", "c", "ok", 10, "completed"}}));
  EXPECT_THAT(CodeAndMessage(health.err),
              testing::StartsWith("ErrDBUpdateFailed: Error while getting all agent health  with "
                                  "err: sql: Scan error on column index 4"));
  // One error line per call, three in all.
  EXPECT_EQ(log.Starting("Error while").size(), 3u);
}

// Init over the fake driver, with the tree and environment read for real.
class InitTest : public TreeTest {
 protected:
  // One record per open call: the server type, the connection it was given and the pool handed
  // back.
  struct Opened {
    db::DatastoreType type;
    db::ConnectionString conn;
    std::shared_ptr<sql::DB> pool;
  };

  // The "server=...;port=..." address selects MS SQL. The open hook fails once, at the open whose
  // index equals failOpenAt_, then resets to -1 so later opens succeed; each successful open is
  // recorded.
  void SetUp() override {
    TreeTest::SetUp();
    SetDatabase("server=sql1;port=1433", "u", "p");
    db::SetOpenForTesting([this](db::DatastoreType type, const db::ConnectionString& conn) {
      if (failOpenAt_ == static_cast<int>(opened_.size())) {
        failOpenAt_ = -1;
        return db::OpenResult{nullptr, kBoom};
      }
      opened_.push_back({type, conn, fake_->Open()});
      return db::OpenResult{opened_.back().pool, nullptr};
    });
  }

  // A closed pool answers Ping with ErrDBClosed.
  static bool Closed(const std::shared_ptr<sql::DB>& pool) {
    return pool->Ping() == sql::ErrDBClosed();
  }

  std::shared_ptr<FakeSQL> fake_ = std::make_shared<FakeSQL>();
  std::vector<Opened> opened_;
  int failOpenAt_ = -1;
};

// Init opens twice. The first open is at server level with the quoted credentials and is used to
// create the database, then closed. The second names the database, adds the timeouts and is kept
// with at most 150 open connections. The six statements are sent in this order.
TEST_F(InitTest, MSSQLBootstrap) {
  db::sqlDb store;
  ASSERT_EQ(store.Init(), nullptr);

  EXPECT_EQ(store.Type(), db::DatastoreMSSQL);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0].type, db::DatastoreMSSQL);
  EXPECT_EQ(opened_[0].conn.text, R"(server=sql1;port=1433;user id="u";password="p")");
  EXPECT_EQ(opened_[1].conn.text,
            R"(server=sql1;port=1433;user id="u";password="p";database="QELDashboard";)"
            "connection timeout=0;dial timeout=30");
  EXPECT_TRUE(Closed(opened_[0].pool));
  EXPECT_EQ(store.Pool(), opened_[1].pool);
  EXPECT_EQ(store.Pool()->Ping(), nullptr);
  EXPECT_EQ(store.Pool()->Stats().MaxOpenConnections, 150);

  EXPECT_EQ(fake_->Statements(),
            (std::vector<std::string>{kCreateDBMSSQL, kAgentsMSSQL, kRunHistoryMSSQL, kIndexMSSQL,
                                      kDropViewMSSQL, kCreateViewMSSQL}));
  const std::vector<LogLine> want{
      {"debug", "Initializing Dashboard DB instances."},
      {"debug", "Valid DB info provided."},
      {"info", "Connected to database [QELDashboard]."},
      {"info", "Database [QELDashboard] and associated components are initialized properly."}};
  std::vector<LogLine> lines = log_.Lines();
  // Lines not in the expected list are dropped, so other debug output does not matter, but these
  // four must appear and in this order.
  std::erase_if(lines, [&](const LogLine& l) {
    return std::find(want.begin(), want.end(), l) == want.end();
  });
  EXPECT_EQ(lines, want);
}

// Each case fails one step of the MS SQL bootstrap. The count of statements includes the failing
// one, so a failed view drop gives 5 and the create is never sent. Every pool opened is closed
// again.
TEST_F(InitTest, MSSQLFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    std::size_t statements;  // sent before Init gave up
  };
  const Case cases[] = {
      {"server-level open", [this] { failOpenAt_ = 0; },
       "ErrDBAccessFailed: Failed to open a database connection. boom", 0},
      {"database statement", [this] { fake_->On("IF NOT EXISTS (SELECT 1", {.err = kBoom}); },
       "ErrInitDBFailed: Unable to create Database QELDashboard, boom\n", 1},
      {"database-level open", [this] { failOpenAt_ = 1; },
       "ErrInitDBFailed: Error opening database [QELDashboard]. boom\n", 1},
      {"ping", [this] { fake_->FailPing(kBoom); },
       "ErrInitDBFailed: Error opening database [QELDashboard]. boom\n", 1},
      {"agents table", [this] { fake_->On(kAgentsMSSQL, {.err = kBoom}); },
       "ErrDBAccessFailed: Error while creating dashboard_agents table. boom\n", 2},
      {"run table", [this] { fake_->On(kRunHistoryMSSQL, {.err = kBoom}); },
       "ErrDBAccessFailed: Error while creating dashboard_runhistory table. boom\n", 3},
      {"index", [this] { fake_->On(kIndexMSSQL, {.err = kBoom}); },
       "ErrDBAccessFailed: Error while creating the index ix_runhistory_agent_id on "
       "dashboard_runhistory. boom\n",
       4},
      {"view drop: no create", [this] { fake_->On(kDropViewMSSQL, {.err = kBoom}); },
       "ErrDBAccessFailed: Error while creating dashboard_runhistory latest view. boom\n", 5},
      {"view create", [this] { fake_->On(kCreateViewMSSQL, {.err = kBoom}); },
       "ErrDBAccessFailed: Error while creating dashboard_runhistory latest view. boom\n", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fake and open record per case, since one fixture serves all cases.
    fake_ = std::make_shared<FakeSQL>();
    opened_.clear();
    c.arrange();
    db::sqlDb store;
    ctserr::Error err = store.Init();
    EXPECT_EQ(CodeAndMessage(err), c.want);
    EXPECT_EQ(Cause(err), kBoom);
    EXPECT_EQ(fake_->Statements().size(), c.statements);
    // No pool is left open: neither the server-level one nor the database's.
    for (const Opened& o : opened_) EXPECT_TRUE(Closed(o.pool));
    // The store may hold no pool when the failure comes before the database-level pool is kept.
    if (store.Pool()) {
      EXPECT_TRUE(Closed(store.Pool()));
    }
  }
}

// Each case makes one setting unreadable. The login case wraps a coded error inside another. The
// secure and connection-parameter failures come back without a code, and nothing is ever opened.
TEST_F(InitTest, UnreadableSettings) {
  const std::string noAuth = "zk: not authenticated";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    std::vector<LogLine> wantLog;
  };
  const Case cases[] = {
      {"database login",
       [this] {
         SetParam("dburi", "server=tree");
         HideParam("dbuser");
       },
       "ErrDBAccessFailed: Error while getting datastore config, exiting, err: ErrInitDBFailed: "
       "Failed to get DB details",
       {}},
      {"secure settings",
       [this] { HideParam("dbsecure"); },
       "<not coded: " + noAuth + ">",
       {{"error", "Error while getting database secure config: " + noAuth}}},
      {"connection parameter",
       [this] { HideParam("dbconnparam"); },
       "<not coded: " + noAuth + ">",
       {{"error", "Error while getting database conn param: " + noAuth},
        {"error", "Error while getting database connection string : " + noAuth}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is torn down and set up again by hand so each case starts from a fresh tree and
    // open hook.
    TearDown();
    SetUp();
    c.arrange();
    testsupport::LogCapture log;
    db::sqlDb store;
    EXPECT_EQ(CodeAndMessage(store.Init()), c.want);
    EXPECT_TRUE(opened_.empty());
    std::vector<LogLine> errorsLogged;
    for (const LogLine& l : log.Lines()) {
      if (l.level == "error" && l.msg.starts_with("Error while getting database")) {
        errorsLogged.push_back(l);
      }
    }
    EXPECT_EQ(errorsLogged, c.wantLog);
  }
}

// The TLS preparation for a secure MySQL address, and its absence for MS SQL.
TEST_F(InitTest, SecureMySQL) {
  // The CA file holds junk, then another pair's certificate, then the client's. The key-only file
  // holds no certificate, so appending it fails. The other key does not match the client
  // certificate.
  const CertPair client = MakeCertPair("client");
  const CertPair other = MakeCertPair("other");
  const std::string ca = (root_ / "ca.pem").string(), cert = (root_ / "cert.pem").string(),
                    key = (root_ / "key.pem").string(), otherKey = (root_ / "other.pem").string(),
                    keyOnly = (root_ / "keyonly.pem").string(),
                    missing = (root_ / "missing.pem").string();
  WriteFile(ca, "junk before\n" + other.cert + client.cert);
  WriteFile(cert, client.cert);
  WriteFile(key, client.key);
  WriteFile(otherKey, other.key);
  WriteFile(keyOnly, client.key);
  // Both bounds set to TLS 1.3, whose protocol version code is 0x0304, as checked below.
  WriteTLSConfig("min_version=TLS13\nmax_version=TLS13\n");

  struct Case {
    const char* name;
    std::string uri, caFile, certFile, keyFile;
    std::string want;  // empty: success
    std::string wantLog;
  };
  const Case cases[] = {
      {"CA unreadable", "127.0.0.1:3306", missing, cert, key,
       "<not coded: open " + missing + ": no such file or directory>",
       "Unable to read Database CA cert - err:open " + missing + ": no such file or directory"},
      {"CA without a certificate", "127.0.0.1:3306", keyOnly, cert, key,
       "ErrInitDBFailed: Failed to Append certs from pem", "Failed to Append certs from pem"},
      {"client certificate unreadable", "127.0.0.1:3306", ca, missing, key,
       "<not coded: open " + missing + ": no such file or directory>",
       "Unable to Load DB client cert and client key - err:open " + missing +
           ": no such file or directory"},
      {"key of another pair", "127.0.0.1:3306", ca, cert, otherKey,
       "<not coded: tls: private key does not match public key>",
       "Unable to Load DB client cert and client key - err:tls: private key does not match "
       "public key"},
      {"MySQL", "127.0.0.1:3306", ca, cert, key, "", ""},
      {"MS SQL reads no TLS file", "server=sql1", missing, missing, missing, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeSQL>();
    opened_.clear();
    SetDatabase(c.uri, "u", "p");
    SetSecure("yes", c.caFile, c.certFile, c.keyFile);
    testsupport::LogCapture log;
    db::sqlDb store;
    ctserr::Error err = store.Init();
    // A failed TLS preparation opens nothing and logs exactly one error line.
    if (!c.want.empty()) {
      EXPECT_EQ(CodeAndMessage(err), c.want);
      EXPECT_TRUE(opened_.empty());
      std::vector<LogLine> errorLines = log.Lines();
      std::erase_if(errorLines, [](const LogLine& l) { return l.level != "error"; });
      EXPECT_EQ(errorLines, (std::vector<LogLine>{{"error", c.wantLog}}));
      continue;
    }
    ASSERT_EQ(err, nullptr) << ErrText(err);
    ASSERT_EQ(opened_.size(), 2u);
    // For MS SQL the secure setting only adds encrypt=true to the database-level connection; none
    // of the missing files is read.
    if (store.Type() == db::DatastoreMSSQL) {
      EXPECT_THAT(opened_[1].conn.text, testing::HasSubstr(";encrypt=true;dial timeout=30"));
      continue;
    }
    // Both the server-level and the database-level MySQL connections carry the same TLS files and
    // versions and the host without its port; only the second names the database.
    for (const Opened& o : opened_) {
      db::MySQLConfig cfg = db::MySQLConfigFor(o.conn);
      ASSERT_EQ(cfg.err, nullptr);
      ASSERT_TRUE(cfg.config.tls.has_value());
      EXPECT_EQ(cfg.config.tls->caFile, ca);
      EXPECT_EQ(cfg.config.tls->certFile, cert);
      EXPECT_EQ(cfg.config.tls->keyFile, key);
      EXPECT_EQ(cfg.config.tls->minVersion, 0x0304);
      EXPECT_EQ(cfg.config.tls->maxVersion, 0x0304);
      EXPECT_EQ(cfg.config.host, "127.0.0.1");
    }
    EXPECT_EQ(opened_[1].conn.mysql.database, "QELDashboard");
  }
}

// MySQL replaces the view in one statement and MS SQL drops it and creates it again. An unknown
// type, such as 7, sends nothing and still returns no error.
TEST(ViewTest, StatementsPerServerType) {
  struct Case {
    db::DatastoreType type;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {db::DatastoreMySQL,
       {"CREATE OR REPLACE VIEW dashboard_runinfo_latest AS SELECT * FROM dashboard_runhistory  "
        "where id IN (select max(id) from dashboard_runhistory GROUP BY agentid )"}},
      {db::DatastoreMSSQL, {kDropViewMSSQL, kCreateViewMSSQL}},
      {static_cast<db::DatastoreType>(7), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto fake = std::make_shared<FakeSQL>();
    // Called on a store over the fake directly, without Init.
    EXPECT_EQ(db::manageDashbordRunHistoryView(db::sqlDb(c.type, fake->Open())), nullptr);
    EXPECT_EQ(fake->Statements(), c.want);
  }
}

}  // namespace
}  // namespace dbtest
