#pragma once
// The logic behind the registration, count and list routes, and the host look-up that the
// configuration push uses. Each call takes the process-wide store, runs one operation, logs,
// and hands back the store's result unchanged: what is stored and which agents count is the
// store's business.

#include <span>
#include <string>
#include <string_view>

#include "vyr/dashboard/db/datastore.hpp"
#include "vyr/dashboard/model/model.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace listener {

struct AgentCountResult {
  model::AgentCountResp resp;
  ctserr::Error err;
};

// Insert-or-move keyed by name (see db::sqlDb::RegisterAgent).
[[nodiscard]] ctserr::Error RegisterAgent(std::string_view name, bool iscluster,
                                          std::string_view host, std::string_view fdn,
                                          std::span<const std::string> capabilities);

// The non-cluster agents counted by stored health, with their total. With no agents the
// record's CountByStatus is nil (written as null).
[[nodiscard]] AgentCountResult GetAgentCount();

// Every non-cluster agent; nil (written as null) when there is none.
[[nodiscard]] db::ListAgentResult ListAgent();

// The registered host of the agent with that id.
[[nodiscard]] db::HostResult GetAgentHost(std::string_view agentID);

}  // namespace listener
