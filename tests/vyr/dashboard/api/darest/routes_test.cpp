// The route table as declared: who may call each route, and the start-up check that refuses
// a table the router and the token check could not serve as written.

#include "vyr/dashboard/api/darest/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/log_capture.hpp"
#include "vyr/dashboard/api/darest/start.hpp"

namespace {

using darest::Access;
using darest::RouteRow;
using darest::RunsOn;

TEST(RouteTable, EachRoleOnEachRoute) {
  testsupport::LogCapture log;
  // The shipped table must pass the start-up check before its access rules are built; each route
  // is then tried with a token that carries one of the four roles at a time.
  ASSERT_EQ(darest::CheckRoutes(darest::RouteRows()), nullptr);
  const cjwtclient::RulesTable rules = darest::AccessRules(darest::RouteRows());

  // Read-only routes admit all three admin roles; the set, default-set and delete routes below
  // admit only executeadmin and rootadmin.
  const std::set<std::string> admins = {"readadmin", "executeadmin", "rootadmin"};
  // The roles a token may carry on each route; none for a route without a token check.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"/api/v1/dashboard/isalive", {}},
      {"/api/v1/dashboard/register", {"server"}},
      {"/api/v1/dashboard/getallagents", admins},
      {"/api/v1/dashboard/runhealth", admins},
      {"/api/v1/dashboard/getagentcount", admins},
      {"/api/v1/dashboard/listagent", admins},
      {"/api/v1/dashboard/getalldashboardspecconfig", admins},
      {"/api/v1/dashboard/setdefaultdashboardspecconfig", {"executeadmin", "rootadmin"}},
      {"/api/v1/dashboard/getdefaultdashboardspecconfig", admins},
      {"/api/v1/dashboard/setagtdashboardspecconfig", {"executeadmin", "rootadmin"}},
      {"/api/v1/dashboard/getagtdashboardspecconfig", admins},
      {"/api/v1/dashboard/delagtdashboardspecconfig", {"executeadmin", "rootadmin"}},
  };
  // With the membership check below, equal sizes mean the table and this map list the same paths,
  // since the check above already refused any duplicate path.
  EXPECT_EQ(darest::RouteRows().size(), allowed.size());
  for (const RouteRow& row : darest::RouteRows()) {
    const std::string path(row.path);
    ASSERT_TRUE(allowed.contains(path)) << path;
    // A route carries a token check exactly when some role is allowed on it, so isalive, with its
    // empty set, must be declared open.
    EXPECT_EQ(row.access.tokenChecked, !allowed.at(path).empty()) << path;
    for (const std::string role : {"readadmin", "executeadmin", "rootadmin", "server"}) {
      cjwtclient::jwt::MapClaims claims;
      // The claims come from parsing JSON where "roles" is a single string, e.g.
      // {"roles":"server"}.
      ASSERT_EQ(json::Unmarshal(R"({"roles":")" + role + R"("})", claims), nullptr);
      // On the open isalive route every role expects false here, because its allowed set is empty.
      EXPECT_EQ(cjwtclient::ValidateAuthorization(rules, path, claims),
                allowed.at(path).contains(role))
          << role << " on " << path;
    }
  }
}

// Every row built here is a POST served by darest::listAgents on the executor and guarded by
// readadmin unless told otherwise, so a case differs only in name, path and access.
RouteRow makeRow(std::string_view name, std::string_view path,
                 Access access = Access::Role("readadmin")) {
  return {name,  "POST", path, darest::listAgents, RunsOn::Executor,
          access};
}

TEST(RouteTable, CheckNamesTheFirstFault) {
  // The tail shared by every path-rejection message; each path case prefixes it with the route
  // name and the quoted path.
  const std::string unserved =
      " is not served as written (it must be rooted and clean, with no trailing \"/\" and "
      "nothing to escape)";
  // A row that is valid except that its handler is cleared, so the check can only fail on the
  // missing handler.
  RouteRow noHandler = makeRow("Bare", "/api/v1/x");
  noHandler.serve = nullptr;
  struct Case {
    std::vector<RouteRow> rows;
    std::string fault;  // "" for none
  };
  // The first table passes: an open, a guarded and a server row. The path cases cover no leading
  // slash, a doubled slash, a dot segment, a trailing slash, a space and a query. A duplicate is
  // reported at the later row C and names A, even though its access differs. Role names are
  // matched case by case, so "ReadAdmin" and "" are refused.
  const Case cases[] = {
      {{makeRow("Open", "/api/v1/x", Access::Open()), makeRow("Guarded", "/api/v1/y"),
        makeRow("Server", "/api/v1/z", Access::Role("server"))},
       ""},
      {{noHandler}, R"(route "Bare" has no handler)"},
      {{makeRow("A", "api/v1/x")}, R"(route "A": path "api/v1/x")" + unserved},
      {{makeRow("A", "/api/v1//x")}, R"(route "A": path "/api/v1//x")" + unserved},
      {{makeRow("A", "/api/v1/./x")}, R"(route "A": path "/api/v1/./x")" + unserved},
      {{makeRow("A", "/api/v1/x/")}, R"(route "A": path "/api/v1/x/")" + unserved},
      {{makeRow("A", "/api/v1/a b")}, R"(route "A": path "/api/v1/a b")" + unserved},
      {{makeRow("A", "/api/v1/x?y")}, R"(route "A": path "/api/v1/x?y")" + unserved},
      {{makeRow("A", "/api/v1/x"), makeRow("B", "/api/v1/y"),
        makeRow("C", "/api/v1/x", Access::Open())},
       R"(route "C": path "/api/v1/x" is declared by route "A" too)"},
      {{makeRow("A", "/api/v1/x", Access::Role("ReadAdmin"))},
       R"(route "A": no token role satisfies role "ReadAdmin")"},
      {{makeRow("A", "/api/v1/x", Access::Role(""))},
       R"(route "A": no token role satisfies role "")"},
  };
  for (const Case& c : cases) {
    const errors::error err = darest::CheckRoutes(c.rows);
    // A null error maps to "", so the passing case compares equal; the trace names the last row's
    // path.
    EXPECT_EQ(err ? err->Error() : "", c.fault) << c.rows.back().path;
  }
}

}  // namespace
