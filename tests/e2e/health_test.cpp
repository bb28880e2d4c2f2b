// Health runs through the real daemon: the single run and the health listing, against fake
// agents over mutual TLS, with the run history and the agents' health read back from MariaDB.
// One daemon and one fake-agent process serve the whole suite; each test starts from empty
// dashboard tables and the agents' start settings.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/agent_daemon.hpp"
#include "tests/support/database.hpp"
#include "tests/support/routes.hpp"

namespace {

using namespace testsupport::routes;

using testsupport::FindLine;
using testsupport::Reply;
using namespace std::chrono_literals;


constexpr int kFirstAgent = testsupport::AgentDaemon::kFirstAgent;

boost::json::value parse(const Reply& r) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value() : v;
}

class Health : public testsupport::AgentDaemonTest {
 protected:
  // The daemon runs in a zone far from UTC, so that a local time stored or sent anywhere
  // shows as hours off.
  static void SetUpTestSuite() {
    served_ =
        new testsupport::AgentDaemon(std::map<std::string, std::string>{{"TZ", "<+0530>-05:30"}});
    if (!served_->daemon->WaitForLine("Starting VYR dashboard")) {
      ADD_FAILURE() << served_->daemon->Output();
    }
  }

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

// Runs of different agents do not wait for each other: two single runs sent together have
// their agent calls in flight together. Each agent answers delayMs after its request's time,
// so the later request arriving before that shows the overlap.
TEST_F(Health, SingleRunsOfDifferentAgentsAreInFlightTogether) {
  constexpr double kDelaySeconds = 2;
  const std::string ids[] = {Register("p1", kFirstAgent), Register("p2", kFirstAgent + 1)};
  agents().SetDefault("health", R"({"delayMs":2000})");
  Reply replies[2];
  std::thread other([&] { replies[1] = Run(ids[1]); });
  replies[0] = Run(ids[0]);
  other.join();
  double arrived[2] = {};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].status, 200) << replies[i].body;
    EXPECT_EQ(parse(replies[i]).at("agentid").as_string(), ids[i]);
    EXPECT_EQ(Runs(ids[i]).back()[1], "completed");
    const auto seen = agents().Requests(addr(kFirstAgent + i));
    ASSERT_EQ(seen.size(), 1u);
    arrived[i] = seen[0].at("time").to_number<double>();
  }
  EXPECT_LT(std::max(arrived[0], arrived[1]), std::min(arrived[0], arrived[1]) + kDelaySeconds)
      << "the second request arrived after the first one was answered";
}

