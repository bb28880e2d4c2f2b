// Every route's live replies, success and failure, through the real daemon, recorded one
// exchange per line (method, target, status, headers, body, and the token's role) for
// tests/tools/openapi_check.py, which checks them against docs/openapi.yaml (ctest
// openapi_check), so that the document cannot drift from the daemon. The statuses are
// asserted here too: a case that stopped reaching the reply it is meant to show fails here,
// instead of leaving that reply unchecked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/agent_daemon.hpp"
#include "tests/support/client.hpp"
#include "tests/support/database.hpp"
#include "tests/support/tree_records.hpp"
#include "vyr/shared/czk/agentinfo.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "vyr/shared/czk/setget.hpp"

namespace {

using testsupport::AgentDaemon;
using testsupport::Reply;

constexpr int kFirst = AgentDaemon::kFirstAgent;
constexpr std::string_view kBase = "/api/v1/dashboard/";
constexpr std::string_view kRoles[] = {"server", "readadmin", "executeadmin", "rootadmin"};
// Every route that checks a token.
constexpr std::string_view kGuarded[] = {
    "register",
    "getallagents",
    "runhealth",
    "getagentcount",
    "listagent",
    "getalldashboardspecconfig",
    "setdefaultdashboardspecconfig",
    "getdefaultdashboardspecconfig",
    "setagtdashboardspecconfig",
    "getagtdashboardspecconfig",
    "delagtdashboardspecconfig",
};

const std::string& kGlobal = testsupport::kSuiteGlobalRecord;
const std::string& kDefault = testsupport::kSuiteDefaultRecord;

std::string route(std::string_view name) {
  return std::string(kBase) + std::string(name);
}

// One request and what the recorder says of its token.
struct Request {
  std::string method = "POST";
  std::string target{};
  std::string body{};
  std::vector<std::string> headers{};
  std::string auth{};  // "none", "role" (a genuine token of `role`), or what else was sent
  std::string role{};
};

class OpenAPI : public testsupport::AgentDaemonTest {
 protected:
  static void SetUpTestSuite() {
    std::ofstream(VYR_OPENAPI_EXCHANGES, std::ios::trunc);  // no exchange of an earlier run
    AgentDaemonTest::SetUpTestSuite();
    if (served_ == nullptr) return;
    testsupport::ReachTreeOf(served_->seed.env);  // the records as the daemon reads them
  }

  void SetUp() override {
    AgentDaemonTest::SetUp();
    testsupport::ResetToSuiteRecords();
  }

  static void PutRecord(std::string_view record, std::string_view data) {
    ASSERT_EQ(czk::czkSetConfig(record, data), nullptr);
  }

  // Sends req on a connection of its own, records the exchange and returns the reply.
  static Reply Exchange(const Request& req) {
    std::string raw = testsupport::PostRequest(req.target, req.body, req.headers);
    raw.replace(0, 4, req.method);
    testsupport::Conn conn(served_->port, std::chrono::seconds(6));
    conn.SetPatience(std::chrono::seconds(60));
    conn.Send(raw);
    const Reply reply = testsupport::ParseReply(conn.ReadToClose().first);

    boost::json::object headers;
    for (const auto& [name, value] : reply.headers) headers[name] = value;
    std::string requestType;
    for (const std::string& h : req.headers) {
      if (h.starts_with("Content-Type: ")) requestType = h.substr(14);
    }
    boost::json::object line{{"method", req.method},
                             {"target", req.target},
                             {"requestContentType", requestType},
                             {"requestBody", req.body},
                             {"auth", req.auth},
                             {"status", reply.status},
                             {"headers", std::move(headers)},
                             {"body", reply.body}};
    if (!req.role.empty()) line["role"] = req.role;
    std::ofstream(VYR_OPENAPI_EXCHANGES, std::ios::app) << boost::json::serialize(line) << "\n";
    return reply;
  }

