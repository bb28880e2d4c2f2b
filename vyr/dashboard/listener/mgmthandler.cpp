/*
 * Registers agents, counts them, lists them and looks up an agent's host, each as a thin pass over
 * the database instance with log lines around it. Registration also reports host moves: the store
 * fills in the previous host when a known agent registers from another one. That move increments
 * the host-change counter and logs a warning naming the caller. Store errors go back to the caller
 * as they came.
 */
#include "vyr/dashboard/listener/mgmthandler.hpp"

#include <utility>
#include <vector>

#include "platform/errors/clip.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/record/record.hpp"
#include "vyr/dashboard/listener/metrics.hpp"
#include "vyr/shared/clog/clog.hpp"

namespace listener {

ctserr::Error RegisterAgent(std::string_view name, bool iscluster, std::string_view host,
                            std::string_view fdn, std::span<const std::string> capabilities,
                            std::string_view caller) {
  // The same five values as a record, for the log lines.
  const model::RegisterAgentReq agent{
      .Name = std::string(name),
      .Iscluster = iscluster,
      .Host = std::string(host),
      .Fdn = std::string(fdn),
      .Capabilities = record::Slice<std::string>(
          std::vector<std::string>(capabilities.begin(), capabilities.end())),
  };
  clog::Debugf("Register Agent %+v", agent);
  // Filled in by the store only when it reports a move; an empty string after the call means no
  // move is counted or logged.
  std::string movedFrom;
  if (ctserr::Error err =
          db::Instance()->RegisterAgent(name, iscluster, host, fdn, capabilities, &movedFrom)) {
    clog::Errorf("Error while registering agent %+v with error %s", agent, err->Error());
    return err;
  }
  if (!movedFrom.empty()) {
    stats::hostChanges.Inc();
    // Quoted and clipped: every value came from a caller.
    clog::Warn(gofmt::Sprintf("Agent %q moved from host %q to %q by a registration of %q",
                              errors::Clip(name, 256), errors::Clip(movedFrom, 512),
                              errors::Clip(host, 512), errors::Clip(caller, 256)));
  }
  clog::Debugf("Agent %+v registartion complete ", agent);
  return nullptr;
}

AgentCountResult GetAgentCount() {
  db::AgentCountResult count = db::Instance()->GetAgentCount();
  // Built whether or not the store failed, so the caller gets the fields together with err.
  AgentCountResult out{
      .resp = {.AgentCount = count.total, .CountByStatus = std::move(count.list)},
      .err = std::move(count.err),
  };
  clog::Debugf("Response for agent count is %+v ", out.resp);
  return out;
}

db::ListAgentResult ListAgent() {
  db::ListAgentResult agents = db::Instance()->ListAgent();
  clog::Debugf("Response for list agent is %+v ", agents.list);
  return agents;
}

db::HostResult GetAgentHost(std::string_view agentID) {
  db::HostResult host = db::Instance()->GetAgentFromID(agentID);
  // Only a failed lookup is logged here; the result goes back unchanged either way.
  if (host.err) clog::Errorf("Unable to get host from db for agent ID %s: %v", agentID, host.err);
  return host;
}

}  // namespace listener
