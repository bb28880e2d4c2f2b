#pragma once
// The process-wide handle of the dashboard database (QELDashboard on MySQL/MariaDB or
// Microsoft SQL Server): its bootstrap at start-up, and the store of agents and health runs.
//
//   db::sqlDb* store = db::Instance();
//   if (auto err = store->Init()) { ... }           // once, at start-up
//   auto [host, err] = store->GetAgentFromID(id);
//
// Every operation sends fixed statements with "?" parameters over the shared pool; none
// holds state or locks of its own, none retries, none runs in a transaction.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/context/context.hpp"
#include "platform/record/record.hpp"
#include "platform/sql/sql.hpp"
#include "platform/sql/value.hpp"
#include "vyr/dashboard/db/utils.hpp"
#include "vyr/dashboard/model/model.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace db {

struct HostIDResult {
  std::string host;
  std::string id;
  ctserr::Error err;
};
struct HostResult {
  std::string host;
  ctserr::Error err;
};
struct AgentHealthResult {
  record::Slice<model::AgentHealth> list;
  ctserr::Error err;
};
struct RunningResult {
  bool running = false;
  std::uint32_t runID = 0;
  ctserr::Error err;
};
struct StatusResult {
  std::string status;
  ctserr::Error err;
};
struct FailStaleResult {
  bool marked = false;
  ctserr::Error err;
};
struct RunIDResult {
  std::uint32_t runID = 0;
  ctserr::Error err;
};
struct ServiceHealthResult {
  model::RunHealthResp health;
  ctserr::Error err;
};
struct AgentCountResult {
  std::uint32_t total = 0;
  record::Slice<model::CountByStatus> list;
  ctserr::Error err;
};
struct ListAgentResult {
  record::Slice<model::ListAgent> list;
  ctserr::Error err;
};
struct InsertIDResult {
  std::int64_t id = 0;
  ctserr::Error err;
};

class sqlDb {
 public:
  // No connection: Init opens it.
  sqlDb() = default;
  // A handle over a pool opened elsewhere (tests, benchmarks, tools).
  sqlDb(DatastoreType type, std::shared_ptr<sql::DB> pool);

  // The bootstrap: finds the server kind, prepares TLS for a secure MySQL connection,
  // creates the database, the tables, the run-history index and the latest-run view, and
  // leaves an open, pinged pool. Not safe to run while store operations are under way.
  [[nodiscard]] ctserr::Error Init(const Settings& settings = {});

  // The same store whose statements wait for a free pool connection no longer than ctx lives:
  // one that ends meanwhile fails the statement with its error. For the statements a request
  // makes within its deadline; the ones that record an outcome whatever became of the request
  // stay on the unbound store.
  [[nodiscard]] sqlDb Bound(context::Ctx ctx) const {
    sqlDb out(dbType, db);
    out.ctx = std::move(ctx);
    return out;
  }

  DatastoreType Type() const noexcept { return dbType; }
  const std::shared_ptr<sql::DB>& Pool() const noexcept { return db; }

  // Agents.

  // Insert-or-move keyed by name: a new name is inserted; a known name with another host
  // gets the new host; a known name with the same host is left alone. When movedFrom is
  // given, it gets the host a known agent had before it was moved (empty otherwise).
  [[nodiscard]] ctserr::Error RegisterAgent(std::string_view name, bool iscluster,
                                            std::string_view host, std::string_view fdn,
                                            std::span<const std::string> capabilities,
                                            std::string* movedFrom = nullptr) const;
  // The stored id and host of name; the read error unchanged (sql::ErrNoRows() included).
  [[nodiscard]] HostIDResult GetHostFromName(std::string_view name) const;
  [[nodiscard]] ctserr::Error InsertDashboardAgent(std::string_view name, bool iscluster,
                                                   std::string_view host, std::string_view fdn,
                                                   std::span<const std::string> capabilities) const;
  // Changes the host of name; the other values are only logged.
  [[nodiscard]] ctserr::Error UpdateDashboardAgent(std::string_view name, bool iscluster,
                                                   std::string_view host, std::string_view fdn,
                                                   std::span<const std::string> capabilities) const;
  // One page (offset counts from 1) of the non-cluster agents whose name is LIKE
  // "%query%", names descending, each with its latest run.
  [[nodiscard]] AgentHealthResult GetAllAgentsHealth(std::string_view query, std::int64_t limit,
                                                     std::int64_t offset) const;
  [[nodiscard]] HostResult GetAgentFromID(std::string_view agentID) const;
  [[nodiscard]] ListAgentResult ListAgent() const;
  [[nodiscard]] AgentCountResult GetAgentCount() const;

  // Health runs.

  // Whether the agent's latest run is "running", and its id.
  [[nodiscard]] RunningResult IsHealthJobRunning(std::string_view agentID) const;
  [[nodiscard]] StatusResult GetRunStatus(std::uint32_t runID) const;
  // A new "running" run of the agent; its id.
  [[nodiscard]] RunIDResult AddRunHistory(std::string_view agentID, sql::Time startTime) const;
  // Sets the status and the end time (now) of a run.
  [[nodiscard]] ctserr::Error UpdateRunStatus(std::uint32_t runID, std::string_view status) const;
  // Marks the run "failed" (end time now) if it is still "running" and started before
  // startedBefore: a run that no live process can still end. Whether the run was marked.
  [[nodiscard]] FailStaleResult FailStaleRun(std::uint32_t runID, sql::Time startedBefore) const;
  // Stores the overall health and the JSON of the run's result on the agent.
  [[nodiscard]] ctserr::Error UpdateAgentHealth(std::string_view agentID, std::string_view health,
                                                const record::Slice<model::ServiceHealth>& services,
                                                std::int64_t lastRun) const;
  // The stored result of the agent's last completed run.
  [[nodiscard]] ServiceHealthResult GetServiceHealth(std::string_view agentID) const;

  // Inserts one row and returns the identity the server generated for it.
  [[nodiscard]] InsertIDResult InsertWrapperQuery(std::string_view statement,
                                                  std::span<const sql::Value> values) const;

 private:
  // The pool, or sql::ErrDBClosed() when there is none.
  [[nodiscard]] errors::error queryRow(std::string_view statement, std::span<const sql::Value> args,
                                       std::span<const sql::Dest> dest) const;
  [[nodiscard]] sql::DB::QueryReply query(std::string_view statement,
                                          std::span<const sql::Value> args) const;
  [[nodiscard]] sql::DB::ExecReply exec(std::string_view statement,
                                        std::span<const sql::Value> args) const;

  DatastoreType dbType = DatastoreMySQL;
  std::shared_ptr<sql::DB> db;
  context::Ctx ctx;  // bounds the wait for a pool connection; null: no bound
};

// The process-wide handle, created on first use (once, whoever calls first) with type 0 and
// no connection, and never destroyed.
sqlDb* Instance();

// Internal, used by Init. Renews the latest-run view: MySQL replaces it, MS SQL drops and
// creates it (no create when the drop fails); any other type does nothing.
[[nodiscard]] errors::error manageDashbordRunHistoryView(const sqlDb& handle);
// Creates the run-history index when it is missing; any other type does nothing.
[[nodiscard]] errors::error ManageRunHistoryIndex(const sqlDb& handle);
// Step of Init for a secure MySQL address: checks the CA file holds a certificate and the
// client pair loads, then registers the TLS configuration "custom". Failures are logged.
[[nodiscard]] ctserr::Error PrepareMySQLTLS(std::string_view caPath, std::string_view certPath,
                                            std::string_view keyPath);

}  // namespace db
