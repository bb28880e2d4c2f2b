/*
 * Implements the dashboard's SQL store on MySQL or MSSQL: a one-time bootstrap (sqlDb::Init) and
 * the queries for agents and their health runs. Init reads the datastore settings, creates the
 * database over a short-lived server-level pool, then opens the database's own pool, sets its
 * limits, publishes its figures as metrics, pings it and creates the tables, index and view. Every
 * query method then goes through queryRow, query or exec, which use the stored pool and context
 * and answer sql::ErrDBClosed while no pool is set. Where the dialects differ, dbType picks the
 * statement text.
 */
#include "vyr/dashboard/db/datastore.hpp"

#include <chrono>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "platform/lifetime/immortal.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/os/os.hpp"
#include "vyr/dashboard/db/tlsfiles.hpp"
#include "vyr/microservices/common/crypt/credenc.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/tlscipher/tls-config.hpp"

namespace db {
namespace {

using ctserr::ErrDBAccessFailed;
using ctserr::ErrDBUpdateFailed;
using ctserr::ErrInitDBFailed;
using gofmt::Sprintf;

// Run statuses written to the run history: kRunning marks a run on insert and is matched when
// looking for a running or stale run; kFailed is what a stale run is set to.
constexpr std::string_view kRunning = "running";
constexpr std::string_view kFailed = "failed";

// Logs message at error level and returns it as a coded error with its cause. The line's
// source is the caller's.
ctserr::Error logged(ctserr::ErrorCodeT code, const std::string& message, errors::error cause,
                     std::source_location loc = std::source_location::current()) {
  // clog::Value carries loc, so the log line points at the caller of logged and not at this
  // helper.
  clog::Error(clog::Value(message, loc));
  return ctserr::New(code, message, std::move(cause));
}

// Runs one statement with no arguments on the given pool and keeps only its error. A null pool
// gives sql::ErrDBClosed, so the schema helpers can be called on a store whose pool is not set.
errors::error execOn(const std::shared_ptr<sql::DB>& pool, std::string_view statement) {
  if (!pool) return sql::ErrDBClosed();
  return pool->Exec(statement, std::span<const sql::Value>{}).err;
}

// Rows to skip for a page: limit × (offset − 1), offset counting from 1. MariaDB takes a
// negative LIMIT value over prepared statements as a huge unsigned one and answers with an
// empty page (or every row) instead of refusing it, so a negative skip or limit is refused
// here, before the server is asked, and so is a product that does not fit.
struct Skip {
  std::int64_t rows = 0;
  errors::error err;
};
// Worked cases: limit 20 and offset 3 give pages 2 and rows 40. An offset of INT64_MIN overflows
// the subtraction, and a huge limit times pages overflows the product; both give "row offset out
// of range". Limit 0 with any representable offset gives 0 rows.
Skip pageSkip(std::int64_t limit, std::int64_t offset) {
  if (limit < 0) return {0, errors::New("negative row count")};
  std::int64_t pages = 0;
  std::int64_t rows = 0;
  if (__builtin_sub_overflow(offset, 1, &pages) || __builtin_mul_overflow(limit, pages, &rows)) {
    return {0, errors::New("row offset out of range")};
  }
  // A negative product comes from an offset below 1 with a positive limit. For example, limit 10
  // and offset 0 give pages −1 and rows −10.
  if (rows < 0) return {0, errors::New("negative row offset")};
  return {rows, nullptr};
}

// Closes the pool on every return from the scope that holds it, and the error from Close is
// dropped. pool is dereferenced here, so it is built only after OpenDB has succeeded.
struct CloseOnExit {
  std::shared_ptr<sql::DB> pool;
  ~CloseOnExit() { (void)pool->Close(); }
};

// floor rounds toward negative infinity, so 1.9 s after the epoch gives 1, and 1.5 s before it
// gives −2.
std::int64_t unixSeconds(sql::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Packs the registration arguments into the request model only so that the log lines can print
// them with %+v.
model::RegisterAgentReq registration(std::string_view name, bool iscluster, std::string_view host,
                                     std::string_view fdn,
                                     std::span<const std::string> capabilities) {
  return model::RegisterAgentReq{std::string(name), iscluster, std::string(host), std::string(fdn),
                                 record::Slice<std::string>(std::vector<std::string>(
                                     capabilities.begin(), capabilities.end()))};
}

}  // namespace

sqlDb::sqlDb(DatastoreType type, std::shared_ptr<sql::DB> pool)
    : dbType(type), db(std::move(pool)) {}

// The single store of the process. Init fills it, and the handlers query it.
sqlDb* Instance() {
  static lifetime::Immortal<sqlDb> instance;  // handlers may still use it at exit
  return instance.get();
}

// Scans the single row into dest. A query that finds nothing returns the error from ScanDests,
// which callers compare with sql::ErrNoRows to tell "absent" from a failure.
errors::error sqlDb::queryRow(std::string_view statement, std::span<const sql::Value> args,
                              std::span<const sql::Dest> dest) const {
  if (!db) return sql::ErrDBClosed();
  return db->QueryRowContext(ctx, statement, args).ScanDests(dest);
}

sql::DB::QueryReply sqlDb::query(std::string_view statement,
                                 std::span<const sql::Value> args) const {
  if (!db) return {sql::Rows(), sql::ErrDBClosed()};
  return db->QueryContext(ctx, statement, args);
}

sql::DB::ExecReply sqlDb::exec(std::string_view statement, std::span<const sql::Value> args) const {
  if (!db) return {sql::Result(), sql::ErrDBClosed()};
  return db->ExecContext(ctx, statement, args);
}

// Bootstrap.

ctserr::Error PrepareMySQLTLS(std::string_view caPath, std::string_view certPath,
                              std::string_view keyPath) {
  // Every check comes before RegisterTLSConfig, so a missing file, a CA file with no PEM
  // certificate, or a pair that fails to load leaves nothing registered under kTLSConfigName.
  os::FileResult ca = os::ReadFile(std::string(caPath));
  if (ca.err) {
    const clog::LogFields log{.module = "ENCRYPT", .action = "CRYPT", .err = ca.err};
    log.Errorf("Unable to read Database CA cert - err:%v", ca.err);
    return ca.err;
  }
  if (detail::countPEMCertificates(ca.data) == 0) {
    const clog::LogFields log{.module = "ENCRYPT", .action = "CRYPT"};
    log.Error("Failed to Append certs from pem");
    return ctserr::New(ErrInitDBFailed, "Failed to Append certs from pem");
  }
  if (errors::error err = detail::loadKeyPair(std::string(certPath), std::string(keyPath))) {
    const clog::LogFields log{.module = "ENCRYPT", .action = "CRYPT", .err = err};
    log.Errorf("Unable to Load DB client cert and client key - err:%v", err);
    return err;
  }
  // The TLS version bounds come from the same "server" settings that the HTTP listener reads, so
  // both sides use one range.
  const tlscipher::TLSConfig bounds = tlscipher::readTLSConfig("server");
  RegisterTLSConfig(
      kTLSConfigName,
      sql::mysql::TlsConfig{std::string(caPath), std::string(certPath), std::string(keyPath),
                            bounds.minVersion, bounds.maxVersion});
  return nullptr;
}

// MySQL runs only its create statement. MSSQL drops the view first and stops there if the drop
// fails, so the create never runs after a failed drop. Any other type does nothing and reports no
// error.
errors::error manageDashbordRunHistoryView(const sqlDb& handle) {
  switch (handle.Type()) {
    case DatastoreMySQL:
      return execOn(handle.Pool(), stmt::kCreateViewMySQL);
    case DatastoreMSSQL:
      if (errors::error err = execOn(handle.Pool(), stmt::kDropViewMSSQL)) return err;
      return execOn(handle.Pool(), stmt::kCreateViewMSSQL);
    default:
      return nullptr;
  }
}

// Same dispatch as the view: one create statement per dialect, and no error for any other type.
errors::error ManageRunHistoryIndex(const sqlDb& handle) {
  switch (handle.Type()) {
    case DatastoreMySQL:
      return execOn(handle.Pool(), stmt::kCreateIndexMySQL);
    case DatastoreMSSQL:
      return execOn(handle.Pool(), stmt::kCreateIndexMSSQL);
    default:
      return nullptr;
  }
}

namespace {

// What the bootstrap reads before it connects.
struct Bootstrap {
  // Copied from settings and later applied to both connection strings.
  std::chrono::seconds statementTimeout{};
  DBInfo info;
  vcrypt::DBSecureInfo secureInfo;
  // Derived from secureInfo.secure by IsSecure. It decides both the connection strings' TLS and
  // whether the MySQL TLS files are prepared.
  bool secure = false;
  ctserr::Error err;
};

// The server's kind, address and credentials, and whether to connect over TLS and with which
// files.
Bootstrap readSettings(const Settings& settings) {
  // Stops at the first failed read with err set. Fields after that point keep their defaults, and
  // Init returns before using them.
  Bootstrap s;
  s.statementTimeout = settings.statementTimeout;
  s.info = getDBInfo();
  if (s.info.err) {
    s.err = ctserr::New(
        ErrDBAccessFailed,
        Sprintf("Error while getting datastore config, exiting, err: %v", s.info.err), s.info.err);
    return s;
  }
  s.secureInfo = vcrypt::GetDBSecureInfo();
  if (s.secureInfo.err) {
    const clog::LogFields log{.module = "AUTH", .action = "INIT", .err = s.secureInfo.err};
    log.Errorf("Error while getting database secure config: %s", s.secureInfo.err);
    s.err = s.secureInfo.err;
    return s;
  }
  s.secure = IsSecure(s.secureInfo.secure);
  return s;
}

// Logs the connection-string failure and returns the same error unchanged, for both the
// server-level string and the database string.
errors::error connectionStringFailed(const errors::error& err) {
  const clog::LogFields log{.module = "COLLECTOR", .action = "INIT", .err = err};
  log.Errorf("Error while getting database connection string : %s", err);
  return err;
}

// Creates the database over a server-level pool, which serves only this step: closed on every
// way out. A secure MySQL connection has its TLS files checked and registered first.
ctserr::Error createDatabase(const Bootstrap& s) {
  const DatastoreType type = s.info.type;
  ConnectionString server =
      getConnectionString(type, s.info.address, s.info.user, s.info.password, s.secure);
  if (server.err) return connectionStringFailed(server.err);
  server.statementTimeout = s.statementTimeout;
  // Only a secure setting whose address contains a colon, for example "db:3306", gets its TLS
  // files checked and registered. An address without a colon skips this step even when secure is
  // set.
  if (s.secure && s.info.address.find(':') != std::string::npos) {
    if (ctserr::Error err =
            PrepareMySQLTLS(s.secureInfo.caPath, s.secureInfo.certPath, s.secureInfo.keyPath)) {
      return err;
    }
  }

  // This pool has no database name in its connection string; it exists only to run the
  // create-database statement.
  OpenResult serverPool = OpenDB(type, server);
  if (serverPool.err) {
    return ctserr::New(ErrDBAccessFailed,
                       Sprintf("Failed to open a database connection. %v", serverPool.err),
                       serverPool.err);
  }
  // From here on, every return closes serverPool, the successful one included.
  const CloseOnExit closeServer{serverPool.pool};

  const clog::LogFields dbLog{.module = "COLLECTOR", .action = "DATABASE"};
  dbLog.Debug("Valid DB info provided.");
  // The statement text comes from getCreateDBQuery for this type and kDatabaseName.
  if (errors::error err =
          serverPool.pool
              ->Exec(getCreateDBQuery(type, kDatabaseName), std::span<const sql::Value>{})
              .err) {
    return ctserr::New(ErrInitDBFailed,
                       Sprintf("Unable to create Database QELDashboard, %v\n", err), err);
  }
  return nullptr;
}

// Opens the pool of the database itself; no connection is made yet.
OpenResult openDatabase(const Bootstrap& s) {
  // Unlike the server-level string, this one names kDatabaseName. createDatabase must therefore
  // have run first, or the later ping would reach a database that does not exist.
  ConnectionString database = getDBConnectionString(s.info.type, s.info.address, s.info.user,
                                                    s.info.password, kDatabaseName, s.secure);
  if (database.err) return {nullptr, connectionStringFailed(database.err)};
  database.statementTimeout = s.statementTimeout;
  OpenResult pool = OpenDB(s.info.type, database);
  if (pool.err) {
    return {nullptr, ctserr::New(ErrInitDBFailed,
                                 Sprintf("Error opening database [QELDashboard]. %v\n", pool.err),
                                 pool.err)};
  }
  return pool;
}

// The pool's figures, read at each scrape; the latest pool opened is the one shown.
void observePool(const std::shared_ptr<sql::DB>& pool) {
  // The gauges hold only a weak pointer, so the registry keeps no closed or replaced pool alive.
  // Once the pool is gone, each figure reads 0.
  const std::weak_ptr<sql::DB> weak = pool;
  const auto stat = [weak](auto field) {
    return [weak, field] {
      const std::shared_ptr<sql::DB> p = weak.lock();
      // field is a pointer to a DBStats member such as &sql::DBStats::Idle. That member is read
      // from a fresh Stats() call at each scrape and converted to double.
      return p ? static_cast<double>(p->Stats().*field) : 0.0;
    };
  };
  metrics::Registry& r = metrics::Default();
  r.GaugeFunc("vyr_dashboard_db_open_connections", "Database connections open (in use and idle).",
              {}, stat(&sql::DBStats::OpenConnections));
  r.GaugeFunc("vyr_dashboard_db_idle_connections", "Database connections open and idle.", {},
              stat(&sql::DBStats::Idle));
  r.CounterFunc("vyr_dashboard_db_connection_waits_total",
                "Statements that waited for a free database connection.", {},
                stat(&sql::DBStats::WaitCount));
}

void setPoolLimits(sql::DB& pool) {
  // Each connection is reused for at most 300 s, at most 150 are open at once, and up to 10 idle
  // ones are kept.
  pool.SetConnMaxLifetime(std::chrono::seconds(300));
  pool.SetMaxOpenConns(150);
  pool.SetMaxIdleConns(10);
}

// A step that fails once the database's pool is open leaves the pool closed.
ctserr::Error closeOnFailure(const std::shared_ptr<sql::DB>& pool, ctserr::ErrorCodeT code,
                             const char* format, const errors::error& err) {
  (void)pool->Close();
  return ctserr::New(code, Sprintf(format, err), err);
}

ctserr::Error pingDatabase(const std::shared_ptr<sql::DB>& pool) {
  // The first real connection to the database happens here, because openDatabase only opens the
  // pool.
  if (errors::error err = pool->Ping()) {
    return closeOnFailure(pool, ErrInitDBFailed, "Error opening database [QELDashboard]. %v\n",
                          err);
  }
  return nullptr;
}

// The tables, the run-history index and the latest-run view.
ctserr::Error createSchema(const sqlDb& store) {
  const std::shared_ptr<sql::DB>& pool = store.Pool();
  const bool mssql = store.Type() == DatastoreMSSQL;
  // The agents table comes first and the run-history table second. The index and the view that
  // follow are on the run history, so it must exist before them. Each failure closes the pool and
  // stops the steps after it.
  if (errors::error err =
          execOn(pool, mssql ? stmt::kCreateAgentsMSSQL : stmt::kCreateAgentsMySQL)) {
    return closeOnFailure(pool, ErrDBAccessFailed,
                          "Error while creating dashboard_agents table. %v\n", err);
  }
  if (errors::error err =
          execOn(pool, mssql ? stmt::kCreateRunHistoryMSSQL : stmt::kCreateRunHistoryMySQL)) {
    return closeOnFailure(pool, ErrDBAccessFailed,
                          "Error while creating dashboard_runhistory table. %v\n", err);
  }
  // The run-history index is our one addition to the schema (why: see stmt::kCreateIndexMySQL).
  if (errors::error err = ManageRunHistoryIndex(store)) {
    return closeOnFailure(
        pool, ErrDBAccessFailed,
        "Error while creating the index ix_runhistory_agent_id on dashboard_runhistory. %v\n", err);
  }
  if (errors::error err = manageDashbordRunHistoryView(store)) {
    return closeOnFailure(pool, ErrDBAccessFailed,
                          "Error while creating dashboard_runhistory latest view. %v\n", err);
  }
  return nullptr;
}

}  // namespace

// Order matters here. dbType is set right after the settings are read, so that Type() chooses the
// right dialect in createSchema. The database is created before its own pool is pinged. The limits
// and metrics are set up before the first connection.
ctserr::Error sqlDb::Init(const Settings& settings) {
  const clog::LogFields dbLog{.module = "COLLECTOR", .action = "DATABASE"};
  dbLog.Debug("Initializing Dashboard DB instances.");
  const Bootstrap found = readSettings(settings);
  if (found.err) return found.err;
  dbType = found.info.type;
  if (ctserr::Error err = createDatabase(found)) return err;

  OpenResult pool = openDatabase(found);
  if (pool.err) return pool.err;
  db = std::move(pool.pool);
  setPoolLimits(*db);
  observePool(db);
  if (ctserr::Error err = pingDatabase(db)) return err;
  clog::Info("Connected to database [QELDashboard].");

  if (ctserr::Error err = createSchema(*this)) return err;
  clog::Info("Database [QELDashboard] and associated components are initialized properly.");
  return nullptr;
}

// Agents.

ctserr::Error sqlDb::RegisterAgent(std::string_view name, bool iscluster, std::string_view host,
                                   std::string_view fdn,
                                   std::span<const std::string> capabilities,
                                   std::string* movedFrom) const {
  // Cleared first so that the caller sees an empty string unless an existing agent's host was
  // changed.
  if (movedFrom != nullptr) movedFrom->clear();
  // Look-up and write are separate statements: of two registrations of one new name at the
  // same moment, the unique name lets one insert and fails the other.
  HostIDResult found = GetHostFromName(name);
  // No row for this name means a new agent, and the agent is inserted with all its fields.
  if (found.err == sql::ErrNoRows()) {
    if (ctserr::Error err = InsertDashboardAgent(name, iscluster, host, fdn, capabilities)) {
      return err;
    }
    clog::Infof("Registerd Agent %+v", registration(name, iscluster, host, fdn, capabilities));
    return nullptr;
  }
  if (found.err) {
    return logged(ErrDBAccessFailed,
                  Sprintf("Error while registering agent with err: %s", found.err), found.err);
  }
  // Same host: nothing is written, even when iscluster, fdn or the capabilities differ.
  if (found.host == host) {
    clog::Infof("Agent %s already registered ", fdn);
    return nullptr;
  }
  // The host differs. Only the host is rewritten, and then the previous host is handed back
  // through movedFrom.
  if (ctserr::Error err = UpdateDashboardAgent(name, iscluster, host, fdn, capabilities)) {
    return err;
  }
  if (movedFrom != nullptr) *movedFrom = std::move(found.host);
  clog::Infof("Updated Agent %+v as host name had been changed",
              registration(name, iscluster, host, fdn, capabilities));
  return nullptr;
}

// Reads the id and host of the agent with this name. err is sql::ErrNoRows when there is none.
HostIDResult sqlDb::GetHostFromName(std::string_view name) const {
  HostIDResult out;
  const sql::Value args[] = {name};
  const sql::Dest dest[] = {&out.id, &out.host};
  out.err = queryRow(stmt::kSelectHostByName, args, dest);
  return out;
}

ctserr::Error sqlDb::InsertDashboardAgent(std::string_view name, bool iscluster,
                                          std::string_view host, std::string_view fdn,
                                          std::span<const std::string> capabilities) const {
  // The new agent's id is a fresh UUID, iscluster is stored as 1 or 0, and the capabilities are
  // joined into one string that ListAgent splits again.
  const sql::Value args[] = {NewUUID(), name, iscluster ? 1 : 0,
                             host,      fdn,  JoinCapabilities(capabilities)};
  errors::error err = exec(stmt::kInsertAgent, args).err;
  if (!err) return nullptr;
  clog::Errorf("Error while inserting a new agent into dashboard_agents table %+v with err: %s",
               registration(name, iscluster, host, fdn, capabilities), err);
  return ctserr::New(ErrDBUpdateFailed, Sprintf("Error while registering agent with err: %s", err),
                     err);
}

ctserr::Error sqlDb::UpdateDashboardAgent(std::string_view name, bool iscluster,
                                          std::string_view host, std::string_view fdn,
                                          std::span<const std::string> capabilities) const {
  // Only host and name reach the statement, so the row keyed by name gets the new host. The other
  // arguments serve only the error log.
  const sql::Value args[] = {host, name};
  errors::error err = exec(stmt::kUpdateAgentHost, args).err;
  if (!err) return nullptr;
  clog::Errorf("Error while updating agent %+v in dashboard_agents table with err: %s",
               registration(name, iscluster, host, fdn, capabilities), err);
  return ctserr::New(ErrDBUpdateFailed, Sprintf("Error while registering agent with err: %s", err),
                     err);
}

AgentHealthResult sqlDb::GetAllAgentsHealth(std::string_view query, std::int64_t limit,
                                            std::int64_t offset) const {
  auto failure = [](const errors::error& err) {
    clog::Errorf("Error while querying for all agent health %s", err);
    return ctserr::New(ErrDBUpdateFailed,
                       Sprintf("Error while getting all agent health  with err: %s", err), err);
  };
  // The skip is checked before the pattern is built, so a bad page never reaches the server.
  const Skip skip = pageSkip(limit, offset);
  if (skip.err) return {{}, failure(skip.err)};

  // "%" and "_" in the query keep their LIKE meaning.
  std::string pattern = "%";
  // Query "web" becomes "%web%". An empty query becomes "%%", which matches every name.
  pattern.append(query).append("%");
  // Both dialects' statements take the same three arguments in this order: pattern, rows to skip,
  // page size.
  const sql::Value args[] = {pattern, skip.rows, limit};
  auto [rows, err] = this->query(
      dbType == DatastoreMSSQL ? stmt::kAllAgentsHealthMSSQL : stmt::kAllAgentsHealthMySQL, args);
  if (err) return {{}, failure(err)};

  AgentHealthResult out;
  while (rows.Next()) {
    model::AgentHealth agent;
    sql::NullString status;
    NullTime start;
    // An unreadable row is left out; the error goes back with the rows that were read.
    if (errors::error scanErr = rows.Scan(&agent.ID, &agent.Name, &agent.Health, &status, &start)) {
      out.err = failure(scanErr);
      continue;
    }
    // A NULL status becomes an empty string, and a NULL start time gives LastRun 0.
    agent.RunStatus = status.Valid ? status.String : std::string();
    agent.LastRun = start.Valid ? unixSeconds(start.Time) : 0;
    out.list.push_back(std::move(agent));
  }
  if (rows.Err()) out.err = failure(rows.Err());
  return out;
}

// Every failure is logged as an access failure, an unknown id (no rows) included.
HostResult sqlDb::GetAgentFromID(std::string_view agentID) const {
  HostResult out;
  const sql::Value args[] = {agentID};
  const sql::Dest dest[] = {&out.host};
  if (errors::error err = queryRow(stmt::kSelectHostByID, args, dest)) {
    return {
        {},
        logged(ErrDBAccessFailed,
               Sprintf("Error while getting hostname from agent id %s with err: %s", agentID, err),
               err)};
  }
  return out;
}

// Unlike the health and count queries, this one stops at the first unreadable row and returns the
// agents read before it together with the error.
ListAgentResult sqlDb::ListAgent() const {
  auto failure = [](const errors::error& err) {
    return logged(ErrDBUpdateFailed, Sprintf("Error while getting list of agents err: %s", err),
                  err);
  };
  auto [rows, err] = query(stmt::kListAgents, {});
  if (err) return {{}, failure(err)};
  ListAgentResult out;
  while (rows.Next()) {
    model::ListAgent agent;
    std::string capabilities;
    if (errors::error scanErr =
            rows.Scan(&agent.AgentID, &agent.Name, &agent.Host, &agent.FDN, &capabilities)) {
      out.err = failure(scanErr);
      return out;
    }
    // Reverses JoinCapabilities, which was used when the agent was inserted.
    agent.Capabilities = SplitCapabilities(capabilities);
    out.list.push_back(std::move(agent));
  }
  if (rows.Err()) out.err = failure(rows.Err());
  return out;
}

// Each row is a status group, and total is the sum of the groups read. For example, groups of 3
// and 5 give a total of 8. A row that cannot be read adds nothing to the total.
AgentCountResult sqlDb::GetAgentCount() const {
  auto [rows, err] = query(stmt::kCountByHealth, {});
  if (err) {
    return {
        0,
        {},
        logged(ErrDBUpdateFailed,
               Sprintf("Error while executing query to get count of agents err: %s", err), err)};
  }
  auto scanFailure = [](const errors::error& e) {
    return logged(ErrDBUpdateFailed,
                  Sprintf("Error while scaning rows from query to count agents err: %s", e), e);
  };
  AgentCountResult out;
  while (rows.Next()) {
    model::CountByStatus group;
    // An unreadable row counts nowhere; the error goes back with what was counted.
    if (errors::error scanErr = rows.Scan(&group.Status, &group.Count)) {
      out.err = scanFailure(scanErr);
      continue;
    }
    out.total += group.Count;
    out.list.push_back(std::move(group));
  }
  if (rows.Err()) out.err = scanFailure(rows.Err());
  return out;
}

// Health runs.

RunningResult sqlDb::IsHealthJobRunning(std::string_view agentID) const {
  // Looks for a run of this agent whose status is kRunning. Finding none is not an error: the
  // result is false with run id 0.
  std::uint32_t runID = 0;
  const sql::Value args[] = {agentID, kRunning};
  const sql::Dest dest[] = {&runID};
  errors::error err = queryRow(stmt::kSelectRunningRun, args, dest);
  if (err == sql::ErrNoRows()) return {false, 0, nullptr};
  if (err) {
    return {
        false, 0,
        logged(ErrDBUpdateFailed,
               Sprintf("Error while checking if status is running  from agent id %s with err: %s",
                       agentID, err),
               err)};
  }
  return {true, runID, nullptr};
}

StatusResult sqlDb::GetRunStatus(std::uint32_t runID) const {
  StatusResult out;
  const sql::Value args[] = {runID};
  const sql::Dest dest[] = {&out.status};
  if (errors::error err = queryRow(stmt::kSelectRunStatus, args, dest)) {
    return {{},
            logged(ErrDBUpdateFailed,
                   Sprintf("Error while getting the status for run id %d: %s", runID, err), err)};
  }
  return out;
}

// Inserts a run with status kRunning and the given start time, and returns its generated id
// narrowed to std::uint32_t.
RunIDResult sqlDb::AddRunHistory(std::string_view agentID, sql::Time startTime) const {
  const sql::Value args[] = {agentID, kRunning, startTime};
  InsertIDResult inserted = InsertWrapperQuery(stmt::kInsertRun, args);
  if (inserted.err) {
    return {0, logged(ErrDBUpdateFailed,
                      Sprintf("Error while inserting in runhistory for agentID %s and err: %s",
                              agentID, inserted.err),
                      inserted.err)};
  }
  return {static_cast<std::uint32_t>(inserted.id), nullptr};
}

// MSSQL reads the new id back as a row of the same batch. Any other type executes the statement
// and asks the driver for the last insert id. Either way, a failure returns id 0 with the error.
InsertIDResult sqlDb::InsertWrapperQuery(std::string_view statement,
                                         std::span<const sql::Value> values) const {
  if (dbType == DatastoreMSSQL) {
    // One batch, so that SCOPE_IDENTITY() sees this insert and no other session's.
    std::string batch(statement);
    batch += stmt::kScopeIdentity;
    std::int64_t id = 0;
    const sql::Dest dest[] = {&id};
    if (errors::error err = queryRow(batch, values, dest)) {
      const clog::LogFields log{.module = "POLICY", .action = "INIT", .err = err};
      log.Error("Error while inserting data in mssql and getting the last insert id");
      return {0, err};
    }
    return {id, nullptr};
  }
  auto [result, err] = exec(statement, values);
  if (err) {
    const clog::LogFields log{.module = "POLICY", .action = "INIT", .err = err};
    log.Error("Error while inserting data");
    return {0, err};
  }
  sql::Result::Int64 id = result.LastInsertId();
  if (id.err) {
    const clog::LogFields log{.module = "POLICY", .action = "INIT", .err = id.err};
    log.Error("Error while getting last insert id");
    return {0, id.err};
  }
  return {id.value, nullptr};
}

ctserr::Error sqlDb::UpdateRunStatus(std::uint32_t runID, std::string_view status) const {
  // The arguments are the new status, the current time and the run id, in the statement's order.
  const sql::Value args[] = {status, std::chrono::system_clock::now(), runID};
  errors::error err = exec(stmt::kUpdateRunStatus, args).err;
  if (!err) return nullptr;
  return logged(ErrDBUpdateFailed,
                Sprintf("Error while updating in runhistory for runID %d and err: %s", runID, err),
                err);
}

// The run id, kRunning and startedBefore are all passed to the statement's conditions. The result
// is true only when at least one row changed. No error and no row changed gives false.
FailStaleResult sqlDb::FailStaleRun(std::uint32_t runID, sql::Time startedBefore) const {
  const sql::Value args[] = {kFailed, std::chrono::system_clock::now(), runID, kRunning,
                             startedBefore};
  sql::DB::ExecReply r = exec(stmt::kFailStaleRun, args);
  if (r.err) {
    return {false, logged(ErrDBUpdateFailed,
                          Sprintf("Error while ending the stale run %d: %s", runID, r.err), r.err)};
  }
  auto [n, err] = r.result.RowsAffected();
  if (err) {
    return {false, logged(ErrDBUpdateFailed,
                          Sprintf("Error while ending the stale run %d: %s", runID, err), err)};
  }
  return {n > 0, nullptr};
}

ctserr::Error sqlDb::UpdateAgentHealth(std::string_view agentID, std::string_view health,
                                       const record::Slice<model::ServiceHealth>& services,
                                       std::int64_t lastRun) const {
  // The whole response, lastRun included, is stored as JSON beside the health value.
  // GetServiceHealth decodes this text.
  const model::RunHealthResp resp{std::string(agentID), std::string(health), services, lastRun};
  auto [text, marshalErr] = json::Marshal(resp);
  if (marshalErr) {
    return logged(ctserr::ErrMarshallingFailed,
                  Sprintf("Error while Marshalling health of agents for agentid %s and err: %s",
                          agentID, marshalErr),
                  marshalErr);
  }
  const sql::Value args[] = {health, text, agentID};
  errors::error err = exec(stmt::kUpdateAgentHealth, args).err;
  if (!err) return nullptr;
  return logged(ErrDBUpdateFailed,
                Sprintf("Error while updating in agents for agentid %s and err: %s", agentID, err),
                err);
}

ServiceHealthResult sqlDb::GetServiceHealth(std::string_view agentID) const {
  std::string text;
  const sql::Value args[] = {agentID};
  const sql::Dest dest[] = {&text};
  if (errors::error err = queryRow(stmt::kSelectServiceHealth, args, dest)) {
    return {{},
            logged(ErrDBAccessFailed,
                   Sprintf("Error while getting service health for agentid %s and err: %s", agentID,
                           err),
                   err)};
  }
  // An agent that never completed a run has empty text here, which does not decode.
  ServiceHealthResult out;
  // The text is decoded into out.health. On a decode error, out keeps whatever the decoder left
  // there, together with the error.
  if (errors::error err = json::Unmarshal(text, out.health)) {
    out.err =
        logged(ctserr::ErrUnmarshallingFailed,
               Sprintf("Error while Unmarshalling health of agents for agentid %s and err: %s",
                       agentID, err),
               err);
  }
  return out;
}

}  // namespace db
