/*
 * Decides whether a token's claims may call a request path under a service's rules table.
 * ValidateAuthorization finds the rule for the path, first exactly, then without the query, then
 * at the parent path when that rule allows sub-paths. It then checks the claims' role against the
 * roles the rule names through RoleImplications. redactAccessToken only serves the debug line, so
 * tokens in query arguments are never logged.
 */
#include "vyr/microservices/auth/cjwt/cjwtclient/rules.hpp"

#include "platform/errors/clip.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/http/http.hpp"
#include "platform/lifetime/immortal.hpp"
#include "vyr/shared/clog/clog.hpp"

namespace cjwtclient {
namespace {

const clog::LogFields kLog{.module = "AUTHVAL", .action = "AUTHVAL"};

constexpr std::string_view kRedacted = "REDACTED";

// The claims as the debug line shows them: formatted only when the line is written, and
// bounded, since every claim comes from the caller.
struct LoggedClaims {
  const jwt::MapClaims& claims;
  std::string String() const { return errors::Clip(gofmt::Sprintf("%v", claims)); }
};

}  // namespace

// Keys are the roles a rule may name; each set holds the token roles that satisfy it. Every role
// satisfies itself, and rootadmin also satisfies executeadmin and readadmin. A rule role missing
// from this table matches no token.
const RoleTable& RoleImplications() {
  // Never destroyed: tokens may still be checked on server threads while the process exits.
  static const lifetime::Immortal<RoleTable> roles(RoleTable{
      {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
      {"executeadmin", {"executeadmin", "rootadmin"}},
      {"rootadmin", {"rootadmin"}},
      {"server", {"server"}},
  });
  return *roles;
}

bool ValidateAuthorization(const RulesTable& rules, std::string_view p,
                           const jwt::MapClaims& claims) {
  // Only one trailing slash is cut, so "/a/b//" is looked up as "/a/b/".
  if (p.ends_with('/')) p.remove_suffix(1);
  kLog.Debugf("The claims is %v, %v", errors::Clip(detail::redactAccessToken(p)),
              LoggedClaims{claims});

  auto rule = rules.find(p);
  if (rule == rules.end()) {
    p = p.substr(0, p.find('?'));
    rule = rules.find(p);
  }
  // Example: "/api/users/42?x=1" with no rule for it or for "/api/users/42" falls back to
  // "/api/users", whose rule must start with "t". Only one level up is tried.
  if (rule == rules.end()) {
    kLog.Debugf("val: %v", Rule{});
    const std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return false;
    rule = rules.find(p.substr(0, slash));
    if (rule == rules.end()) {
      kLog.Debug("Failed at api Perm");
      return false;
    }
    // An empty rule has no flag to read and is refused.
    if (rule->second.empty() || rule->second.front() != "t") {
      kLog.Debug("Failed at val");
      return false;
    }
  }

  auto roles = claims.find("roles");
  if (roles == claims.end()) {
    kLog.Debug("Failed at api roles");
    return false;
  }
  // A "roles" claim that is not a text refuses the call.
  if (const std::string* role = roles->second.GetString()) {
    const RoleTable& implied = RoleImplications();
    // Index 0 is the sub-path flag, so the role names start at 1.
    for (std::size_t i = 1; i < rule->second.size(); ++i) {
      auto allowed = implied.find(rule->second[i]);
      if (allowed != implied.end() && allowed->second.contains(*role)) return true;
    }
  }
  kLog.Debug("Failed at end ");
  return false;
}

namespace detail {

// Example: "/x?a=1&access%5Ftoken=abc" gives "/x?a=1&access%5Ftoken=REDACTED". The key keeps its
// raw spelling, and pairs keep their order, including empty ones.
std::string redactAccessToken(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  for (bool first = true;; first = false) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // The key as the form lookup sees it, so "access%5Ftoken" is caught too.
    auto [name, err] = http::QueryUnescape(key);
    // A bare "access_token" without "=" has no value and is copied unchanged, as is a key that
    // fails to unescape.
    if (eq != std::string_view::npos && !err && name == "access_token") {
      out += key;
      out += '=';
      out += kRedacted;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace detail
}  // namespace cjwtclient
