// The token check inside a real adapter chain (ValidateAuthToken, ContextErrorAdapter,
// WithContext): the exact status and error body for each forgery, where the token may come
// from, what the handler gets on success, and that no token ever reaches the log.

#include "vyr/microservices/auth/cjwt/cjwtclient/middleware.hpp"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/forgeries.hpp"
#include "tests/support/jwt.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/vyr/microservices/auth/cjwt/cjwtclient/rules_testing.hpp"
#include "vyr/microservices/common/api/rest/middleware.hpp"
#include "vyr/microservices/common/crypt/credkeymgmt.hpp"

namespace {

using testsupport::InvalidTokenReply;
using testsupport::JwtHeader;
using testsupport::Mint;

// Both the minting helpers and the key source use this secret. A token signed under any other key
// must fail the signature check.
const std::string kKey = "product-key-of-the-tests";
const std::string kListAgent = "/api/v1/dashboard/listagent";
const std::string kSetAgt = "/api/v1/dashboard/setagtdashboardspecconfig";
const std::string kRegister = "/api/v1/dashboard/register";

// The key the chain reads, and how often it was read.
std::string gKey = kKey;
// Counts calls to testKey. SetUp resets it to zero, so a test can count exactly how many times the
// chain asked for the key during its own requests.
int gKeyReads = 0;
// SetUp installs this as the chain's key source. It builds a fresh secret from gKey on every call,
// so a test that changes gKey changes the key for its next request.
std::shared_ptr<const vcrypt::SecretBytes> testKey() {
  ++gKeyReads;
  return std::make_shared<const vcrypt::SecretBytes>(gKey);
}

// Builds the payload by plain concatenation, with no escaping. Any extra text must start with a
// comma: ",\"exp\":5" gives {"type":"uauth","roles":"readadmin","sub":"alice","exp":5}.
std::string claims(std::string_view type, std::string_view roles, std::string_view extra = "") {
  return R"({"type":")" + std::string(type) + R"(","roles":")" + std::string(roles) +
         R"(","sub":"alice")" + std::string(extra) + "}";
}

// The digest is picked from the algorithm name. Any name other than HS384 or HS512 is signed with
// SHA-256, so header and digest agree only for the three HS names.
std::string signedToken(std::string_view payload, std::string_view alg = "HS256") {
  const EVP_MD* md = alg == "HS512" ? EVP_sha512() : alg == "HS384" ? EVP_sha384() : EVP_sha256();
  return Mint(JwtHeader(alg), payload, kKey, md);
}

// Always uses type "uauth", even when the role given is "server".
std::string userToken(std::string_view roles) {
  return signedToken(claims("uauth", roles));
}

// The body expected whenever a genuine token's role does not admit the route.
const std::string kDenied = testsupport::DeniedReply();
const std::string kOK = "handled";

// One request to run through the chain; target may carry a query after '?'.
struct Call {
  std::string target = kListAgent;
  std::string authorization{};  // no header when empty
  std::string body{};
  std::string contentType{};
};

struct Outcome {
  int status = 0;
  std::string body;
  bool handled = false;
  std::string user, role;
};

// std::any_cast throws std::bad_any_cast if the context holds a value under this key that is not a
// std::string.
std::string text(const context::Ctx& ctx, const context::Key& key) {
  const std::any* v = ctx->Value(key);
  return v == nullptr ? "<none>" : std::any_cast<std::string>(*v);
}

// The chain is rebuilt for every request and run synchronously below. The handler captures out by
// reference, which is only sound because chain is gone before out is returned.
Outcome send(const Call& call) {
  Outcome out;
  const http::Handler chain = rest::Adapt(
      [&out](http::ResponseWriter& w, http::Request& r) {
        out.handled = true;
        const context::Ctx ctx = rest::GetContext(r);
        out.user = text(ctx, cjwtclient::UserKey());
        out.role = text(ctx, cjwtclient::RoleKey());
        w.Write(kOK);
      },
      {cjwtclient::ValidateAuthToken(rulestest::DashboardRules()), rest::ContextErrorAdapter,
       rest::WithContext});

  http::Request r;
  r.Method = "POST";
  r.Target = call.target;
  // Splits at the first '?'. "/a?x=1" gives RawPath "/a" and RawQuery "x=1". With no '?', q is
  // npos, substr takes the whole target and RawQuery stays empty.
  const std::size_t q = call.target.find('?');
  r.RawPath = call.target.substr(0, q);
  // Path holds the unescaped form while RawPath keeps "%6C". The EscapedLetterInPath case expects
  // a refusal, so the rules are matched against a form that keeps the escape.
  r.Path = http::PathUnescape(r.RawPath).first;
  if (q != std::string::npos) r.RawQuery = call.target.substr(q + 1);
  // An empty string means no Authorization header at all, which differs from the header "Bearer "
  // with an empty token.
  if (!call.authorization.empty()) r.Header.Set("Authorization", call.authorization);
  if (!call.contentType.empty()) r.Header.Set("Content-Type", call.contentType);
  r.Body = call.body;
  // Set together with the body so that form-encoded bodies can be read as request arguments.
  r.ContentLength = static_cast<std::int64_t>(call.body.size());

  http::ResponseRecorder rec;
  chain(rec, r);
  out.status = rec.Code();
  out.body = rec.Body();
  return out;
}

