// The access rules: how a request URL is cut down to a rule, which token roles a rule admits,
// the reason each refusal leaves in the log, and the URL redaction of the log lines.

#include "vyr/microservices/auth/cjwt/cjwtclient/rules.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/json/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/vyr/microservices/auth/cjwt/cjwtclient/rules_testing.hpp"

namespace {

using cjwtclient::jwt::MapClaims;

// Parses the JSON into claims. A parse failure is a non-fatal expectation, so the test goes on
// with whatever was parsed.
MapClaims claimsOf(std::string_view json) {
  MapClaims claims;
  EXPECT_EQ(json::Unmarshal(json, claims), nullptr) << json;
  return claims;
}

struct AuthCase {
  std::string path;
  std::string claims;
  bool allowed;
  // Always compared at level debug.
  std::string lastLine;  // the last line written, "" for an allowed call
};

void PrintTo(const AuthCase& c, std::ostream* os) {
  *os << c.path << " " << c.claims;
}

const std::string kRead = R"({"roles":"readadmin"})";
const std::string kListAgent = "/api/v1/dashboard/listagent";

class ValidateAuthorizationTest : public ::testing::TestWithParam<AuthCase> {
 protected:
  testsupport::LogCapture log_;
};

// Every call first logs the claims. An allowed call logs nothing more, and a refusal's last line
// names the stage at which it failed.
TEST_P(ValidateAuthorizationTest, DecidesAndSaysWhy) {
  const AuthCase& c = GetParam();
  EXPECT_EQ(
      cjwtclient::ValidateAuthorization(rulestest::DashboardRules(), c.path, claimsOf(c.claims)),
      c.allowed);
  const auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().msg.starts_with("The claims is ")) << lines.front();
  if (c.allowed) {
    EXPECT_EQ(lines.size(), 1u);
  } else {
    EXPECT_EQ(lines.back(), (testsupport::LogLine{"debug", c.lastLine}));
  }
}

// Both the query and a single trailing slash are cut before the lookup. "//" keeps one slash and
// so matches no rule. Matching is case-sensitive, and a path with no leading slash fails with
// "val: []".
INSTANTIATE_TEST_SUITE_P(
    Paths, ValidateAuthorizationTest,
    ::testing::Values(AuthCase{kListAgent, kRead, true, ""},
                      AuthCase{kListAgent + "/", kRead, true, ""},
                      AuthCase{kListAgent + "?timeout=5s&x=/", kRead, true, ""},
                      AuthCase{kListAgent + "?", kRead, true, ""},
                      // Only one trailing slash goes; a rule of flag "f" covers nothing below it.
                      AuthCase{kListAgent + "//", kRead, false, "Failed at val"},
                      AuthCase{kListAgent + "/x", kRead, false, "Failed at val"},
                      AuthCase{kListAgent + "/x?y=1", kRead, false, "Failed at val"},
                      AuthCase{"/api/v1/dashboard/isalive", kRead, false, "Failed at api Perm"},
                      AuthCase{"/api/v1/elsewhere/x", kRead, false, "Failed at api Perm"},
                      AuthCase{"/API/v1/dashboard/listagent", kRead, false, "Failed at api Perm"},
                      AuthCase{"listagent", kRead, false, "val: []"},
                      AuthCase{"", kRead, false, "val: []"}));

