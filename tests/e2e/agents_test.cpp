// Registration, listing and counting of agents through the real daemon, behind the token check:
// real HTTP, real ZooKeeper over TLS, real MariaDB. One daemon serves the whole suite; each
// test starts from empty dashboard tables.
#include <signal.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/client.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/database.hpp"
#include "tests/support/forgeries.hpp"
#include "tests/support/jwt.hpp"
#include "tests/support/routes.hpp"
#include "tests/support/seed.hpp"
#include "tests/support/stackenv.hpp"

namespace {

using namespace testsupport::routes;

using testsupport::Daemon;
using testsupport::Database;
using testsupport::FindLine;
using testsupport::Jwt;
using testsupport::Post;
using testsupport::Reply;
using namespace std::chrono_literals;


std::string errorBody(std::string_view code, std::string_view message, std::string_view detail) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","detail":")" + std::string(detail) + "\"}}\n";
}

const std::string kDenied = testsupport::DeniedReply();

// ---- tokens --------------------------------------------------------------------------------

std::string claims(std::string_view type, std::string_view roles, std::string_view extra = "") {
  return R"({"type":")" + std::string(type) + R"(","roles":)" + std::string(roles) +
         R"(,"sub":"alice")" + std::string(extra) + "}";
}

std::string shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[1024];
  while (pipe && fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// ---- the suite -----------------------------------------------------------------------------

// One daemon at debug level for every test of the suite.
struct Served {
  testsupport::DaemonSetup seed = testsupport::SeedDaemon(VYR_DASHCTL_BIN, "debug");
  std::uint16_t port = testsupport::FreePort();
  std::unique_ptr<Daemon> daemon;
  std::string key;             // the product key: tokens signed with it are genuine
  std::set<std::string> sent;  // every token sent, for the log check

  Served() {
    key = seed.productKey;
    auto env = seed.env;
    env["DASHBOARD_ADDR"] = "127.0.0.1:" + std::to_string(port);
    daemon = std::make_unique<Daemon>(VYR_DASHBOARD_BIN, env, seed.workDir);
  }
  ~Served() { std::filesystem::remove_all(seed.dir); }
};

class Agents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = new Served;
    if (!served_->daemon->WaitForLine("Starting VYR dashboard")) {
      ADD_FAILURE() << served_->daemon->Output();
    }
  }
  // Once the daemon has stopped, its whole output is known: no token the suite sent, genuine
  // or forged, in a header or in the query, may appear in it.
  static void TearDownTestSuite() {
    if (served_ == nullptr) return;
    served_->daemon->Signal(SIGTERM);
    EXPECT_EQ(served_->daemon->Wait(), 0);
    const std::vector<std::string> lines = served_->daemon->Lines();
    EXPECT_GE(FindLine(lines, R"(level="debug")"), 0) << "the log check needs the debug level";
    for (const std::string& token : served_->sent) {
      for (const std::string& part : Secrets(token)) {
        EXPECT_EQ(FindLine(lines, part), -1) << "logged: " << part;
      }
    }
    delete served_;
    served_ = nullptr;
  }

  // What of a token must not be logged: its payload and its signature (the header is the
  // same in every genuine token), or the whole text when it is no JWT at all.
  static std::vector<std::string> Secrets(const std::string& token) {
    const std::size_t dot1 = token.find('.');
    const std::size_t dot2 = token.rfind('.');
    std::vector<std::string> parts;
    if (dot1 == std::string::npos || dot1 == dot2) {
      parts.push_back(token);
    } else {
      parts.push_back(token.substr(dot1 + 1, dot2 - dot1 - 1));
      parts.push_back(token.substr(dot2 + 1));
    }
    std::erase_if(parts, [](const std::string& p) { return p.size() < 8; });
    return parts;
  }

  void SetUp() override {
    ASSERT_NE(served_, nullptr);
    db_ = std::make_unique<Database>();
    db_->Exec("DELETE FROM dashboard_runhistory");
    db_->Exec("DELETE FROM dashboard_agents");
    mark_ = static_cast<int>(served_->daemon->Lines().size());
    readToken_ = Token(claims("uauth", R"("readadmin")"));
    serverToken_ = Token(claims("sauth", R"("server")"));
  }

  // A genuine token of the daemon's product key.
  std::string Token(std::string_view claims) { return Jwt(claims, served_->key); }

  Reply Call(std::string_view path, std::string_view body,
             const std::vector<std::string>& headers) {
    for (const std::string& h : headers) {
      const std::size_t blank = h.rfind(' ');
      if (blank != std::string::npos) served_->sent.insert(h.substr(blank + 1));
    }
    return Post(served_->port, path, body, headers);
  }
  Reply As(const std::string& token, std::string_view path, std::string_view body = "") {
    return Call(path, body, {"Authorization: Bearer " + token});
  }
  Reply Register(std::string_view body) { return As(serverToken_, kRegister, body); }
  Reply List() { return As(readToken_, kList); }
  Reply Count() { return As(readToken_, kCount); }

  // Whether a line with text has been logged since the test began (it may lag the reply).
  bool Logged(std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      if (FindLine(served_->daemon->Lines(), text, mark_) >= 0) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  static Served* served_;
  std::unique_ptr<Database> db_;
  int mark_ = 0;
  std::string readToken_;
  std::string serverToken_;
};

