#pragma once
// The suite's access rules: which token role may call which path. A service hands its own
// table to the token check (ValidateAuthToken); this package holds the roles and how a path
// is looked up, and no service's paths.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/microservices/auth/cjwt/cjwtclient/jwt.hpp"

namespace cjwtclient {

// One rule: the sub-path flag ("t": the path and one level below it; "f": the path alone),
// then the roles the rule names.
using Rule = std::vector<std::string>;
using RulesTable = std::map<std::string, Rule, std::less<>>;
// For each role a rule can name, the token roles that satisfy it.
using RoleTable = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Built once, read-only afterwards.
[[nodiscard]] const RoleTable& RoleImplications();

// Whether the claims' "roles" (a text, compared exactly) may call path under rules. path is a
// request URL in text form: a trailing "/" and a query are cut off as needed. Writes its
// reasons at debug level, with any "access_token" argument of the path shown as REDACTED.
[[nodiscard]] bool ValidateAuthorization(const RulesTable& rules, std::string_view path,
                                         const jwt::MapClaims& claims);

namespace detail {
// url with the value of every "access_token" query argument replaced by REDACTED.
[[nodiscard]] std::string redactAccessToken(std::string_view url);
}  // namespace detail

}  // namespace cjwtclient
