// Health runs through the real daemon: the single run and the health listing, against fake
// agents over mutual TLS, with the run history and the agents' health read back from MariaDB.
// One daemon and one fake-agent process serve the whole suite; each test starts from empty
// dashboard tables and the agents' start settings.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/agent_daemon.hpp"
#include "tests/support/database.hpp"

namespace {

using testsupport::FindLine;
using testsupport::Reply;
using namespace std::chrono_literals;

constexpr std::string_view kRunHealth = "/api/v1/dashboard/runhealth";
constexpr std::string_view kListing = "/api/v1/dashboard/getallagents";

constexpr int kFirstAgent = testsupport::AgentDaemon::kFirstAgent;

boost::json::value parse(const Reply& r) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value() : v;
}

class Health : public testsupport::AgentDaemonTest {
 protected:
  // Registers agent `name` at the fake agent n (or an address listening nowhere) and returns
  // its id.
  std::string Register(const std::string& name, int n) {
    const Reply r = served_->Register(name, addr(n));
    EXPECT_EQ(r.status, 200) << r.body;
    return db_->IdOf(name);
  }

  Reply Call(std::string_view path, std::string_view body) {
    return served_->Call("readadmin", path, body);
  }
  Reply Run(const std::string& id) { return Call(kRunHealth, R"({"agentid":")" + id + "\"}"); }

  // Every run of the agent, oldest first: {id, status}.
  std::vector<std::vector<std::string>> Runs(const std::string& id) {
    return db_->Rows("SELECT id, status FROM dashboard_runhistory WHERE agentid = '" + id +
                     "' ORDER BY id");
  }
  std::vector<std::string> StoredHealth(const std::string& id) {
    auto rows = db_->Rows("SELECT health, servicehealth FROM dashboard_agents WHERE id = '" + id +
                          "'");
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }
};

// ---- the single run ------------------------------------------------------------------------

TEST_F(Health, SingleRunStoresTheAnswerAndMarksTheRun) {
  const std::string id = Register("a1", kFirstAgent);
  const auto before = std::chrono::system_clock::now();
  const Reply r = Run(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  ASSERT_TRUE(r.body.ends_with("}\n")) << r.body;

  const auto runs = Runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][1], "completed");
  // What the agent got: the run's id, as JSON, over mutual TLS, with no token.
  const auto seen = agents().Requests(addr(kFirstAgent));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("path").as_string(), "/api/v1/coreagent/gethealth");
  EXPECT_EQ(seen[0].at("body").as_string(), R"({"runId":)" + runs[0][0] + "}");
  EXPECT_EQ(seen[0].at("clientSubject").as_string(), "CN=vyr-client");
  EXPECT_FALSE(seen[0].at("headers").as_object().contains("authorization"));

  const boost::json::value v = parse(r);
  const std::int64_t lastrun = v.at("lastrun").as_int64();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(lastrun, now - 1);
  EXPECT_LE(lastrun, now + 5);
  const std::string services =
      R"([{"serviceName":"fake-agent","type":"process","status":"running","runningSince":)";
  EXPECT_EQ(r.body.substr(0, r.body.find("\"serviceHealth\"")),
            R"({"agentid":")" + id + R"(","health":"healthy",)");
  EXPECT_NE(r.body.find(R"("serviceHealth":)" + services), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"lastrun":)" + std::to_string(lastrun) + "}\n")) << r.body;
  // The stored health is the answer as written.
  const auto stored = StoredHealth(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], "healthy");
  EXPECT_EQ(stored[1] + "\n", r.body);
  EXPECT_TRUE(Logged("msg=\"Successfully ran health for " + id + "\""));
}

