#include "vyr/dashboard/api/darest/push.hpp"

#include <mutex>
#include <string>

#include "platform/exec/exec.hpp"
#include "platform/lifetime/immortal.hpp"
#include "platform/metrics/metrics.hpp"
#include "vyr/dashboard/listener/mgmthandler.hpp"
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/czk/agentinfo.hpp"

namespace darest {
namespace {

const clog::LogFields kModifyLog{.module = "CONFIG", .action = "MODIFY"};

metrics::Counter& pushesOf(std::string_view outcome) {
  return metrics::Default().NewCounter("vyr_dashboard_config_pushes_total",
                                       "Configuration pushes to agents, by outcome.",
                                       {{"outcome", std::string(outcome)}});
}
metrics::Counter& pushesOK = pushesOf("ok");
metrics::Counter& pushesFailed = pushesOf("failed");

// Whether a background pass runs, and whether another one was asked for meanwhile.
struct PushState {
  std::mutex mu;
  bool running = false;
  bool again = false;
};

PushState& pushState() {
  static lifetime::Immortal<PushState> state;  // a pass may still run while the process ends
  return *state;
}

void pushPasses() {
  PushState& s = pushState();
  for (;;) {
    UpdateDashboardConfig2AllAgents();
    std::lock_guard lock(s.mu);
    if (!s.again) {
      s.running = false;
      return;
    }
    s.again = false;
  }
}

}  // namespace

static errors::error pushConfig(std::string_view name, std::string_view agentID,
                                std::string_view address, bool skipagentspecific);

errors::error UpdateDashboardConfig2SpecificAgent(std::string_view name, std::string_view agentID,
                                                  std::string_view address,
                                                  bool skipagentspecific) {
  errors::error err = pushConfig(name, agentID, address, skipagentspecific);
  (err ? pushesFailed : pushesOK).Inc();
  return err;
}

// One agent's push, counted by its caller.
static errors::error pushConfig(std::string_view name, std::string_view agentID,
                                std::string_view address, bool skipagentspecific) {
  kModifyLog.Debugf("Agent specific dashboard params:name :%s  id :%s  uri :%s skipagentspecific : %v",
                    name, agentID, address, skipagentspecific);
  auto [config, err] = czk::GetAgentConfig(name);
  if (err) {
    kModifyLog.Errorf("Error while getting agent configuration from config store for name %s id %s",
                      name, agentID);
    return err;
  }
  std::string host(address);
  if (host.empty()) {
    db::HostResult found = listener::GetAgentHost(agentID);
    if (found.err) {
      kModifyLog.Errorf("Error while getting host url from DB for agent %s", name);
      return found.err;
    }
    host = std::move(found.host);
  }
  kModifyLog.Debugf("Updating for agent %s %v", name, config);
  return vyr2agent::SetAgentConfig(host, config);
}

void UpdateDashboardConfig2AllAgents() {
  db::ListAgentResult agents = listener::ListAgent();
  if (agents.err) {
    kModifyLog.Error("Error while getting all agents info from database");
    return;
  }
  for (const model::ListAgent& agent : agents.list.Vec()) {
    const std::string_view host = agent.Host;
    const std::string_view name = host.substr(0, host.find(':'));
    (void)UpdateDashboardConfig2SpecificAgent(name, agent.AgentID, host, false);
  }
}

void StartPushToAllAgents() {
  PushState& s = pushState();
  {
    std::lock_guard lock(s.mu);
    if (s.running) {
      s.again = true;
      return;
    }
    s.running = true;
  }
  exec::Go(pushPasses);
}

}  // namespace darest
