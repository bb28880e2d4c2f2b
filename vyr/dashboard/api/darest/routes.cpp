#include <memory>
#include <utility>
#include <vector>

#include "vyr/dashboard/api/darest/start.hpp"
#include "vyr/microservices/auth/cjwt/cjwtclient/middleware.hpp"
#include "vyr/microservices/common/api/rest/middleware.hpp"

namespace darest {
namespace {

// Built once per Do, before the server listens; read-only while it serves.
std::vector<rest::Route>& routes() {
  static auto* table = new std::vector<rest::Route>;
  return *table;
}

// Which token role may call which path. The liveness path has no row: its route runs no
// token check.
cjwtclient::RulesTable accessRules() {
  return {
      {"/api/v1/dashboard/register", {"f", "server"}},
      {"/api/v1/dashboard/getallagents", {"f", "readadmin"}},
      {"/api/v1/dashboard/runhealth", {"f", "readadmin"}},
      {"/api/v1/dashboard/getagentcount", {"f", "readadmin"}},
      {"/api/v1/dashboard/listagent", {"f", "readadmin"}},
      {"/api/v1/dashboard/setagtdashboardspecconfig", {"f", "executeadmin"}},
      {"/api/v1/dashboard/getagtdashboardspecconfig", {"f", "readadmin"}},
      {"/api/v1/dashboard/delagtdashboardspecconfig", {"f", "executeadmin"}},
      {"/api/v1/dashboard/getalldashboardspecconfig", {"f", "readadmin"}},
      {"/api/v1/dashboard/setdefaultdashboardspecconfig", {"f", "executeadmin"}},
      {"/api/v1/dashboard/getdefaultdashboardspecconfig", {"f", "readadmin"}},
  };
}

template <class H>
http::Handler serve(std::shared_ptr<H> h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) { h->ServeHTTP(w, r); };
}

}  // namespace

void routesInit() {
  std::vector<rest::Route>& table = routes();
  table.clear();
  const std::shared_ptr<HTTPRest> h = processHTTPRest();
  if (!h) return;

  // Adapters in list order, the last one outermost: WithContext, then ContextErrorAdapter,
  // then (on the token-checked routes) ValidateAuthToken, then the handler.
  const std::vector<rest::Adapter> open = {rest::ContextErrorAdapter, rest::WithContext};
  const std::vector<rest::Adapter> guarded = {cjwtclient::ValidateAuthToken(accessRules()),
                                              rest::ContextErrorAdapter, rest::WithContext};
  // Liveness only logs and answers, so it runs on the network thread that read it.
  table = {
      {"DashboardHealthCheck", "POST", "/api/v1/dashboard/isalive",
       rest::Adapt(serve(h->DashboardHealth), open), /*Inline=*/true},
      // The token-checked routes, in their table order, all wrapped with `guarded`. They reach
      // the store, so they run on the executor.
      {"RegisterDashboardAgent", "POST", "/api/v1/dashboard/register",
       rest::Adapt(serve(h->RegisterAgent), guarded)},
      // "GetAllAgent" and "RunHealth" come here.
      {"AgentCount", "POST", "/api/v1/dashboard/getagentcount",
       rest::Adapt(serve(h->GetNumberOfAgents), guarded)},
      {"ListAgent", "POST", "/api/v1/dashboard/listagent",
       rest::Adapt(serve(h->ListAgents), guarded)},
      // Rows 6 to 11 (the dashboard configuration) follow here.
  };
}

const std::vector<rest::Route>& routeTable() {
  return routes();
}

}  // namespace darest
