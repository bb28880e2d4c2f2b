#pragma once
// The logic behind the registration, count and list routes, the health runs, and the host
// look-up that the configuration push uses. Each call takes the process-wide store, logs, and
// hands back the store's results unchanged: what is stored and which agents count is the
// store's business.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/context/context.hpp"
#include "vyr/dashboard/db/datastore.hpp"
#include "vyr/dashboard/model/model.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace listener {

struct AgentCountResult {
  model::AgentCountResp resp;
  ctserr::Error err;
};

// Insert-or-move keyed by name (see db::sqlDb::RegisterAgent). A known agent moved to another
// host is logged as a warning with both hosts and caller, the subject of the token that asked
// for it, and counted (vyr_dashboard_agent_host_changes_total): a token of one agent can move
// every other agent's name to an address of its choosing.
[[nodiscard]] ctserr::Error RegisterAgent(std::string_view name, bool iscluster,
                                          std::string_view host, std::string_view fdn,
                                          std::span<const std::string> capabilities,
                                          std::string_view caller = {});

// The non-cluster agents counted by stored health, with their total. With no agents the
// record's CountByStatus is nil (written as null).
[[nodiscard]] AgentCountResult GetAgentCount();

// Every non-cluster agent; nil (written as null) when there is none.
[[nodiscard]] db::ListAgentResult ListAgent();

// Health runs.

// How long a run may take: the single run's whole logic, and each run of a listing.
inline constexpr std::chrono::milliseconds kRunLimit{14500};
// How often a caller waiting for another caller's run looks at its status.
inline constexpr std::chrono::milliseconds kPollInterval{300};
// A run still "running" this long after its start was left by a process that died mid-run: a
// live run ends within the run limit plus its few statements, each bounded by the database
// time-out (60 s by default), so about 3 minutes at worst. A waiter whose time limit passes on
// such a run marks it failed (see RunHealth).
inline constexpr std::chrono::minutes kStaleRunAge{5};

struct RunHealthResult {
  model::RunHealthResp resp;
  ctserr::Error err;
};

struct GetAllAgentsResult {
  model::GetAllAgentResp resp;
  ctserr::Error err;
};

// One agent's health run under ctx: records a "running" run, asks the agent (bound to ctx),
// stores its answer and marks the run "completed", or "failed" with health "unknown" when the
// agent call fails. When the agent's latest run is still under way, no run starts: the caller
// waits for that run (polling its status) and returns what it stored, or fails when it fails
// or ctx ends. A step after the run is recorded that fails marks the run "failed" too, so that
// no run stays "running" for good; and a waiter whose time limit passes on a run that started
// more than kStaleRunAge ago marks it "failed" before it fails.
[[nodiscard]] RunHealthResult RunHealth(const context::Ctx& ctx, std::string_view agentID);

// Health listings that run their agents at the same time, at most: each holds store lanes,
// database connections and its page's agent calls while it runs (DASHBOARD_LISTINGS).
inline constexpr int kMaxListings = 8;

// The package's settings, as main reads them once.
struct Settings {
  int listings = kMaxListings;  // DASHBOARD_LISTINGS
};

// Takes the package's settings. Called once by main before serving; without it the defaults
// hold.
void Init(const Settings& settings);

// A page of the health listing: runs every agent of the page at once under one deadline
// (kRunLimit from now), then reads the page again. The first agent's result is the answer's
// "health" (and its failure's code "err"); the others show in the page as stored. The runs
// wait for a turn among the listings running (kMaxListings): a listing whose deadline passes,
// or whose context ends, before its turn runs no agent, answers the page as stored, and shows
// ErrContactingAgentFailed in "err".
[[nodiscard]] GetAllAgentsResult GetAllAgents(const context::Ctx& ctx, std::string_view query,
                                              std::int64_t limit, std::int64_t offset);

// The registered host of the agent with that id.
[[nodiscard]] db::HostResult GetAgentHost(std::string_view agentID);

}  // namespace listener
