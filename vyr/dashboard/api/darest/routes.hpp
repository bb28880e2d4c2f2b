#pragma once
// The route table: one row declares a route once (name, method, path, the function that
// serves it, the thread it runs on, who may call it). The router's table and the token
// check's access rules are both built from these rows when Do starts, so a path is written in
// one place. Adding a route is a row here and its function in handlers.hpp.

#include <span>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"
#include "vyr/dashboard/api/darest/handlers.hpp"
#include "vyr/microservices/auth/cjwt/cjwtclient/rules.hpp"
#include "vyr/microservices/common/api/rest/router.hpp"

namespace darest {

// Where a route's chain runs. NetworkThread only for a chain that never blocks (see
// rest::Route::Inline); anything that reaches the store, the tree or an agent runs on the
// executor.
enum class RunsOn { Executor, NetworkThread };

// Who may call a route: anyone, with no token check, or a caller whose verified token has a
// role that satisfies `role` (cjwtclient::RoleImplications).
struct Access {
  bool tokenChecked = false;
  std::string_view role;

  static constexpr Access Open() { return {}; }
  static constexpr Access Role(std::string_view role) { return {true, role}; }
};

struct RouteRow {
  std::string_view name;
  std::string_view method;
  std::string_view path;  // the exact request path: the router and the access rules key on it
  RouteFunc serve;
  RunsOn runsOn;
  Access access;
};

// The service's routes, in the router's order.
[[nodiscard]] std::span<const RouteRow> RouteRows();

// nullptr when every row can be served as declared; otherwise the first fault found: a row
// without a handler, a path that the router or the token check would not see as written, a
// path declared twice, a role that no token role satisfies.
[[nodiscard]] errors::error CheckRoutes(std::span<const RouteRow> rows);

// The access rules of the token-checked rows: each path covers itself alone (flag "f") and
// names the row's role.
[[nodiscard]] cjwtclient::RulesTable AccessRules(std::span<const RouteRow> rows);

// Checks RouteRows() and fills the route table from the process-wide instance (left empty
// when there is none yet); Do calls it and does not serve when it fails.
[[nodiscard]] errors::error routesInit();

// The route table as routesInit left it.
[[nodiscard]] const std::vector<rest::Route>& RouteTable();

}  // namespace darest