  // A JSON POST to route `name` with a genuine token of role ("" sends none).
  static Reply Call(std::string_view role, std::string_view name, std::string_view body) {
    Request req{.target = route(name), .body = std::string(body)};
    req.headers.push_back("Content-Type: application/json");
    if (role.empty()) {
      req.auth = "none";
    } else {
      req.auth = "role";
      req.role = std::string(role);
      req.headers.push_back("Authorization: Bearer " + served_->Token(role));
    }
    return Exchange(req);
  }

  // Registers fake agent n as "agent-n"; its id.
  std::string Register(int n, std::string_view capabilities = "") {
    std::string body = R"({"name":"agent-)" + std::to_string(n) + R"(","host":")" + addr(n) +
                       R"(","fdn":"127.0.1.)" + std::to_string(n) + "\"";
    if (!capabilities.empty()) body += R"(,"capabilities":)" + std::string(capabilities);
    EXPECT_EQ(Call("server", "register", body + "}").status, 200);
    return db_->IdOf("agent-" + std::to_string(n));
  }
};

// One call and the status it must get.
struct Case {
  std::string what;
  std::string_view role;
  std::string_view route;
  std::string body;
  int status;
};

void runCases(const std::vector<Case>& cases,
              Reply (*call)(std::string_view, std::string_view, std::string_view)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = call(c.role, c.route, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

TEST_F(OpenAPI, LivenessAndTheRoutersOwnAnswers) {
  const std::string isalive = route("isalive");
  const struct {
    Request req;
    int status;
  } cases[] = {
      {{.target = isalive, .auth = "none"}, 200},
      {{.target = isalive + "?timeout=2s", .body = "ignored", .auth = "none"}, 200},
      {{.method = "GET", .target = isalive, .auth = "none"}, 405},
      {{.method = "GET", .target = route("listagent") + "/", .auth = "none"}, 405},
      {{.target = isalive + "/?x=1", .auth = "none"}, 301},
      {{.target = "/api/v1//dashboard/./isalive", .auth = "none"}, 301},
      {{.target = "/api/v1/Dashboard/isalive", .auth = "none"}, 404},
      {{.target = "/", .auth = "none"}, 404},
      // A request head over the server's 1 MiB limit, on any path.
      {{.target = isalive, .headers = {"X-Big: " + std::string(2 << 20, 'a')}, .auth = "none"},
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.method + " " + c.req.target);
    const Reply r = Exchange(c.req);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

TEST_F(OpenAPI, AgentRoutes) {
  // The empty store: the list is the bare word null, the count has no groups.
  runCases({{"empty list", "readadmin", "listagent", "", 200},
            {"empty count", "readadmin", "getagentcount", "", 200}},
           Call);
  Register(kFirst);
  Register(kFirst + 1, R"(["backup","scan"])");
  runCases(
      {
          {"list", "readadmin", "listagent", "", 200},
          {"count", "executeadmin", "getagentcount", "", 200},
          {"register again", "server", "register", R"({"name":"agent-100","host":"h2"})", 200},
          {"register a cluster", "server", "register", R"({"NAME":"c","iscluster":true})", 200},
          {"register not JSON", "server", "register", "{", 400},
          {"register a wrong type", "server", "register", R"({"iscluster":"yes"})", 400},
          {"register with trailing data", "server", "register", R"({} {})", 400},
      },
      Call);
  // The agents' table away: every store step fails.
  db_->Exec("RENAME TABLE dashboard_agents TO dashboard_agents_away");
  runCases({{"register", "server", "register", R"({"name":"b"})", 429},
            {"count", "readadmin", "getagentcount", "", 429},
            {"list", "readadmin", "listagent", "", 429}},
           Call);
  db_->Exec("RENAME TABLE dashboard_agents_away TO dashboard_agents");
}

TEST_F(OpenAPI, HealthRoutes) {
  // The listing of an empty page: empty health, no err, list null.
  runCases({{"empty page", "readadmin", "getallagents", R"({"limit":10,"offset":1})", 200}}, Call);
  const std::string healthy = Register(kFirst);
  const std::string nested = Register(kFirst + 1);
  const std::string sick = Register(kFirst + 2);
  const std::string garbled = Register(kFirst + 3);
  // Services that nest, a text time, no time, and no additional lines.
  agents().Set(addr(kFirst + 1), "health",
               R"({"body":{"health":"degraded","serviceHealth":[{"serviceName":"a",)"
               R"("type":"t","status":"ok","runningSince":"yesterday","children":[)"
               R"({"serviceName":"b","type":"t","status":"bad","runningSince":-1,)"
               R"("AdditionalInfo":["<x>"]}]},{"serviceName":"c"}]}})");
  agents().Set(addr(kFirst + 2), "health", R"({"status":500,"body":"disk on fire"})");
  agents().Set(addr(kFirst + 3), "health",
               R"({"body":{"health":"ok","serviceHealth":[{"runningSince":true}]}})");
  const auto run = [](const std::string& id) { return R"({"agentid":")" + id + "\"}"; };
  runCases(
      {
          {"healthy", "readadmin", "runhealth", run(healthy), 200},
          {"nested services", "rootadmin", "runhealth", run(nested), 200},
          {"agent answers 500", "readadmin", "runhealth", run(sick), 500},
          {"agent answers garbage", "readadmin", "runhealth", run(garbled), 500},
          {"empty id", "readadmin", "runhealth", run(""), 400},
          {"not JSON", "readadmin", "runhealth", "{", 400},
          {"unknown id", "readadmin", "runhealth", run("00000000-0000-4000-8000-000000000000"),
           429},
          // Names descending: the first agent of the page is garbled, so err is set.
          {"a page", "readadmin", "getallagents", R"({"limit":10,"offset":1})", 200},
          {"a page of the healthy one", "readadmin", "getallagents",
           R"({"query":"agent-100","limit":1,"offset":1})", 200},
          {"offset 0", "readadmin", "getallagents", R"({"limit":10,"offset":0})", 429},
          {"a fraction", "readadmin", "getallagents", R"({"limit":1.5})", 400},
      },
      Call);
}

TEST_F(OpenAPI, ConfigurationRoutes) {
  const std::string id = Register(kFirst);
  const std::string fdn = "127.0.1." + std::to_string(kFirst);
  const std::string record = R"({"version":1,"fdn":")" + fdn + R"(","id":")" + id +
                             R"(","agtport":"8200","loglvl":"error"})";
  runCases(
      {
          {"no agent records", "readadmin", "getalldashboardspecconfig", "", 200},
          {"get default", "readadmin", "getdefaultdashboardspecconfig", "", 200},
          {"set default", "executeadmin", "setdefaultdashboardspecconfig",
           R"({"version":4,"fdn":"default","id":"default","agtport":"8100","loglvl":"warn"})", 200},
          {"set default not JSON", "executeadmin", "setdefaultdashboardspecconfig", "{", 400},
          {"set default with trailing data", "executeadmin", "setdefaultdashboardspecconfig",
           R"({} {})", 400},
          {"set agent", "executeadmin", "setagtdashboardspecconfig", record + " trailing", 200},
          {"get agent", "readadmin", "getagtdashboardspecconfig", R"({"fdn":")" + fdn + "\"}", 200},
          {"get all", "readadmin", "getalldashboardspecconfig", "", 200},
          {"set agent empty body", "executeadmin", "setagtdashboardspecconfig", "", 400},
          {"set agent on the default record", "executeadmin", "setagtdashboardspecconfig",
           R"({"fdn":"agtdefaultinfo"})", 400},
          {"get agent empty body", "readadmin", "getagtdashboardspecconfig", "", 400},
          {"get agent without record", "readadmin", "getagtdashboardspecconfig",
           R"({"fdn":"nobody"})", 500},
          {"delete", "executeadmin", "delagtdashboardspecconfig",
           R"({"fdn":")" + fdn + R"(","id":")" + id + "\"}", 200},
          {"delete without record", "executeadmin", "delagtdashboardspecconfig",
           R"({"fdn":"nobody"})", 200},
          {"delete a wrong type", "executeadmin", "delagtdashboardspecconfig", R"({"id":7})", 400},
          {"delete the global record", "rootadmin", "delagtdashboardspecconfig",
           R"({"fdn":"agtglobalinfo"})", 400},
      },
      Call);

  // Pushes that fail: the agent refuses, or the id is not registered.
  agents().Set(addr(kFirst), "config", R"({"status":404,"body":"no such agent here"})");
  PutRecord("gone", R"({"version":1,"fdn":"gone"})");
  runCases({{"set agent, push refused", "executeadmin", "setagtdashboardspecconfig", record, 500},
            {"delete, push to an unknown id", "executeadmin", "delagtdashboardspecconfig",
             R"({"fdn":"gone","id":"00000000-0000-4000-8000-000000000000"})", 500}},
           Call);

  // Records in the tree that do not decode.
  PutRecord(fdn, "[1]");
  runCases({{"get agent undecodable", "readadmin", "getagtdashboardspecconfig",
             R"({"fdn":")" + fdn + "\"}", 500},
            {"get all undecodable", "readadmin", "getalldashboardspecconfig", "", 500}},
           Call);
  PutRecord(czk::kAgtDefaultInfo, "{");
  runCases({{"get default undecodable", "readadmin", "getdefaultdashboardspecconfig", "", 500},
            {"set default over an undecodable one", "executeadmin", "setdefaultdashboardspecconfig",
             R"({"version":5})", 500}},
           Call);
  ASSERT_EQ(czk::czkDeleteConfig(czk::kAgtDefaultInfo), nullptr);
  runCases({{"no default", "readadmin", "getdefaultdashboardspecconfig", "", 200}}, Call);
}