Served* Agents::served_ = nullptr;

// A JSON success reply: the value and a newline.
void expectJSON(const Reply& r, std::string_view value) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "",
            "application/json");
  EXPECT_EQ(r.body, std::string(value) + "\n");
}

void expectRegistered(const Reply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
}

// ---- registration and reads ----------------------------------------------------------------

TEST_F(Agents, EmptyStoreAndClusterAgentsListNullAndCountZero) {
  const std::string none = "null";
  const std::string zero = R"({"agentcount":0,"countByStatus":null})";
  expectJSON(List(), none);
  expectJSON(Count(), zero);
  EXPECT_TRUE(Logged(R"(msg="Response for list agent is [] ")"));
  EXPECT_TRUE(Logged(R"(msg="Response for agent count is {AgentCount:0 CountByStatus:[]} ")"));

  expectRegistered(Register(R"({"name":"c1","iscluster":true,"host":"h","fdn":"f"})"));
  ASSERT_EQ(db_->Hosts().size(), 1u);
  expectJSON(List(), none);
  expectJSON(Count(), zero);

  expectRegistered(Register(R"({"name":"a1","host":"h1","fdn":"f1","capabilities":["x"]})"));
  expectRegistered(Register(R"({"name":"a2","host":"h2","fdn":"f2","capabilities":["y"]})"));
  expectJSON(Count(), R"({"agentcount":2,"countByStatus":[{"status":"unknown","count":2}]})");
  const Reply list = List();
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("name":"a1","host":"h1","fdn":"f1","capabilities":["x"]})"),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find(R"("name":"a2","host":"h2","fdn":"f2","capabilities":["y"]})"),
            std::string::npos)
      << list.body;
  EXPECT_EQ(list.body.find(R"("name":"c1")"), std::string::npos) << list.body;
}

TEST_F(Agents, SameHostChangesNothingAndAnotherHostMovesOnlyTheHost) {
  const std::string first = R"({"name":"a","host":"h1","fdn":"f1","capabilities":["x","y"]})";
  expectRegistered(Register(first));
  const std::string id = db_->IdOf("a");
  EXPECT_EQ(id.size(), 36u) << id;
  const std::string listed =
      R"([{"id":")" + id + R"(","name":"a","host":"h1","fdn":"f1","capabilities":["x","y"]}])";
  expectJSON(List(), listed);

  expectRegistered(Register(first));
  expectRegistered(Register(R"({"name":"a","host":"h1","fdn":"f9","iscluster":true})"));
  expectJSON(List(), listed);

  expectRegistered(
      Register(R"({"name":"a","iscluster":true,"host":"h2","fdn":"f2","capabilities":["z"]})"));
  expectJSON(List(), R"([{"id":")" + id +
                         R"(","name":"a","host":"h2","fdn":"f1","capabilities":["x","y"]}])");

  EXPECT_TRUE(Logged("msg=\"Register Dashboard Agent\""));
  EXPECT_TRUE(
      Logged(R"(msg="Register Agent {Name:a Iscluster:false Host:h1 Fdn:f1 Capabilities:[x y]}")"));
  EXPECT_TRUE(Logged(
      R"(msg="Agent {Name:a Iscluster:false Host:h1 Fdn:f1 Capabilities:[x y]} registartion complete ")"));
  EXPECT_TRUE(Logged(R"(level="info" msg="Successfully registered agent")"));
}