Outcome sendBearer(const std::string& token, const std::string& target = kListAgent) {
  return send({.target = target, .authorization = "Bearer " + token});
}

// SetUp runs before every test and points the chain at testKey. TearDown clears the source again,
// so no later suite inherits the test key.
class TokenCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gKey = kKey;
    gKeyReads = 0;
    cjwtclient::SetKeySourceForTesting(&testKey);
  }
  void TearDown() override { cjwtclient::SetKeySourceForTesting(nullptr); }

  // Collects every log line written while the fixture lives; the log tests read it back.
  testsupport::LogCapture log_;
};

// --- Forged and misused tokens ----------------------------------------------------------

TEST_F(TokenCheckTest, ForgeriesGetTheirExactRefusal) {
  // Each forgery brings a name, a route, a token and its exact reply. An empty token is sent with
  // no Authorization header at all.
  for (const testsupport::Forgery& f : testsupport::Forgeries(kKey)) {
    SCOPED_TRACE(f.name);
    const Outcome out = f.token.empty() ? send({.target = f.route}) : sendBearer(f.token, f.route);
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(out.body, f.reply);
    // A refusal must stop the request before the handler runs.
    EXPECT_FALSE(out.handled);
  }
}

// --- Genuine tokens, and the route a token is checked against ----------------------------

struct RouteCase {
  std::string name;
  // A function rather than a string: the token is minted when the test runs, after SetUp, so an
  // exp taken from UnixNow is relative to the real send time.
  std::function<std::string()> token;  // sent as "Bearer <token>"
  std::string target;
  int status;
  std::string body;
};

void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.name;
}

class RouteTest : public TokenCheckTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, GetsExactReply) {
  const RouteCase& c = GetParam();
  const Outcome out = sendBearer(c.token(), c.target);
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.body, c.body);
  // The handler runs exactly when the reply is 200.
  EXPECT_EQ(out.handled, c.status == 200);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(
        RouteCase{"Valid", [] { return userToken("readadmin"); }, kListAgent, 200, kOK},
        RouteCase{"ExpAhead",
                  [] {
                    // The exp lies an hour ahead, so the token has not expired and is accepted.
                    return signedToken(
                        claims("uauth", "readadmin",
                               ",\"exp\":" + std::to_string(testsupport::UnixNow(3600))));
                  },
                  kListAgent, 200, kOK},
        RouteCase{"ServerToken", [] { return signedToken(claims("sauth", "server")); }, kRegister,
                  200, kOK},
        RouteCase{"HS384", [] { return signedToken(claims("uauth", "readadmin"), "HS384"); },
                  kListAgent, 200, kOK},
        RouteCase{"HS512", [] { return signedToken(claims("uauth", "readadmin"), "HS512"); },
                  kListAgent, 200, kOK},
        // The query is cut before the rules are looked up: the role decides as without it.
        RouteCase{"QueryReadOnWrite", [] { return userToken("readadmin"); },
                  kSetAgt + "?timeout=5s", 401, kDenied},
        RouteCase{"QueryExecuteOnWrite", [] { return userToken("executeadmin"); },
                  kSetAgt + "?timeout=5s", 200, kOK},
        // The URL keeps an escaped letter in its text form, which no rule names.
        RouteCase{"EscapedLetterInPath", [] { return userToken("rootadmin"); },
                  "/api/v1/dashboard/%6Cistagent", 401, kDenied}),
    [](const auto& info) { return info.param.name; });

// --- Each role against each route --------------------------------------------------------