// Each role on each guarded route, with a body that fails to decode where the route reads
// one, so that the admitted calls change nothing; the checker compares who got through with
// each operation's x-roles.
TEST_F(OpenAPI, TokensAndRoles) {
  for (std::string_view name : kGuarded) {
    SCOPED_TRACE(name);
    const Reply none = Call("", name, "{");
    EXPECT_EQ(none.status, 401) << none.body;
    for (std::string_view role : kRoles) {
      const Reply r = Call(role, name, "{");
      EXPECT_NE(r.status, 0);
    }
  }
  // The token in the query, in a form body (which a route that reads JSON then finds empty),
  // a bare token in the header, a token of another type and a forged one.
  const std::string token = served_->Token("readadmin");
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const struct {
    Request req;
    int status;
  } cases[] = {
      {{.target = route("listagent") + "?access_token=" + token,
        .auth = "role",
        .role = "readadmin"},
       200},
      {{.target = route("getagentcount"),
        .body = "timeout=5s&access_token=" + token,
        .headers = {form},
        .auth = "role",
        .role = "readadmin"},
       200},
      {{.target = route("register") + "?access_token=" + served_->Token("server"),
        .body = R"({"name":"x"})",
        .headers = {form},
        .auth = "role",
        .role = "server"},
       400},
      {{.target = route("getagentcount"),
        .headers = {"Authorization: " + token},
        .auth = "role",
        .role = "readadmin"},
       200},
      {{.target = route("listagent"),
        .headers = {"Authorization: Bearer " +
                    testsupport::Jwt(R"({"type":"other","roles":"readadmin"})",
                                     served_->seed.productKey)},
        .auth = "wrong type"},
       401},
      {{.target = route("listagent"),
        .headers = {"Authorization: Bearer " +
                    testsupport::Jwt(R"({"type":"uauth","roles":"readadmin"})", "not the key")},
        .auth = "forged"},
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.auth);
    const Reply r = Exchange(c.req);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

}  // namespace