// A registration that moves a known agent to another host is a warning with both hosts and
// the subject of the token that asked for it; the same host, or a new name, is none.
TEST_F(Agents, AMoveToAnotherHostIsWarnedWithBothHostsAndTheCaller) {
  expectRegistered(Register(R"({"name":"mover","host":"10.0.0.1:8000","fdn":"f"})"));
  expectRegistered(Register(R"({"name":"mover","host":"10.0.0.1:8000","fdn":"f"})"));
  expectRegistered(Register(R"({"name":"mover","host":"169.254.169.254:80","fdn":"f"})"));
  EXPECT_TRUE(Logged(R"(level="warning" msg="Agent \"mover\" moved from host \"10.0.0.1:8000\" )"
                     R"(to \"169.254.169.254:80\" by a registration of \"alice\"")"));
  int warnings = 0;
  const auto lines = served_->daemon->Lines();
  for (std::size_t i = mark_; i < lines.size(); ++i) {
    warnings += lines[i].find(R"(level="warning")") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(Agents, AnAgentWithoutCapabilitiesListsOneEmptyCapability) {
  expectRegistered(Register("{}"));
  expectRegistered(Register(R"({"name":"b","host":"h","capabilities":[]})"));
  const std::string empty = db_->IdOf("");
  const std::string b = db_->IdOf("b");
  const Reply list = List();
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"({"id":")" + empty +
                           R"(","name":"","host":"","fdn":"","capabilities":[""]})"),
            std::string::npos)
      << list.body;
  EXPECT_NE(
      list.body.find(R"({"id":")" + b + R"(","name":"b","host":"h","fdn":"","capabilities":[""]})"),
      std::string::npos)
      << list.body;
  expectJSON(Count(), R"({"agentcount":2,"countByStatus":[{"status":"unknown","count":2}]})");
}

TEST_F(Agents, BodiesThatDoNotDecodeRegisterNothing) {
  const struct {
    std::string body;
    std::string reason;  // the decoder's error
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"name":"a"} {"name":"b"})", "invalid character '{' after top-level value"},
      {R"({"name":"a")", "unexpected end of JSON input"},
      {R"({"name":"a","iscluster":"yes"})",
       "json: cannot unmarshal string into Go struct field RegisterAgentReq.iscluster of type "
       "bool"},
      {R"({"name":"a","capabilities":"x"})",
       "json: cannot unmarshal string into Go struct field RegisterAgentReq.capabilities of type "
       "[]string"},
      {R"(["a"])", "json: cannot unmarshal array into Go value of type model.RegisterAgentReq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = Register(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              errorBody("ErrUnmarshallingFailed", "An error occurred while unmarshalling the data",
                        "Error unmarshalling input data for dashboard agent details, " + c.reason));
  }
  EXPECT_TRUE(db_->Hosts().empty());
  EXPECT_TRUE(
      Logged(R"(level="error" msg="Error unmarshalling input data for dashboard agent details")"));
}

// Texts reach the database as parameters and come back byte for byte; the JSON reply escapes
// '"' and '\', and writes < > & as \u003c \u003e \u0026.
TEST_F(Agents, SqlAndJsonMetacharactersAreStoredAndListedVerbatim) {
  const std::string raw = R"(it's "q"; DROP TABLE dashboard_agents; -- 100% a_b \x <b>&)";
  const std::string sent = R"(it's \"q\"; DROP TABLE dashboard_agents; -- 100% a_b \\x <b>&)";
  const std::string shown =
      R"(it's \"q\"; DROP TABLE dashboard_agents; -- 100% a_b \\x \u003cb\u003e\u0026)";
  const std::string body = R"({"name":"n:)" + sent + R"(","host":"h:)" + sent + R"(","fdn":"f:)" +
                           sent + R"(","capabilities":[")" + sent + R"(","%","_"]})";
  expectRegistered(Register(body));
  expectRegistered(Register(body));

  const auto rows = db_->Rows("SELECT id, name, host, fdn, capabilities FROM dashboard_agents");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "n:" + raw);
  EXPECT_EQ(rows[0][2], "h:" + raw);
  EXPECT_EQ(rows[0][3], "f:" + raw);
  EXPECT_EQ(rows[0][4], raw + ",%,_");
  expectJSON(List(), R"([{"id":")" + rows[0][0] + R"(","name":"n:)" + shown + R"(","host":"h:)" +
                         shown + R"(","fdn":"f:)" + shown + R"(","capabilities":[")" + shown +
                         R"(","%","_"]}])");
  expectJSON(Count(), R"({"agentcount":1,"countByStatus":[{"status":"unknown","count":1}]})");
}