// Failures before and after the run is recorded: the reply's code, and what is stored.
TEST_F(Health, SingleRunFailures) {
  const std::string ok = Register("ok", kFirstAgent);
  const std::string down = Register("down", 200);  // listens nowhere
  const std::string sick = Register("sick", kFirstAgent + 1);
  const std::string garbled = Register("garbled", kFirstAgent + 2);
  const std::string trailing = Register("trailing", kFirstAgent + 3);
  agents().Set(addr(kFirstAgent + 1), "health", R"({"status":500,"body":"disk on fire"})");
  agents().Set(addr(kFirstAgent + 2), "health",
               R"({"body":{"health":"ok","serviceHealth":[{"runningSince":true}]}})");
  agents().Set(addr(kFirstAgent + 3), "health", R"({"body":"{\"health\":\"ok\"} tail"})");
  const std::string unknownID = "00000000-0000-4000-8000-000000000000";
  const struct {
    std::string body;
    std::string agent;  // whose runs and health are checked; "" none
    int status;
    std::string code;
    std::string detailStart;
    const char* run;  // the run's status; null: no run recorded
  } cases[] = {
      {R"({"agentid":""})", "", 400, "ErrInputError", "Unable to run health. AgentID is empty",
       nullptr},
      {R"({"agentid":)", "", 400, "ErrUnmarshallingFailed",
       "Error unmarshalling input data for dashboard agent details", nullptr},
      {R"({"agentid":")" + unknownID + "\"}", unknownID, 429, "ErrDBAccessFailed", "", "failed"},
      {R"({"agentid":")" + down + "\"}", down, 500, "ErrContactingAgentFailed",
       "Error sending run health request to Agent: " + down, "failed"},
      {R"({"agentid":")" + sick + "\"}", sick, 500, "ErrContactingAgentFailed",
       "Error sending run health request to Agent: " + sick + "(" + addr(kFirstAgent + 1) +
           "): Error code 500",
       "failed"},
      {R"({"agentid":")" + garbled + "\"}", garbled, 0, "ErrAgentResponseInvalidFormat",
       "Error unmarshalling(JSON) response for run health request from Agent: " +
           addr(kFirstAgent + 2),
       "failed"},
      {R"({"agentid":")" + trailing + "\"}", trailing, 0, "ErrAgentResponseInvalidFormat", "",
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const testsupport::ErrorReply e = testsupport::ErrorOf(Call(kRunHealth, c.body));
    if (c.status != 0) {
      EXPECT_EQ(e.status, c.status);
    }
    EXPECT_EQ(e.code, c.code);
    EXPECT_TRUE(e.detail.starts_with(c.detailStart)) << e.detail;
    if (c.agent.empty()) continue;
    const auto runs = Runs(c.agent);
    ASSERT_EQ(runs.size(), c.run ? 1u : 0u);
    if (c.run) {
      EXPECT_EQ(runs[0][1], c.run);
    }
    if (c.agent != unknownID) {
      EXPECT_EQ(StoredHealth(c.agent),
                (std::vector<std::string>{"unknown", R"({"agentid":")" + c.agent +
                                                         R"(","health":"unknown",)"
                                                         R"("serviceHealth":null,"lastrun":0})"}));
    }
  }
  // No run is left "running": the unknown id fails again at once, with a run of its own.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testsupport::ErrorOf(Call(kRunHealth, R"({"agentid":")" + unknownID + "\"}")).code,
            "ErrDBAccessFailed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Runs(unknownID).size(), 2u);
  // Nothing was recorded for the requests that failed before the run.
  EXPECT_EQ(db_->Rows("SELECT id FROM dashboard_runhistory WHERE agentid = ''").size(), 0u);
  EXPECT_EQ(Run(ok).status, 200);
}