// roles must be exactly the string the rule names or one that implies it. null, a number, an
// array, a different case or a trailing space all fail at the end. A missing roles key fails
// earlier, at "api roles".
INSTANTIATE_TEST_SUITE_P(
    Roles, ValidateAuthorizationTest,
    ::testing::Values(
        AuthCase{"/api/v1/dashboard/setagtdashboardspecconfig", R"({"roles":"executeadmin"})", true,
                 ""},
        AuthCase{"/api/v1/dashboard/setagtdashboardspecconfig", kRead, false, "Failed at end "},
        AuthCase{"/api/v1/dashboard/register", R"({"roles":"server"})", true, ""},
        AuthCase{"/api/v1/dashboard/register", R"({"roles":"rootadmin"})", false, "Failed at end "},
        AuthCase{kListAgent, R"({"roles":"server"})", false, "Failed at end "},
        AuthCase{kListAgent, R"({"sub":"alice"})", false, "Failed at api roles"},
        AuthCase{kListAgent, R"({"roles":null})", false, "Failed at end "},
        AuthCase{kListAgent, R"({"roles":7})", false, "Failed at end "},
        AuthCase{kListAgent, R"({"roles":["readadmin"]})", false, "Failed at end "},
        AuthCase{kListAgent, R"({"roles":"ReadAdmin"})", false, "Failed at end "},
        AuthCase{kListAgent, R"({"roles":"readadmin "})", false, "Failed at end "}));

// A flag "t" rule covers the path and one level below it; a role outside the implication
// table admits nobody. No dashboard row has either, so a table of the test's own shows them.
TEST(ValidateAuthorizationTest, SubPathRulesAndUnknownRoles) {
  testsupport::LogCapture log;
  // "t" rules reach one level below their path. "nobody-role" is outside the implications, so not
  // even rootadmin gets in. "f" with two roles admits either one, on the exact path only.
  const cjwtclient::RulesTable rules{
      {"/svc/items", {"t", "readadmin"}},
      {"/svc/odd", {"t", "nobody-role"}},
      {"/svc/two", {"f", "server", "rootadmin"}},
  };
  const MapClaims root = claimsOf(R"({"roles":"rootadmin"})");
  struct Case {
    std::string path;
    bool allowed;
  };
  for (const Case& c :
       {Case{"/svc/items", true}, Case{"/svc/items/42", true}, Case{"/svc/items/42?x=1", true},
        Case{"/svc/items/42/x", false}, Case{"/svc/odd", false}, Case{"/svc/odd/1", false},
        Case{"/svc/two", true}, Case{"/svc/two/1", false}}) {
    EXPECT_EQ(cjwtclient::ValidateAuthorization(rules, c.path, root), c.allowed) << c.path;
  }
}

// An allowed call logs its claims line and nothing else. That line shows the query with the token
// value redacted and without its trailing "/", and the exp number written as 1.8e+09.
TEST(ValidateAuthorizationTest, LogsClaimsAndRedactedPath) {
  testsupport::LogCapture log;
  const MapClaims claims =
      claimsOf(R"({"type":"uauth","roles":"readadmin","sub":"alice","exp":1800000000})");
  EXPECT_TRUE(cjwtclient::ValidateAuthorization(
      rulestest::DashboardRules(), kListAgent + "?access_token=secret.token.value&x=1/", claims));
  EXPECT_EQ(log.Lines(),
            (std::vector<testsupport::LogLine>{
                {"debug", "The claims is " + kListAgent +
                              "?access_token=REDACTED&x=1, map[exp:1.8e+09 roles:readadmin "
                              "sub:alice type:uauth]"}}));
}

// Every value of an argument named access_token is replaced, including an empty value and the
// escaped name access%5Ftoken. A bare name without '=', a longer name, or the text inside another
// argument's value is left alone.
TEST(RedactAccessTokenTest, ReplacesEveryValueOfTheArgument) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"/p", "/p"},
           Case{"/p?", "/p?"},
           Case{"/p?access_token=a.b.c", "/p?access_token=REDACTED"},
           Case{"/p?x=1&access_token=a&access_token=b&y=2",
                "/p?x=1&access_token=REDACTED&access_token=REDACTED&y=2"},
           Case{"/p?access%5Ftoken=a", "/p?access%5Ftoken=REDACTED"},
           Case{"/p?access_token=", "/p?access_token=REDACTED"},
           Case{"/p?access_token&access_token_x=a&x=access_token=a",
                "/p?access_token&access_token_x=a&x=access_token=a"},
       }) {
    EXPECT_EQ(cjwtclient::detail::redactAccessToken(c.in), c.out) << c.in;
  }
}

}  // namespace