// A name is looked up by equality: names that would match each other as LIKE patterns stay
// separate agents.
TEST_F(Agents, NamesWithWildcardsAreDistinctAgents) {
  for (const auto& [name, host] :
       std::vector<std::pair<std::string, std::string>>{{"abc", "h1"},
                                                        {"ab_", "h2"},
                                                        {"a%", "h3"},
                                                        {R"(a\\%)", "h4"},
                                                        {"ab_", "h2"},
                                                        {"a%", "h5"}}) {
    expectRegistered(Register(R"({"name":")" + name + R"(","host":")" + host + R"("})"));
  }
  EXPECT_EQ(db_->Hosts(), (std::map<std::string, std::string>{
                              {"abc", "h1"}, {"ab_", "h2"}, {"a%", "h5"}, {R"(a\%)", "h4"}}));
  expectJSON(Count(), R"({"agentcount":4,"countByStatus":[{"status":"unknown","count":4}]})");
}

// A store that fails: each route answers with the store's own error, code and message.
TEST_F(Agents, StoreFailuresAreAnsweredWithTheStoresError) {
  db_->Exec("RENAME TABLE dashboard_agents TO dashboard_agents_away");
  struct Restore {
    Database& db;
    ~Restore() { db.Exec("RENAME TABLE dashboard_agents_away TO dashboard_agents"); }
  } restore{*db_};

  const std::string dbUpdate = R"({"error":{"code":"ErrDBUpdateFailed","message":"An error )"
                               R"(occurred while updating the database","detail":")";
  const struct {
    std::string_view path;
    std::string start;  // the body up to the database's own error text
  } cases[] = {
      {kRegister, R"({"error":{"code":"ErrDBAccessFailed","message":"An unknown error occurred )"
                  R"(while accessing the database","detail":"Error while registering agent )"
                  "with err: "},
      {kCount, dbUpdate + "Error while executing query to get count of agents err: "},
      {kList, dbUpdate + "Error while getting list of agents err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = As(c.path == kRegister ? serverToken_ : readToken_, c.path, R"({"name":"b"})");
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.body.starts_with(c.start)) << r.body;
    EXPECT_TRUE(r.body.ends_with("\"}}\n")) << r.body;
  }
  EXPECT_TRUE(Logged(R"(level="error" msg="Error while registering agent {Name:b Iscluster:false )"
                     R"(Host: Fdn: Capabilities:[]} with error ErrDBAccessFailed: Error while )"
                     "registering agent with err: "));
}

// ---- tokens --------------------------------------------------------------------------------