// The run history keeps one row per run with its start and end in UTC (the daemon's own zone
// is not UTC), and "lastrun" is the run's start in Unix seconds, for the single run and the
// listing alike.
TEST_F(Health, RunTimesAreStoredInUTC) {
  db_->Exec("SET time_zone = '+00:00'");  // this session reads the columns as UTC
  const std::string id = Register("utc", kFirstAgent);
  const std::string before = db_->Rows("SELECT UTC_TIMESTAMP()")[0][0];
  const Reply single = Run(id);
  ASSERT_EQ(single.status, 200) << single.body;
  const Reply listing = Call(kListing, R"({"query":"utc","limit":10,"offset":1})");
  ASSERT_EQ(listing.status, 200) << listing.body;
  const std::string after = db_->Rows("SELECT UTC_TIMESTAMP()")[0][0];

  const auto rows = db_->Rows(
      "SELECT starttime, endtime, UNIX_TIMESTAMP(starttime) FROM dashboard_runhistory "
      "WHERE agentid = '" + id + "' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0] + " to " + row[1] + ", between " + before + " and " + after);
    // "YYYY-MM-DD hh:mm:ss" texts order as the times do.
    EXPECT_LE(before, row[0]);
    EXPECT_LE(row[0], row[1]);
    EXPECT_LE(row[1], after);
  }
  EXPECT_EQ(parse(single).at("lastrun").as_int64(), std::stoll(rows[0][2]));
  const boost::json::value v = parse(listing);
  EXPECT_EQ(v.at("health").at("lastrun").as_int64(), std::stoll(rows[1][2]));
  EXPECT_EQ(v.at("list").at(0).at("lastrun").as_int64(), std::stoll(rows[1][2]));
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

// A page where some agents hang: the listing answers once the common deadline has cut their
// calls, with their runs failed and the others' completed, in the page read after the runs.
TEST_F(Health, ListingWithHangingAgentsAnswersAtTheDeadline) {
  // Names descending: the first agent of the page hangs.
  const struct {
    const char* name;
    bool hangs;
  } page[] = {{"m4", true}, {"m3", false}, {"m2", true}, {"m1", false}};
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(Register(page[i].name, kFirstAgent + i));
    if (page[i].hangs) agents().Set(addr(kFirstAgent + i), "health", R"({"mode":"hang"})");
  }
  const Reply r = Call(kListing, R"({"query":"m","limit":10,"offset":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value v = parse(r);
  EXPECT_EQ(v.at("err").as_string(), "ErrContactingAgentFailed");
  EXPECT_EQ(boost::json::serialize(v.at("health")),
            R"({"agentid":"","health":"","serviceHealth":null,"lastrun":0})");
  const auto& list = v.at("list").as_array();
  ASSERT_EQ(list.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(page[i].name);
    EXPECT_EQ(list[i].at("id").as_string(), ids[i]);
    EXPECT_EQ(list[i].at("health").as_string(), page[i].hangs ? "unknown" : "healthy");
    EXPECT_EQ(list[i].at("runstatus").as_string(), page[i].hangs ? "failed" : "completed");
    EXPECT_EQ(StoredHealth(ids[i])[0], page[i].hangs ? "unknown" : "healthy");
    // The hanging calls were cut at the deadline, 14.5 s after the page was read, and not
    // before; the answered runs did not wait for it.
    const auto took = db_->Rows(
        "SELECT TIMESTAMPDIFF(SECOND, starttime, endtime) FROM dashboard_runhistory "
        "WHERE agentid = '" + ids[i] + "'");
    ASSERT_EQ(took.size(), 1u);
    if (page[i].hangs) {
      EXPECT_GE(std::stoi(took[0][0]), 14);
    } else {
      EXPECT_LT(std::stoi(took[0][0]), 14);
    }
  }
  // The daemon closed the hanging agents' connections.
  for (int i : {0, 2}) {
    bool left = false;
    for (int tries = 0; tries < 100 && !left; ++tries) {
      const auto seen = agents().Requests(addr(kFirstAgent + i));
      left = seen.size() == 1 && seen[0].at("clientLeft").as_bool();
      if (!left) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(left) << page[i].name;
  }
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

// ---- agent destinations --------------------------------------------------------------------

// With DASHBOARD_AGENT_NETWORKS, an agent outside the list is never contacted: its run fails
// as an unreachable agent's does (the same code and message), while one inside runs as usual.
TEST(HealthDestinations, AgentsOutsideTheAllowedNetworksAreNotContacted) {
  testsupport::AgentDaemon d(
      std::map<std::string, std::string>{{"DASHBOARD_AGENT_NETWORKS", " 127.0.1.100/32 ,[::1]"}});
  ASSERT_TRUE(d.daemon->WaitForLine("Starting VYR dashboard")) << d.daemon->Output();
  testsupport::Database db;
  db.Exec("DELETE FROM dashboard_runhistory");
  db.Exec("DELETE FROM dashboard_agents");
  ASSERT_EQ(d.Register("inside", d.Addr(kFirstAgent)).status, 200);
  ASSERT_EQ(d.Register("outside", d.Addr(kFirstAgent + 1)).status, 200);
  const auto run = [&](const std::string& id) {
    return d.Call("readadmin", kRunHealth, R"({"agentid":")" + id + "\"}");
  };
  const Reply inside = run(db.IdOf("inside"));
  EXPECT_EQ(inside.status, 200) << inside.body;

  const std::string outside = db.IdOf("outside");
  const testsupport::ErrorReply e = testsupport::ErrorOf(run(outside));
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.code, "ErrContactingAgentFailed");
  EXPECT_TRUE(e.detail.starts_with("Error sending run health request to Agent: " + outside))
      << e.detail;
  EXPECT_TRUE(d.agents->Requests(d.Addr(kFirstAgent + 1)).empty());
  EXPECT_EQ(db.Rows("SELECT status FROM dashboard_runhistory WHERE agentid = '" + outside + "'"),
            (std::vector<std::vector<std::string>>{{"failed"}}));
  EXPECT_EQ(d.Stop(), 0) << d.daemon->Output();
}

// ---- resources -----------------------------------------------------------------------------

// What the daemon holds, from /proc.
struct Usage {
  int fds = 0;
  int threads = 0;
  long rssKiB = 0;
};

Usage usageOf(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  Usage u;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(proc / "fd")) ++u.fds;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) u.rssKiB = std::stol(line.substr(6));
  }
  return u;
}

