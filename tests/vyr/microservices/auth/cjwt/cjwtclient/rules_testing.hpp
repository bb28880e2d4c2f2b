#pragma once
// The dashboard's access rules, the routes still to come included, written out here so that
// the token check is tested on real paths and roles. The product builds its own from its
// route table.

#include "vyr/microservices/auth/cjwt/cjwtclient/rules.hpp"

namespace rulestest {

inline const cjwtclient::RulesTable& DashboardRules() {
  static const cjwtclient::RulesTable rules{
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
  return rules;
}

}  // namespace rulestest