TEST_F(Agents, ForgedAndMisusedTokensAreRefusedBeforeTheHandler) {
  for (const testsupport::Forgery& f : testsupport::Forgeries(served_->key)) {
    SCOPED_TRACE(f.name);
    const Reply r = f.token.empty() ? Call(f.route, R"({"name":"intruder"})", {})
                                    : As(f.token, f.route, R"({"name":"intruder"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, f.reply);
  }
  EXPECT_TRUE(db_->Hosts().empty());
  // The log is read in order: once this reply's line is in, any handler line would be too.
  expectJSON(List(), "null");
  ASSERT_TRUE(Logged("Response for list agent is"));
  EXPECT_EQ(FindLine(served_->daemon->Lines(), "Register Dashboard Agent", mark_), -1);
}

TEST_F(Agents, EachRoleReachesOnlyItsRoutes) {
  const std::map<std::string_view, std::set<std::string>> allowed = {
      {kRegister, {"server"}},
      {kCount, {"readadmin", "executeadmin", "rootadmin"}},
      {kList, {"readadmin", "executeadmin", "rootadmin"}},
  };
  for (const std::string role : {"server", "readadmin", "executeadmin", "rootadmin"}) {
    for (const std::string type : {"uauth", "sauth"}) {
      const std::string token = Token(claims(type, "\"" + role + "\""));
      for (const auto& [path, roles] : allowed) {
        SCOPED_TRACE(role + " " + type + " " + std::string(path));
        const Reply r = As(token, path, R"({"name":"by-)" + role + "-" + type + R"("})");
        if (roles.contains(role)) {
          EXPECT_EQ(r.status, 200) << r.body;
        } else {
          EXPECT_EQ(r.status, 401);
          EXPECT_EQ(r.body, kDenied);
        }
      }
    }
  }
  EXPECT_EQ(db_->Hosts(),
            (std::map<std::string, std::string>{{"by-server-uauth", ""}, {"by-server-sauth", ""}}));
}

// What a hostile caller can send without any token: none of it ends the daemon, and none of
// it is echoed at length into the reply or the log.
TEST_F(Agents, HostileRequestsAreAnsweredAndBounded) {
  // One header field longer than 64 KiB.
  const Reply big = Call(kList, "", {"X-Big: " + std::string(70'000, 'a')});
  EXPECT_EQ(big.status, 401);
  EXPECT_EQ(big.body, testsupport::InvalidTokenReply("no token present in request"));

  // A claim that is a 700,000-digit number: the verifier's error quotes it, cut short.
  const std::string huge =
      Token(claims("uauth", R"("readadmin")", ",\"n\":1" + std::string(700'000, '0')));
  const Reply r = As(huge, kList);
  EXPECT_EQ(r.status, 401);
  EXPECT_LT(r.body.size(), 6000u);
  EXPECT_NE(
      r.body.find(
          "token is malformed: could not JSON decode claim: json: cannot unmarshal number 1000"),
      std::string::npos)
      << r.body.substr(0, 300);
  EXPECT_NE(r.body.find(" bytes cut] into Go value of type float64"), std::string::npos)
      << r.body.substr(0, 300);

  // A form body of a million keys.
  std::string form;
  form.reserve(9'000'000);
  for (int i = 0; i < 1'000'000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%sk%07d", i == 0 ? "" : "&", i);
    form += key;
  }
  const Reply f = Call(kCount, form, {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(f.status, 401);
  EXPECT_EQ(f.body, testsupport::InvalidTokenReply("no token present in request"));

  expectJSON(List(), "null");
  ASSERT_TRUE(Logged("Response for list agent is"));
  const std::vector<std::string> lines = served_->daemon->Lines();
  for (std::size_t i = static_cast<std::size_t>(mark_); i < lines.size(); ++i) {
    EXPECT_LT(lines[i].size(), 12'000u) << lines[i].substr(0, 300);
  }
}

// A token minted by the operator tool, in every place and spelling a caller may use.
TEST_F(Agents, TokenIsFoundAfterAnyBearerSpellingOrInTheQuery) {
  const std::string token =
      shell(std::string(VYR_DASHCTL_BIN) + " token --key-file " + served_->seed.productKeyFile +
            " --type uauth --role readadmin --sub operator --exp 300");
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
  served_->sent.insert(token);
  for (const std::string prefix : {"Bearer ", "BEARER ", "bEaReR ", "bearer ", ""}) {
    SCOPED_TRACE("Authorization: " + prefix);
    expectJSON(Call(kList, "", {"Authorization: " + prefix + token}), "null");
  }
  expectJSON(Call(std::string(kList) + "?access_token=" + token, "", {}), "null");
  expectJSON(Call(std::string(kCount) + "?timeout=5s&access_token=" + token, "", {}),
             R"({"agentcount":0,"countByStatus":null})");
  // A prefix without its blank is part of the token.
  const Reply glued = Call(kList, "", {"Authorization: Bearer" + token});
  EXPECT_EQ(glued.status, 401);
  EXPECT_TRUE(Logged("/api/v1/dashboard/listagent?access_token="));
}

}  // namespace