// 1,000 runs against agents that never answer, all cut by the deadline, leave no descriptor,
// thread or memory behind. A first round warms up what the daemon keeps (database
// connections, pools, caches); each round is followed by the same settling, so that the two
// readings are taken at the same phase.
TEST_F(Health, RunsCutByTheDeadlineLeaveNothingBehind) {
  constexpr int kAgents = 1000, kPage = 500, kAddresses = 10;
  // Registered in one statement: the registration route is not what is measured here.
  std::string rows;
  for (int i = 0; i < kAgents; ++i) {
    char name[24];  // room for any int, as the compiler checks at -O1
    std::snprintf(name, sizeof name, "leak-%04d", i);
    rows += std::string(rows.empty() ? "" : ",") + "(UUID(), '" + name + "', 0, '" +
            addr(kFirstAgent + i % kAddresses) + "', '" + name + "')";
  }
  db_->Exec("INSERT INTO dashboard_agents (id, name, iscluster, host, fdn) VALUES " + rows);
  agents().SetDefault("health", R"({"mode":"hang"})");

  // The whole population as pages listed together: one deadline per round.
  const auto round = [&] {
    std::vector<Reply> replies(kAgents / kPage);
    std::vector<std::thread> pages;
    for (int p = 0; p < kAgents / kPage; ++p) {
      pages.emplace_back([&, p] {
        replies[p] = Call(kListing, R"({"query":"leak-","limit":)" + std::to_string(kPage) +
                                        R"(,"offset":)" + std::to_string(p + 1) + "}");
      });
    }
    for (auto& t : pages) t.join();
    for (const Reply& r : replies) {
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
      const boost::json::value v = parse(r);
      const auto& list = v.at("list").as_array();
      ASSERT_EQ(list.size(), static_cast<std::size_t>(kPage));
      for (const auto& row : list) ASSERT_EQ(row.at("runstatus").as_string(), "failed");
    }
  };
  // The agent client lets its idle connections go 5 s after its last call, and idle executor
  // threads end 30 s after their last task: the reading comes after both, once two readings
  // a second apart agree.
  const pid_t pid = served_->daemon->Pid();
  const auto settled = [&] {
    std::this_thread::sleep_for(31s);
    Usage u = usageOf(pid);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(1s);
      const Usage next = usageOf(pid);
      const bool steady = next.fds == u.fds && next.threads == u.threads;
      u = next;
      if (steady) break;
    }
    return u;
  };

  round();
  if (HasFatalFailure()) return;
  const Usage before = settled();
  agents().ForgetRequests();
  round();
  if (HasFatalFailure()) return;
  const Usage after = settled();
  // Every run's call reached its agent and was closed by the daemon, none answered.
  std::size_t calls = 0, closed = 0;
  for (int i = 0; i < kAddresses; ++i) {
    for (const auto& rec : agents().Requests(addr(kFirstAgent + i))) {
      ++calls;
      closed += rec.at("clientLeft").as_bool() && rec.at("status").is_null() ? 1 : 0;
    }
  }
  EXPECT_EQ(calls, static_cast<std::size_t>(kAgents));
  EXPECT_EQ(closed, calls);
  EXPECT_EQ(db_->Rows("SELECT id FROM dashboard_runhistory WHERE status = 'failed'").size(),
            static_cast<std::size_t>(2 * kAgents));

  std::printf("daemon after the warm-up round and after 1,000 more runs: %d and %d descriptors, "
              "%d and %d threads, %ld and %ld KiB resident\n",
              before.fds, after.fds, before.threads, after.threads, before.rssKiB, after.rssKiB);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  // Descriptors and threads come back exactly. Memory may not: glibc keeps some freed
  // memory in its per-thread arenas and cached thread stacks (from -1.6 to +1.0 MB over four
  // runs of this test). 4 MB allows for that, while one transfer handle left behind by each
  // cut run is already about 13 MB over 1,000 runs.
  EXPECT_LE(after.rssKiB, before.rssKiB + 4 * 1024);
}

}  // namespace
