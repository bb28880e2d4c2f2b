#include "vyr/dashboard/api/darest/routes.hpp"

#include <memory>
#include <string>
#include <utility>

#include "platform/lifetime/immortal.hpp"
#include "vyr/dashboard/api/darest/start.hpp"
#include "vyr/microservices/auth/cjwt/cjwtclient/middleware.hpp"
#include "vyr/microservices/common/api/rest/middleware.hpp"

namespace darest {
namespace {

// The service's routes, in the router's order.
// clang-format off
constexpr RouteRow kRoutes[] = {
    // Liveness only logs and answers, so it runs on the network thread that read it.
    {"DashboardHealthCheck", "POST", "/api/v1/dashboard/isalive",
     dashboardHealth, RunsOn::NetworkThread, Access::Open()},
    // The others reach the store (and the health runs the agents).
    {"RegisterDashboardAgent", "POST", "/api/v1/dashboard/register",
     registerAgent, RunsOn::Executor, Access::Role("server")},
    {"GetAllAgent", "POST", "/api/v1/dashboard/getallagents",
     getAllAgents, RunsOn::Executor, Access::Role("readadmin")},
    {"RunHealth", "POST", "/api/v1/dashboard/runhealth",
     runHealth, RunsOn::Executor, Access::Role("readadmin")},
    {"AgentCount", "POST", "/api/v1/dashboard/getagentcount",
     agentCount, RunsOn::Executor, Access::Role("readadmin")},
    {"ListAgent", "POST", "/api/v1/dashboard/listagent",
     listAgents, RunsOn::Executor, Access::Role("readadmin")},
    // The dashboard configuration in the tree, and the pushes to the agents.
    {"GetAllAgentDashboardSpecConfig", "POST", "/api/v1/dashboard/getalldashboardspecconfig",
     getAllAgentConfigs, RunsOn::Executor, Access::Role("readadmin")},
    {"SetDefaultDashboardSpecConfig", "POST", "/api/v1/dashboard/setdefaultdashboardspecconfig",
     setDefaultConfig, RunsOn::Executor, Access::Role("executeadmin")},
    {"GetDefaultDashboardSpecConfig", "POST", "/api/v1/dashboard/getdefaultdashboardspecconfig",
     getDefaultConfig, RunsOn::Executor, Access::Role("readadmin")},
    {"SetAgentDashboardSpecConfig", "POST", "/api/v1/dashboard/setagtdashboardspecconfig",
     setAgentConfig, RunsOn::Executor, Access::Role("executeadmin")},
    {"GetAgentDashboardSpecConfig", "POST", "/api/v1/dashboard/getagtdashboardspecconfig",
     getAgentConfig, RunsOn::Executor, Access::Role("readadmin")},
    {"DelAgentDashboardSpecConfig", "POST", "/api/v1/dashboard/delagtdashboardspecconfig",
     deleteAgentConfig, RunsOn::Executor, Access::Role("executeadmin")},
};
// clang-format on

// Built once per Do, before the server listens; read-only while it serves.
std::vector<rest::Route>& routes() {
  static lifetime::Immortal<std::vector<rest::Route>> table;
  return *table;
}

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// The router matches the decoded path and the token check looks up the escaped one with one
// trailing "/" cut: a path serves as written only when all three are the same text.
bool servedAsWritten(std::string_view path) {
  return path.starts_with('/') && !path.ends_with('/') && rest::cleanPath(path) == path &&
         rest::EscapePath(path) == path;
}

}  // namespace

std::span<const RouteRow> RouteRows() {
  return kRoutes;
}

errors::error CheckRoutes(std::span<const RouteRow> rows) {
  const cjwtclient::RoleTable& roles = cjwtclient::RoleImplications();
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    const std::string route = "route " + quoted(row->name);
    if (row->serve == nullptr) return errors::New(route + " has no handler");
    if (!servedAsWritten(row->path)) {
      return errors::New(route + ": path " + quoted(row->path) +
                         " is not served as written (it must be rooted and clean, with no "
                         "trailing \"/\" and nothing to escape)");
    }
    for (auto earlier = rows.begin(); earlier != row; ++earlier) {
      if (earlier->path == row->path) {
        return errors::New(route + ": path " + quoted(row->path) + " is declared by route " +
                           quoted(earlier->name) + " too");
      }
    }
    if (row->access.tokenChecked && !roles.contains(row->access.role)) {
      return errors::New(route + ": no token role satisfies role " + quoted(row->access.role));
    }
  }
  return nullptr;
}

cjwtclient::RulesTable AccessRules(std::span<const RouteRow> rows) {
  cjwtclient::RulesTable rules;
  for (const RouteRow& row : rows) {
    if (row.access.tokenChecked) {
      rules.emplace(std::string(row.path), cjwtclient::Rule{"f", std::string(row.access.role)});
    }
  }
  return rules;
}

errors::error routesInit() {
  std::vector<rest::Route>& table = routes();
  table.clear();
  if (errors::error err = CheckRoutes(kRoutes)) return err;
  const std::shared_ptr<HTTPRest> front = ProcessHTTPRest();
  if (!front) return nullptr;

  // Adapters in list order, the last one outermost: WithContext, then ContextErrorAdapter,
  // then (on the token-checked routes) ValidateAuthToken, then the handler.
  const std::vector<rest::Adapter> open = {rest::ContextErrorAdapter, rest::WithContext};
  const std::vector<rest::Adapter> guarded = {cjwtclient::ValidateAuthToken(AccessRules(kRoutes)),
                                              rest::ContextErrorAdapter, rest::WithContext};
  for (const RouteRow& row : kRoutes) {
    http::Handler serve = [fn = row.serve](http::ResponseWriter& w, http::Request& r) {
      Serve(fn, w, r);
    };
    table.push_back(
        {.Name = std::string(row.name),
         .Method = std::string(row.method),
         .Pattern = std::string(row.path),
         .Handler = rest::Adapt(std::move(serve), row.access.tokenChecked ? guarded : open),
         .Inline = row.runsOn == RunsOn::NetworkThread});
  }
  return nullptr;
}

const std::vector<rest::Route>& RouteTable() {
  return routes();
}

}  // namespace darest
