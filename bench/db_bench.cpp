// The run check (IsHealthJobRunning) against a run history of 100,000 rows over 1,000 agents,
// with the (agentid, id) index that the bootstrap creates and without it, next to a bare
// round trip over the same pool (the floor on a loaded machine).
//
// Needs the MariaDB of the local stack: source <stack dir>/stack.env first (VYR_TEST_DB_HOST,
// _PORT, _USER, _PASS). It empties and refills the tables of QELDashboard, so never point it
// at a database that holds data you want.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/zk/zk.hpp"
#include "vyr/dashboard/db/datastore.hpp"
#include "vyr/shared/czk/czk.hpp"

namespace {

constexpr int kAgents = 1000;
constexpr int kRuns = 100000;
constexpr int kRowsPerInsert = 1000;

db::sqlDb gStore;

std::string AgentID(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "bench-agent-%04d", i);
  return id;
}

bool Exec(const std::string& statement) {
  errors::error err = gStore.Pool()->Exec(statement).err;
  if (err) std::fprintf(stderr, "%s: %s\n", statement.c_str(), errors::Text(err).c_str());
  return err == nullptr;
}

// Every agent's runs are "completed" but for its last one, which is still "running" for
// every other agent.
bool Seed() {
  if (!Exec("DELETE FROM dashboard_runhistory") || !Exec("DELETE FROM dashboard_agents")) {
    return false;
  }
  std::string agents = "INSERT INTO dashboard_agents (id, name, iscluster, host, fdn) VALUES ";
  for (int i = 0; i < kAgents; ++i) {
    agents += (i ? ",('" : "('") + AgentID(i) + "','" + AgentID(i) + "',0,'h','f')";
  }
  if (!Exec(agents)) return false;
  for (int from = 0; from < kRuns; from += kRowsPerInsert) {
    std::string runs = "INSERT INTO dashboard_runhistory (agentid, status, starttime) VALUES ";
    for (int r = from; r < from + kRowsPerInsert; ++r) {
      const bool last = r >= kRuns - kAgents;
      const char* status = last && r % 2 == 0 ? "running" : "completed";
      runs += (r > from ? ",('" : "('") + AgentID(r % kAgents) + "','" + status +
              "','2024-01-01 00:00:00')";
    }
    if (!Exec(runs)) return false;
  }
  // Fresh statistics, as a history that grew run by run would have; right after a bulk load
  // the optimizer may still plan with the empty table's.
  return Exec("ANALYZE TABLE dashboard_agents, dashboard_runhistory");
}

void IsHealthJobRunning(benchmark::State& state, bool withIndex) {
  const bool ready =
      withIndex ? Exec(
                      "CREATE INDEX IF NOT EXISTS ix_runhistory_agent_id ON dashboard_runhistory "
                      "(agentid, id)")
                : Exec("DROP INDEX IF EXISTS ix_runhistory_agent_id ON dashboard_runhistory");
  if (!ready) {
    state.SkipWithError("index statement failed");
    return;
  }
  std::vector<std::string> ids;
  for (int i = 0; i < kAgents; ++i) ids.push_back(AgentID(i));
  std::size_t next = 0;
  std::int64_t running = 0;
  for (auto _ : state) {
    db::RunningResult r = gStore.IsHealthJobRunning(ids[next++ % ids.size()]);
    if (r.err) {
      state.SkipWithError(errors::Text(r.err).c_str());
      return;
    }
    running += r.running ? 1 : 0;
  }
  benchmark::DoNotOptimize(running);
}

// The floor under both: one round trip of a statement that does no work, over the same pool.
void RoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    std::int64_t one = 0;
    if (errors::error err = gStore.Pool()->QueryRow("SELECT ?", 1).Scan(&one)) {
      state.SkipWithError(errors::Text(err).c_str());
      return;
    }
    benchmark::DoNotOptimize(one);
  }
}

}  // namespace

BENCHMARK(RoundTrip)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(IsHealthJobRunning, with_index, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(IsHealthJobRunning, without_index, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* host = std::getenv("VYR_TEST_DB_HOST");
  const char* port = std::getenv("VYR_TEST_DB_PORT");
  const char* user = std::getenv("VYR_TEST_DB_USER");
  const char* pass = std::getenv("VYR_TEST_DB_PASS");
  if (!host || !port || !user || !pass) {
    std::fprintf(stderr,
                 "db_bench needs the local stack's MariaDB: VYR_TEST_DB_HOST, _PORT, _USER and "
                 "_PASS are not all set (source <stack dir>/stack.env)\n");
    return 2;
  }
  // The bootstrap reads its settings as the service does: the tree (in memory here, with an
  // empty "dburi") and then DB_URI, DB_USER and DB_PASS.
  zk::FakeServer tree;
  if (czk::SetConnForTesting(tree.NewConn()) != nullptr ||
      czk::initzNode(czk::kRootPath, "") != nullptr ||
      czk::initzNode(czk::kVyrPath, "") != nullptr ||
      czk::initzNode(czk::kConfigPath, "") != nullptr) {
    std::fprintf(stderr, "in-memory tree set-up failed\n");
    return 1;
  }
  ::setenv("DB_URI", (std::string(host) + ":" + port).c_str(), 1);
  ::setenv("DB_USER", user, 1);
  ::setenv("DB_PASS", pass, 1);
  if (ctserr::Error err = gStore.Init()) {
    std::fprintf(stderr, "Init: %s\n", errors::Text(err).c_str());
    return 1;
  }
  if (!Seed()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Leave the schema as the bootstrap makes it, and the tables empty.
  const bool restored = Exec(
                            "CREATE INDEX IF NOT EXISTS ix_runhistory_agent_id ON "
                            "dashboard_runhistory (agentid, id)") &&
                        Exec("DELETE FROM dashboard_runhistory") &&
                        Exec("DELETE FROM dashboard_agents");
  benchmark::Shutdown();
  czk::ResetForTesting();
  return restored ? 0 : 1;
}