// A second caller for an agent whose run is under way starts no run: it waits for that one
// and returns what it stored, or fails when it fails.
TEST_F(Health, ASecondCallerWaitsForTheRunUnderWay) {
  const std::string id = Register("slow", kFirstAgent);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the run fails" : "the run completes");
    agents().ForgetRequests();
    agents().Set(addr(kFirstAgent), "health",
                 fails ? R"({"delayMs":1500,"status":500})" : R"({"delayMs":1500})");
    Reply first;
    std::thread t([&] { first = Run(id); });
    for (int i = 0; i < 100 && agents().Requests(addr(kFirstAgent)).empty(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    const Reply second = Run(id);
    t.join();
    EXPECT_EQ(agents().Requests(addr(kFirstAgent)).size(), 1u);
    const std::string runID = Runs(id).back()[0];
    if (!fails) {
      EXPECT_EQ(first.status, 200) << first.body;
      EXPECT_EQ(second.status, 200) << second.body;
      EXPECT_EQ(second.body, first.body);
    } else {
      EXPECT_EQ(testsupport::ErrorOf(first).code, "ErrContactingAgentFailed");
      const testsupport::ErrorReply e = testsupport::ErrorOf(second);
      EXPECT_EQ(e.code, "ErrContactingAgentFailed");
      EXPECT_EQ(e.detail, "Error generating run health request for AgentID: " + id +
                              " & RunID: " + runID + ": <nil>");
    }
  }
}

// A client that leaves mid-run ends the agent call at once; the run ends "failed".
TEST_F(Health, AClientThatLeavesEndsTheRun) {
  const std::string id = Register("hangs", kFirstAgent);
  agents().Set(addr(kFirstAgent), "health", R"({"mode":"hang"})");
  {
    testsupport::Conn conn(served_->port, 5s);
    ASSERT_TRUE(conn.Send(testsupport::PostRequest(
        kRunHealth, R"({"agentid":")" + id + "\"}",
        {"Authorization: Bearer " + served_->Token("readadmin"), "Content-Type: application/json"})));
    for (int i = 0; i < 100 && agents().Requests(addr(kFirstAgent)).empty(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(agents().Requests(addr(kFirstAgent)).size(), 1u);
  }
  bool left = false, failed = false;
  for (int i = 0; i < 100 && !(left && failed); ++i) {
    std::this_thread::sleep_for(20ms);
    left = agents().Requests(addr(kFirstAgent))[0].at("clientLeft").as_bool();
    failed = Runs(id).back()[1] == "failed";
  }
  EXPECT_TRUE(left);
  EXPECT_TRUE(failed);
  EXPECT_EQ(StoredHealth(id)[0], "unknown");
}

// A run left "running" by a process that died: the first request waits its time limit and
// fails as a waiter does; when the run started longer ago than any live run lasts, that
// waiter ends it, and the next request runs. A recent run stays for its process to end.
TEST_F(Health, ARunLeftRunningBlocksOnlyUntilItIsStale) {
  const std::string stale = Register("stale", kFirstAgent);
  const std::string recent = Register("recent", kFirstAgent + 1);
  db_->Exec("INSERT INTO dashboard_runhistory (agentid, status, starttime) VALUES ('" + stale +
            "', 'running', UTC_TIMESTAMP() - INTERVAL 1 HOUR)");
  db_->Exec("INSERT INTO dashboard_runhistory (agentid, status, starttime) VALUES ('" + recent +
            "', 'running', UTC_TIMESTAMP())");
  Reply recentReply;
  std::thread t([&] { recentReply = Run(recent); });
  const Reply staleReply = Run(stale);
  t.join();
  for (const auto& [id, reply] : {std::pair{stale, staleReply}, std::pair{recent, recentReply}}) {
    const testsupport::ErrorReply e = testsupport::ErrorOf(reply);
    EXPECT_EQ(e.code, "ErrContactingAgentFailed");
    // The message, then the underlying error's text.
    EXPECT_TRUE(e.detail.starts_with("Error generating run health request for AgentID: " + id +
                                     " & RunID: "))
        << e.detail;
    EXPECT_TRUE(e.detail.ends_with(": context deadline exceeded, context deadline exceeded"))
        << e.detail;
  }
  EXPECT_EQ(Runs(stale).back()[1], "failed");
  EXPECT_EQ(Runs(recent).back()[1], "running");
  EXPECT_EQ(agents().Requests(addr(kFirstAgent)).size(), 0u);

  EXPECT_EQ(Run(stale).status, 200);
  EXPECT_EQ(Runs(stale).back()[1], "completed");
}

// ---- the listing ---------------------------------------------------------------------------

TEST_F(Health, EmptyPageAndBadRequests) {
  const Reply empty = Call(kListing, R"({"query":"","limit":10,"offset":1})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body,
            R"({"health":{"agentid":"","health":"","serviceHealth":null,"lastrun":0},)"
            R"("list":null})"
            "\n");
  EXPECT_TRUE(Logged("msg=\"No agents found, Get all agents resp "));

  Register("a", kFirstAgent);
  EXPECT_EQ(testsupport::ErrorOf(Call(kListing, R"({"limit":10,"offset":0})")).code, "ErrDBUpdateFailed");
  EXPECT_EQ(testsupport::ErrorOf(Call(kListing, R"({"limit":"ten"})")).code, "ErrUnmarshallingFailed");
  EXPECT_EQ(Runs(db_->IdOf("a")).size(), 0u);
}

// The first agent (names descending) is unreachable: its code shows in "err", its health is
// empty, and the page shows every agent's new state; listing again runs every agent again.
TEST_F(Health, ListingRunsEveryAgentOfThePage) {
  const std::string first = Register("z-down", 200);
  const std::string b = Register("b", kFirstAgent);
  const std::string a = Register("a", kFirstAgent + 1);
  for (int round = 1; round <= 2; ++round) {
    const Reply r = Call(kListing, R"({"query":"","limit":10,"offset":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    const boost::json::value v = parse(r);
    EXPECT_EQ(v.at("err").as_string(), "ErrContactingAgentFailed");
    EXPECT_EQ(boost::json::serialize(v.at("health")),
              R"({"agentid":"","health":"","serviceHealth":null,"lastrun":0})");
    const auto& list = v.at("list").as_array();
    ASSERT_EQ(list.size(), 3u);
    const std::string ids[] = {first, b, a};
    const std::string health[] = {"unknown", "healthy", "healthy"};
    const std::string status[] = {"failed", "completed", "completed"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(list[i].at("id").as_string(), ids[i]);
      EXPECT_EQ(list[i].at("health").as_string(), health[i]);
      EXPECT_EQ(list[i].at("runstatus").as_string(), status[i]);
      EXPECT_EQ(Runs(ids[i]).size(), static_cast<std::size_t>(round));
    }
  }
  EXPECT_EQ(agents().Requests(addr(kFirstAgent)).size(), 2u);
}

// A page of many slow agents: every run is in flight at once, so all finish within the one
// deadline; the first agent's answer is the reply's health.
TEST_F(Health, ListingRunsAPageOfSlowAgentsTogether) {
  constexpr int kPage = 60;
  std::vector<std::string> ids;
  for (int i = 0; i < kPage; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%03d", i);
    ids.push_back(Register(name, kFirstAgent + i));
  }
  // Sixty agents answering after a second each would take a minute one after the other.
  agents().SetDefault("health", R"({"delayMs":1000})");
  const Reply r = Call(kListing, R"({"query":"n","limit":100,"offset":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value v = parse(r);
  EXPECT_FALSE(v.as_object().contains("err"));
  EXPECT_EQ(v.at("health").at("agentid").as_string(), ids.back());
  EXPECT_EQ(v.at("health").at("health").as_string(), "healthy");
  const auto& list = v.at("list").as_array();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kPage));
  for (const auto& row : list) EXPECT_EQ(row.at("runstatus").as_string(), "completed");
}

}  // namespace
