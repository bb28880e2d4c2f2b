#pragma once
// The configuration pushes: an agent's effective configuration (its own record completed
// from the default, with the global record) sent to the agent after the dashboard changed it.

#include <string_view>

#include "platform/errors/errors.hpp"

namespace darest {

// Pushes the configuration of record `name` to the agent at address (looked up by agentID
// when empty). skipagentspecific is only logged.
[[nodiscard]] errors::error UpdateDashboardConfig2SpecificAgent(std::string_view name,
                                                                std::string_view agentID,
                                                                std::string_view address,
                                                                bool skipagentspecific);

// One pass over every registered non-cluster agent, in list order, one after the other: each
// gets the configuration of the record named by its host up to the first ":". A failure is
// logged and the next agent follows. Agents whose latest push failed come after the others;
// an agent whose connection is not open after half a second is left to finish on its own
// while the pass goes on (so that dead addresses do not hold the others back for their
// connect time-out each), and the pass ends when its last call has.
void UpdateDashboardConfig2AllAgents();

// Runs UpdateDashboardConfig2AllAgents in the background, one pass at a time: a request that
// arrives during a pass makes one more pass follow it (requests during a pass coalesce into
// that one), so that after a burst of changes every agent ends with the configuration of the
// last change. Returns at once.
void StartPushToAllAgents();

}  // namespace darest