TEST_F(TokenCheckTest, EachRoleOnEachRoute) {
  // These sets mirror DashboardRules with roles implied upward: a readadmin rule also admits
  // executeadmin and rootadmin, and an executeadmin rule also admits rootadmin. A server rule
  // admits server alone.
  const std::set<std::string> admins = {"readadmin", "executeadmin", "rootadmin"};
  const std::set<std::string> writers = {"executeadmin", "rootadmin"};
  const std::map<std::string, std::set<std::string>> allowed = {
      {"/api/v1/dashboard/register", {"server"}},
      {"/api/v1/dashboard/getallagents", admins},
      {"/api/v1/dashboard/runhealth", admins},
      {"/api/v1/dashboard/getagentcount", admins},
      {"/api/v1/dashboard/listagent", admins},
      {"/api/v1/dashboard/setagtdashboardspecconfig", writers},
      {"/api/v1/dashboard/getagtdashboardspecconfig", admins},
      {"/api/v1/dashboard/delagtdashboardspecconfig", writers},
      {"/api/v1/dashboard/getalldashboardspecconfig", admins},
      {"/api/v1/dashboard/setdefaultdashboardspecconfig", writers},
      {"/api/v1/dashboard/getdefaultdashboardspecconfig", admins},
  };
  for (const auto& [route, roles] : allowed) {
    // Every token is of type "uauth", yet server is expected to pass on register, so the type
    // claim plays no part in the route decision. That makes 11 routes by 4 roles, 44 requests.
    for (const std::string role : {"readadmin", "executeadmin", "rootadmin", "server"}) {
      const Outcome out = sendBearer(userToken(role), route);
      if (roles.contains(role)) {
        EXPECT_EQ(out.status, 200) << role << " on " << route;
        // The handler sees the token's own role, not the role the rule names.
        EXPECT_EQ(out.role, role);
      } else {
        EXPECT_EQ(out.status, 401) << role << " on " << route;
        EXPECT_EQ(out.body, kDenied) << role << " on " << route;
      }
    }
  }
}

// --- Where the token comes from ----------------------------------------------------------

TEST_F(TokenCheckTest, AuthorizationHeaderForms) {
  // The scheme word matches in any case and may be left out entirely. In "Basic <token>" the whole
  // header is decoded as the token, so decoding fails at byte 5, the space after "Basic". A
  // doubled space leaves a space at byte 0.
  const std::string token = userToken("readadmin");
  struct Case {
    std::string header;
    std::string body;
  };
  for (const Case& c : {
           Case{"Bearer " + token, kOK},
           Case{"BEARER " + token, kOK},
           Case{"bEaReR " + token, kOK},
           Case{token, kOK},
           // Nothing else is trimmed.
           Case{"Bearer  " + token,
                InvalidTokenReply(
                    "token is malformed: could not base64 decode header: illegal base64 "
                    "data at input byte 0")},
           Case{"Basic " + token,
                InvalidTokenReply(
                    "token is malformed: could not base64 decode header: illegal base64 "
                    "data at input byte 5")},
           Case{"Bearer ", InvalidTokenReply(
                               "token is malformed: token contains an invalid number of segments")},
       }) {
    // A good access_token beside the header is not looked at.
    const Outcome out =
        send({.target = kListAgent + "?access_token=" + token, .authorization = c.header});
    // Only the body is compared; the status is the same for every refusal.
    EXPECT_EQ(out.body, c.body) << c.header;
  }
}

TEST_F(TokenCheckTest, AccessTokenArgument) {
  // A token can also come as an access_token argument, from the query or from a form body.
  const std::string token = userToken("readadmin");
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string name;
    Call call;
    std::string body;
  };
  // The form body is only parsed when its content type is form-encoded; otherwise the token in it
  // is never found. An empty value counts as no token at all.
  for (const Case& c : {
           Case{"query", {.target = kListAgent + "?x=1&access_token=" + token}, kOK},
           Case{"form",
                {.target = kListAgent, .body = "access_token=" + token, .contentType = form},
                kOK},
           // A form body's value wins over the query's: the body's pairs come first.
           Case{"form before query",
                {.target = kListAgent + "?access_token=" + token,
                .body = "access_token=junk",
                .contentType = form},
                InvalidTokenReply(
                    "token is malformed: token contains an invalid number of segments")},
           Case{"form without its content type",
                {.target = kListAgent, .body = "access_token=" + token},
                InvalidTokenReply("no token present in request")},
           Case{"empty",
                {.target = kListAgent + "?access_token="},
                InvalidTokenReply("no token present in request")},
       }) {
    EXPECT_EQ(send(c.call).body, c.body) << c.name;
  }
}

// --- What the handler gets ---------------------------------------------------------------

TEST_F(TokenCheckTest, HandlerGetsUserAndRole) {
  // The handler reads "sub" and "roles" from the context that the token check filled in.
  Outcome out = sendBearer(userToken("executeadmin"));
  EXPECT_EQ(out.user, "alice");
  EXPECT_EQ(out.role, "executeadmin");

  // No text "sub": accepted, with an empty user.
  out = sendBearer(signedToken(R"({"type":"sauth","roles":"readadmin","sub":42})"));
  // A numeric "sub" is accepted and leaves the user empty. A token of type "sauth" with role
  // readadmin is accepted on listagent too.
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.user, "");
  EXPECT_EQ(out.role, "readadmin");
}

