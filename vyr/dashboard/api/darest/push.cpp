#include "vyr/dashboard/api/darest/push.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/exec/exec.hpp"
#include "platform/lifetime/immortal.hpp"
#include "vyr/dashboard/api/darest/metrics.hpp"
#include "vyr/dashboard/listener/mgmthandler.hpp"
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/czk/agentinfo.hpp"

namespace darest {
namespace {

const clog::LogFields kModifyLog{.module = "CONFIG", .action = "MODIFY"};

// A pass waits this long for an agent's connection before it goes on to the next agent and
// leaves that call to finish on its own: an address that never answers then holds the agents
// after it back for this long instead of the connect time-out. Calls that do connect are
// waited for, so agents that answer still get their pushes one after the other.
constexpr std::chrono::milliseconds kConnectWait{500};
// Calls left to finish on their own at once, at most; the pass waits for one to end first.
constexpr int kMaxSetAside = 64;

// Whether a background pass runs, and whether another one was asked for meanwhile; the agents
// whose latest push failed, which the next pass tries after the others.
struct PushState {
  std::mutex mu;
  bool running = false;
  bool again = false;
  std::set<std::string, std::less<>> failed;
};

PushState& pushState() {
  static lifetime::Immortal<PushState> state;  // a pass may still run while the process ends
  return *state;
}

// Counts a push's outcome and remembers whether the agent's latest push failed.
void recordOutcome(std::string_view agentID, const errors::error& err) {
  (err ? stats::pushesFailed : stats::pushesOK).Inc();
  PushState& s = pushState();
  std::lock_guard lock(s.mu);
  if (err) {
    s.failed.emplace(agentID);
  } else if (auto it = s.failed.find(agentID); it != s.failed.end()) {
    s.failed.erase(it);
  }
}

// The agents in list order, those whose latest push failed moved after the others (in their
// list order too); agents no longer listed are forgotten.
std::vector<const model::ListAgent*> passOrder(const std::vector<model::ListAgent>& agents) {
  std::vector<const model::ListAgent*> order;
  for (const model::ListAgent& a : agents) order.push_back(&a);
  PushState& s = pushState();
  std::lock_guard lock(s.mu);
  std::set<std::string, std::less<>> listed;
  for (const model::ListAgent& a : agents) {
    if (s.failed.contains(a.AgentID)) listed.insert(a.AgentID);
  }
  s.failed.swap(listed);
  std::stable_partition(order.begin(), order.end(),
                        [&](const model::ListAgent* a) { return !s.failed.contains(a->AgentID); });
  return order;
}

// One pass's calls that were left to finish on their own.
struct SetAside {
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;
};

// One agent's call in a pass: its connection and its end, as the agent client reports them.
struct PassCall {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  bool done = false;
  bool setAside = false;
  errors::error err;
};

// Sends config to the agent at host within a pass: waits for the result once the call has
// its connection; a call still without one after kConnectWait is left to finish on its own
// (its outcome is recorded when it ends) and nullopt says so.
std::optional<errors::error> sendInPass(const std::shared_ptr<SetAside>& aside,
                                        const std::string& agentID, std::string_view host,
                                        const czk::AgtVyrInfo& config) {
  auto call = std::make_shared<PassCall>();
  vyr2agent::StartSetAgentConfig(
      host, config,
      [call] {
        std::lock_guard lock(call->mu);
        call->connected = true;
        call->cv.notify_all();
      },
      [call, aside, agentID](errors::error err) {
        bool setAside = false;
        {
          std::lock_guard lock(call->mu);
          call->done = true;
          call->err = err;
          setAside = call->setAside;
          call->cv.notify_all();
        }
        if (!setAside) return;
        recordOutcome(agentID, err);
        std::lock_guard lock(aside->mu);
        --aside->left;
        aside->cv.notify_all();
      });
  std::unique_lock lock(call->mu);
  call->cv.wait_for(lock, kConnectWait, [&] { return call->done || call->connected; });
  if (!call->done && !call->connected) {
    call->setAside = true;
    std::lock_guard asideLock(aside->mu);
    ++aside->left;
    return std::nullopt;
  }
  call->cv.wait(lock, [&] { return call->done; });
  return call->err;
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

// Sends an agent its configuration: the outcome, or nullopt when the call goes on on its own.
using Send = std::function<std::optional<errors::error>(std::string_view host,
                                                        const czk::AgtVyrInfo& config)>;

static std::optional<errors::error> pushConfig(std::string_view name, std::string_view agentID,
                                               std::string_view address, bool skipagentspecific,
                                               const Send& send);

errors::error UpdateDashboardConfig2SpecificAgent(std::string_view name, std::string_view agentID,
                                                  std::string_view address,
                                                  bool skipagentspecific) {
  errors::error err = *pushConfig(name, agentID, address, skipagentspecific,
                                  [](std::string_view host, const czk::AgtVyrInfo& config) {
                                    return std::optional(vyr2agent::SetAgentConfig(host, config));
                                  });
  recordOutcome(agentID, err);
  return err;
}

// One agent's push, counted by its caller.
static std::optional<errors::error> pushConfig(std::string_view name, std::string_view agentID,
                                               std::string_view address, bool skipagentspecific,
                                               const Send& send) {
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
  return send(host, config);
}

void UpdateDashboardConfig2AllAgents() {
  db::ListAgentResult agents = listener::ListAgent();
  if (agents.err) {
    kModifyLog.Error("Error while getting all agents info from database");
    return;
  }
  auto aside = std::make_shared<SetAside>();
  for (const model::ListAgent* agent : passOrder(agents.list.Vec())) {
    {
      std::unique_lock lock(aside->mu);
      aside->cv.wait(lock, [&] { return aside->left < kMaxSetAside; });
    }
    const std::string_view host = agent->Host;
    const std::string_view name = host.substr(0, host.find(':'));
    const std::string& id = agent->AgentID;
    const std::optional<errors::error> outcome = pushConfig(
        name, id, host, false, [&](std::string_view to, const czk::AgtVyrInfo& config) {
          return sendInPass(aside, id, to, config);
        });
    if (outcome) recordOutcome(id, *outcome);
  }
  // The pass ends with its last call, so that the next pass never overtakes it at an agent.
  std::unique_lock lock(aside->mu);
  aside->cv.wait(lock, [&] { return aside->left == 0; });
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