// --- The key -----------------------------------------------------------------------------

TEST_F(TokenCheckTest, KeyIsReadOnlyForHMACMethods) {
  // Every token is signed with kKey, yet each is refused because its algorithm is not one of the
  // HMAC ones. The key source is never called for any of them.
  for (const std::string alg : {"none", "RS256", "ES256", "EdDSA", "PS512", "HS999"}) {
    EXPECT_EQ(sendBearer(Mint(JwtHeader(alg), claims("uauth", "readadmin"), kKey)).status, 401);
  }
  EXPECT_EQ(gKeyReads, 0);
  EXPECT_EQ(sendBearer(userToken("readadmin")).status, 200);
  // One accepted request reads the key exactly once.
  EXPECT_EQ(gKeyReads, 1);
}

TEST_F(TokenCheckTest, EmptyProductKeyRefusesEveryToken) {
  // Signed with an empty secret.
  const std::string signedWithNothing = Mint(JwtHeader("HS256"), claims("uauth", "rootadmin"), "");
  const std::string refused = InvalidTokenReply("token signature is invalid: key is invalid");

  // From here the source hands out an empty key. The reply is the same "key is invalid" refusal
  // for a token signed with no key and for one signed with kKey, so an empty key is refused before
  // any signature is compared.
  gKey.clear();
  EXPECT_EQ(sendBearer(signedWithNothing).body, refused);
  EXPECT_EQ(sendBearer(userToken("rootadmin")).body, refused);

  // The process's own key before one has been installed.
  cjwtclient::SetKeySourceForTesting(nullptr);
  // With no test source, the chain reads the process key. After the reset that key is empty, as
  // the assert confirms, and the refusal is the same.
  vcrypt::ResetForTesting();
  ASSERT_TRUE(vcrypt::VYRKey()->empty());
  EXPECT_EQ(sendBearer(signedWithNothing).body, refused);
}

// --- The log -----------------------------------------------------------------------------

TEST_F(TokenCheckTest, LogLinesOfARefusal) {
  const std::string token = userToken("readadmin");
  // A readadmin token on register is a genuine token with the wrong role. The token comes in the
  // query so that the logged URL shows its redaction.
  ASSERT_EQ(send({.target = kRegister + "?access_token=" + token}).body, kDenied);
  std::vector<testsupport::LogLine> ours;
  for (testsupport::LogLine& l : log_.Lines()) {
    // Lines from WithContext are dropped so that only the token check's own lines are compared,
    // and in their order.
    if (!l.msg.starts_with("WithContext:")) ours.push_back(std::move(l));
  }
  const std::string url = kRegister + "?access_token=REDACTED";
  EXPECT_EQ(ours,
            (std::vector<testsupport::LogLine>{
                {"debug", url},
                {"debug", "The claims is " + url + ", map[roles:readadmin sub:alice type:uauth]"},
                {"debug", "Failed at end "},
                {"error", url + " ErrAccessDenied: Permission denied"},
            }));
}

TEST_F(TokenCheckTest, NoTokenInAnyLogLine) {
  // Four tokens: good, signed with the wrong key, expired, and refused by role. Each is sent in
  // four ways, including the escaped argument name access%5Ftoken.
  const std::string form = "application/x-www-form-urlencoded";
  const std::string good = userToken("readadmin");
  const std::string forged = Mint(JwtHeader("HS256"), claims("uauth", "rootadmin"), "guessed");
  const std::string expired = signedToken(
      claims("uauth", "readadmin", ",\"exp\":" + std::to_string(testsupport::UnixNow(-60))));
  const std::string denied = userToken("server");
  const std::vector<std::string> tokens = {good, forged, expired, denied};
  for (const std::string& t : tokens) {
    send({.target = kListAgent, .authorization = "Bearer " + t});
    send({.target = kListAgent + "?access_token=" + t + "&x=1"});
    send({.target = kListAgent + "?access%5Ftoken=" + t});
    send({.target = kListAgent, .body = "access_token=" + t, .contentType = form});
  }
  const auto lines = log_.Lines();
  // Without these asserts the search below could pass only because nothing was logged at all.
  ASSERT_GT(log_.Count("ErrTokenInvalidOrExpired"), 0);
  ASSERT_GT(log_.Count("access_token=REDACTED&x=1"), 0);
  for (const std::string& t : tokens) {
    // The text after the last '.' is the token's signature segment, which must appear in no log
    // line.
    const std::string signature = t.substr(t.rfind('.') + 1);
    for (const testsupport::LogLine& l : lines) {
      EXPECT_EQ(l.msg.find(signature), std::string::npos) << l;
    }
  }
}

}  // namespace
