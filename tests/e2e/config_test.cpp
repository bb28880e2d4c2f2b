// The dashboard configuration routes through the real daemon: records in ZooKeeper (over TLS,
// with the digest ACL), agents in MariaDB, pushes to fake agents over mutual TLS. The test
// reads and writes the tree with the service's own record layer, so that what an agent
// receives is compared byte for byte with that layer's encoding.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/agent_daemon.hpp"
#include "tests/support/black_hole.hpp"
#include "tests/support/database.hpp"
#include "tests/support/routes.hpp"
#include "tests/support/tree_records.hpp"
#include "vyr/shared/czk/agentinfo.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "vyr/shared/czk/setget.hpp"

namespace {

using namespace testsupport::routes;

using testsupport::AgentDaemon;
using testsupport::FindLine;
using testsupport::Reply;
using namespace std::chrono_literals;

constexpr int kFirst = AgentDaemon::kFirstAgent;

const std::string& kGlobal = testsupport::kSuiteGlobalRecord;
const std::string& kDefault = testsupport::kSuiteDefaultRecord;
const std::string kDefaultDashboard =
    R"({"version":3,"fdn":"default","id":"default","agtport":"8000","loglvl":"info"})";

class Config : public testsupport::AgentDaemonTest {
 protected:
  static void SetUpTestSuite() {
    AgentDaemonTest::SetUpTestSuite();
    if (served_ == nullptr) return;
    testsupport::ReachTreeOf(served_->seed.env);
  }

  void SetUp() override {
    AgentDaemonTest::SetUp();
    testsupport::ResetToSuiteRecords();
    mark_ = static_cast<int>(served_->daemon->Lines().size());
  }

  static std::string name(int n) { return "127.0.1." + std::to_string(n); }

  static void PutRecord(std::string_view record, std::string_view data) {
    ASSERT_EQ(czk::czkSetConfig(record, data), nullptr);
  }
  static std::string RecordData(std::string_view record) {
    auto r = czk::czkGetConfig(record);
    EXPECT_EQ(r.err, nullptr);
    return r.found ? r.data : "<missing>";
  }
  // The push an agent of record `record` gets: the record layer's encoding.
  static std::string Expected(std::string_view record) {
    auto [config, err] = czk::GetAgentConfig(record);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    auto [text, encodeErr] = json::Marshal(config);
    EXPECT_EQ(encodeErr, nullptr);
    return text;
  }

  // Registers fake agent n under the name of its address; its id.
  std::string Register(int n, bool cluster = false) {
    EXPECT_EQ(served_->Register("agent-" + std::to_string(n), addr(n), cluster).status, 200);
    return db_->IdOf("agent-" + std::to_string(n));
  }
  Reply Call(std::string_view path, std::string_view body, std::string_view role = "rootadmin") {
    return served_->Call(role, path, body);
  }
  // The configuration bodies agent n received, oldest first.
  static std::vector<std::string> Pushes(int n) { return agents().Bodies(addr(n), kConfigPath); }
  // Waits until agent n has received count pushes (or 10 s passed).
  static std::vector<std::string> AwaitPushes(int n, std::size_t count) {
    return agents().AwaitBodies(addr(n), kConfigPath, count);
  }
};

void expectEmpty200(const Reply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
}

void expectPlain(const Reply& r, int status, std::string_view text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, std::string(text) + "\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

// ---- the default record ----------------------------------------------------------------------

TEST_F(Config, GetDefault) {
  const Reply r = Call(kGetDefault, "ignored", "readadmin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDefaultDashboard + "\n");
  // No Content-Type of the handler's own: the server's sniffing names it.
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  const struct {
    const char* data;  // null: the default record is missing
    int status;
    std::string code;
  } cases[] = {
      {nullptr, 200, ""},
      {"", 0, "?"},
      {"{", 0, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data ? c.data : "(missing)");
    if (c.data) {
      PutRecord(czk::kAgtDefaultInfo, c.data);
    } else {
      ASSERT_EQ(czk::czkDeleteConfig(czk::kAgtDefaultInfo), nullptr);
    }
    const Reply got = Call(kGetDefault, "", "readadmin");
    if (c.status == 200) {
      expectEmpty200(got);
    } else {
      EXPECT_GE(got.status, 400);
      EXPECT_FALSE(testsupport::ErrorOf(got).code.empty()) << got.body;
    }
    EXPECT_TRUE(Logged("msg=\"Error getting Default Dashboard response : "));
  }
}

TEST_F(Config, SetDefaultStoresAnswersAndPushesToEveryAgentAfter) {
  Register(kFirst);
  Register(kFirst + 1);
  Register(kFirst + 2, /*cluster=*/true);
  // The second agent has a record of its own, named by its host without the port.
  PutRecord(name(kFirst + 1),
            R"({"version":1,"fdn":")" + name(kFirst + 1) + R"(","id":"own","loglvl":"debug"})");
  agents().SetDefault("config", R"({"delayMs":1000})");

  const std::string body =
      R"({"version":4,"fdn":"default","id":"default","agtport":"8100","loglvl":"warn"})";
  expectEmpty200(Call(kSetDefault, body));
  // The request has its answer while no agent has had its own.
  const boost::json::value early = agents().Call("GET", "/requests");
  for (const auto& r : early.as_array()) EXPECT_TRUE(r.at("status").is_null());
  // The record keeps its version and id; the fdn, agent port and log level are the new ones.
  EXPECT_EQ(Call(kGetDefault, "", "readadmin").body,
            R"({"version":3,"fdn":"default","id":"default","agtport":"8100","loglvl":"warn"})"
            "\n");

  for (int n : {kFirst, kFirst + 1}) {
    const auto got = AwaitPushes(n, 1);
    ASSERT_EQ(got.size(), 1u) << n;
    EXPECT_EQ(got[0], Expected(name(n))) << n;
  }
  EXPECT_NE(Expected(name(kFirst + 1)).find(R"("loglvl":"debug")"), std::string::npos);
  EXPECT_NE(Expected(name(kFirst)).find(R"("agtport":"8100","rcagtport":"8001")"),
            std::string::npos);
  EXPECT_TRUE(Pushes(kFirst + 2).empty());  // a cluster agent
  // One agent after the other, in the order the agents are listed.
  const auto all = agents().Call("GET", "/requests").as_array();
  ASSERT_EQ(all.size(), 2u);
  const Reply listed = Call("/api/v1/dashboard/listagent", "{}", "readadmin");
  EXPECT_LT(listed.body.find(all[0].at("agent").as_string()),
            listed.body.find(all[1].at("agent").as_string()));
  // The second push starts once the first has its answer.
  EXPECT_GE(all[1].at("time").as_double() - all[0].at("time").as_double(), 0.95);
  EXPECT_TRUE(Logged("msg=\"Setting dashboard to : {Version:4 Fdn:default Id:default "
                     "AgtPort:8100 LogLvl:warn}\\n\""));
}

TEST_F(Config, SetDefaultFailuresAnswerPlainTextAndChangeNothing) {
  Register(kFirst);
  const struct {
    std::string body;
    const char* stored;  // the default record before; null: the suite's
    int status;
    std::string text;
  } cases[] = {
      {"", nullptr, 400, "Invalid JSON "},
      {"{", nullptr, 400, "Invalid JSON "},
      {R"({"version":5} {"version":6})", nullptr, 400, "Invalid JSON "},
      {R"({"version":"five"})", nullptr, 400, "Invalid JSON "},
      {R"({"version":5})", "{", 500, "Error setting dashboard settings "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.stored) PutRecord(czk::kAgtDefaultInfo, c.stored);
    const std::string before = RecordData(czk::kAgtDefaultInfo);
    expectPlain(Call(kSetDefault, c.body), c.status, c.text);
    EXPECT_EQ(RecordData(czk::kAgtDefaultInfo), before);
  }
  EXPECT_TRUE(Logged(R"(msg="ErrInitDBFailed: Error while trying to unmarshal .Invalid JSON {")"));
  EXPECT_TRUE(Logged(R"(msg="Error while trying to  set dashboard settings: )"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Pushes(kFirst).empty());
}

// ---- one agent's record ------------------------------------------------------------------------

TEST_F(Config, SetAgentStoresAndPushesToThatAgentOnly) {
  const std::string id = Register(kFirst);
  Register(kFirst + 1);
  const std::string body = R"({"version":1,"fdn":")" + name(kFirst) + R"(","id":")" + id +
                           R"(","agtport":"8200","loglvl":"error"})";
  // A second JSON value after the record is ignored.
  expectEmpty200(Call(kSetAgent, body + R"( {"fdn":"other"})", "executeadmin"));
  const auto got = Pushes(kFirst);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Expected(name(kFirst)));
  EXPECT_NE(got[0].find(R"("agtport":"8200")"), std::string::npos);
  EXPECT_NE(got[0].find(R"("gatewayservers":["gw1"])"), std::string::npos);  // from the default
  EXPECT_TRUE(Pushes(kFirst + 1).empty());

  const Reply read = Call(kGetAgent, R"({"fdn":")" + name(kFirst) + R"("} trailing)", "readadmin");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.Header("Content-Type"), "application/json");
  // The stored record keeps the version and id it had (the default's), as the record layer
  // writes it.
  auto [stored, found, err] = czk::GetDashboardInfobyName(name(kFirst));
  ASSERT_TRUE(found);
  auto [text, encodeErr] = json::Encode(stored);
  EXPECT_EQ(read.body, text);
  EXPECT_NE(read.body.find(R"("agtport":"8200","loglvl":"error")"), std::string::npos);

  const Reply all = Call(kGetAll, "", "readadmin");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("Content-Type"), "application/json");
  EXPECT_EQ(all.body, "[" + text.substr(0, text.size() - 1) + "]\n");
}

TEST_F(Config, SetAgentFailures) {
  const std::string id = Register(kFirst);
  const std::string down = [&] {
    EXPECT_EQ(served_->Register("down", "127.0.1.200:" + std::to_string(served_->agentPort))
                  .status,
              200);
    return db_->IdOf("down");
  }();
  agents().Set(addr(kFirst), "config", R"({"status":404,"body":"no such agent here"})");
  const auto record = [](const std::string& fdn, const std::string& agentID) {
    return R"({"version":1,"fdn":")" + fdn + R"(","id":")" + agentID +
           R"(","agtport":"8300","loglvl":"info"})";
  };
  const struct {
    std::string body;
    int status;
    std::string code;
    std::string detailPart;
  } cases[] = {
      {"", 400, "ErrInvalidInputFormat",
       "Error while decoding the agent's dashboard configuration informations"},
      {R"({"version":"x"})", 400, "ErrInvalidInputFormat", "informations"},
      {record(name(kFirst), id), 500, "ErrAgentFailedRequest", "no such agent here"},
      {record("127.0.1.200", down), 500, "ErrAgentFailedRequest",
       "Error while sending agent dashboard configuration"},
      {record("nobody", "00000000-0000-4000-8000-000000000000"), 500, "ErrAgentFailedRequest",
       "Error while sending agent dashboard configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const testsupport::ErrorReply e = testsupport::ErrorOf(Call(kSetAgent, c.body));
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_NE(e.detail.find(c.detailPart), std::string::npos) << e.detail;
  }
  // Stored although the push failed.
  EXPECT_NE(RecordData(name(kFirst)).find(R"("agtport":"8300")"), std::string::npos);
  EXPECT_NE(RecordData("127.0.1.200"), "<missing>");
  EXPECT_NE(RecordData("nobody"), "<missing>");
}

TEST_F(Config, GetAgentAndGetAllFailures) {
  const struct {
    std::string_view path;
    std::string body;
    std::string code;
    std::string detail;
  } cases[] = {
      {kGetAgent, "", "ErrInvalidInputFormat",
       "Error while decoding the server's request to get agent dashboard information"},
      {kGetAgent, R"({"fdn":"nobody"})", "ErrNoSuchEntry",
       "Error configuration not found for nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const testsupport::ErrorReply e = testsupport::ErrorOf(Call(c.path, c.body, "readadmin"));
    EXPECT_EQ(e.code, c.code);
    EXPECT_TRUE(e.detail.starts_with(c.detail)) << e.detail;
  }
  // With no agent record, the list is empty (null).
  const Reply none = Call(kGetAll, "", "readadmin");
  EXPECT_EQ(none.body, "null\n");
  EXPECT_TRUE(Logged(R"(msg="No agent info in dashboard")"));
  // A record that does not decode fails the list and the read of that record.
  PutRecord("broken", "{");
  EXPECT_FALSE(testsupport::ErrorOf(Call(kGetAll, "", "readadmin")).code.empty());
  EXPECT_FALSE(testsupport::ErrorOf(Call(kGetAgent, R"({"fdn":"broken"})", "readadmin")).code.empty());
}

TEST_F(Config, DeleteMakesTheAgentGetTheDefault) {
  const std::string id = Register(kFirst);
  PutRecord(name(kFirst),
            R"({"version":1,"fdn":")" + name(kFirst) + R"(","id":"own","loglvl":"debug"})");
  const std::string body = R"({"fdn":")" + name(kFirst) + R"(","id":")" + id + R"("})";
  expectEmpty200(Call(kDelete, body + " trailing", "executeadmin"));
  EXPECT_EQ(RecordData(name(kFirst)), "<missing>");
  auto got = Pushes(kFirst);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Expected(name(kFirst)));
  EXPECT_NE(got[0].find(R"("fdn":"default","id":"default")"), std::string::npos);

  // No record: nothing deleted, nothing pushed.
  expectEmpty200(Call(kDelete, body));
  EXPECT_EQ(Pushes(kFirst).size(), 1u);

  // A failed push leaves the record deleted.
  PutRecord(name(kFirst), R"({"version":1,"fdn":")" + name(kFirst) + R"("})");
  agents().Set(addr(kFirst), "config", R"({"status":500,"body":"busy"})");
  testsupport::ErrorReply e = testsupport::ErrorOf(Call(kDelete, body));
  EXPECT_EQ(e.code, "ErrAgentFailedRequest");
  EXPECT_NE(e.detail.find("busy"), std::string::npos) << e.detail;
  EXPECT_EQ(RecordData(name(kFirst)), "<missing>");

  e = testsupport::ErrorOf(Call(kDelete, ""));
  EXPECT_EQ(e.code, "ErrInvalidInputFormat");
  EXPECT_TRUE(e.detail.starts_with(
      "Error while decoding the server's request to delete agent configuration information"));
}

// Records missing, empty or undecodable in the tree, route by route: the reply's code.
TEST_F(Config, TreeRecordFaultsAcrossRoutes) {
  const std::string id = Register(kFirst);
  const std::string own = name(kFirst);
  const std::string set = R"({"version":1,"fdn":")" + own + R"(","id":")" + id +
                          R"(","agtport":"8500","loglvl":"info"})";
  const std::string get = R"({"fdn":")" + own + R"("})";
  const std::string del = R"({"fdn":")" + own + R"(","id":")" + id + R"("})";
  const struct {
    const char* what;
    std::string record;  // the record changed
    const char* data;    // null: deleted
    std::string_view path;
    std::string body;
    std::string code;
  } cases[] = {
      {"global missing", std::string(czk::kAgtGlobalInfo), nullptr, kSetAgent, set,
       "ErrAgentModificationNotAllowed"},
      {"default missing", std::string(czk::kAgtDefaultInfo), nullptr, kSetAgent, set,
       "ErrAgentModificationNotAllowed"},
      {"own record empty", own, "", kGetAgent, get, "ErrConfigReadFailed"},
      {"own record undecodable", own, "[1]", kGetAgent, get, "ErrConfigReadFailed"},
      {"own record undecodable", own, "[1]", kDelete, del, "ErrInternalError"},
      {"own record undecodable", own, "[1]", kGetAll, "", "ErrConfigReadFailed"},
      {"default undecodable", std::string(czk::kAgtDefaultInfo), "{", kGetDefault, "",
       "ErrConfigReadFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::string(c.path));
    PutRecord(czk::kAgtGlobalInfo, kGlobal);
    PutRecord(czk::kAgtDefaultInfo, kDefault);
    ASSERT_EQ(czk::czkDeleteConfig(own), nullptr);
    if (c.data) {
      PutRecord(c.record, c.data);
    } else {
      ASSERT_EQ(czk::czkDeleteConfig(c.record), nullptr);
    }
    const Reply r = Call(c.path, c.body);
    EXPECT_EQ(testsupport::ErrorOf(r).code, c.code) << r.body;
  }
  EXPECT_TRUE(Pushes(kFirst).empty());
}

// The agent routes write and delete agents' own records only: the suite's records and nodes
// below other nodes are refused, and nothing changes.
TEST_F(Config, AgentRoutesLeaveTheSuitesRecordsAlone) {
  const std::string id = Register(kFirst);
  PutRecord("other", R"({"version":1,"fdn":"other"})");
  const auto record = [&](std::string_view fdn) {
    return R"({"version":1,"fdn":")" + std::string(fdn) + R"(","id":")" + id +
           R"(","agtport":"8600","loglvl":"debug"})";
  };
  const struct {
    std::string_view path;
    std::string body;
    std::string fdn;
  } cases[] = {
      {kDelete, R"({"fdn":"agtdefaultinfo","id":""})", "agtdefaultinfo"},
      {kDelete, R"({"fdn":"agtglobalinfo","id":""})", "agtglobalinfo"},
      {kDelete, R"({"fdn":"scnrdefaultinfo","id":""})", "scnrdefaultinfo"},
      {kSetAgent, record("agtdefaultinfo"), "agtdefaultinfo"},
      {kSetAgent, record("agtglobalinfo"), "agtglobalinfo"},
      {kSetAgent, record("other/" + name(kFirst)), "other/" + name(kFirst)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const testsupport::ErrorReply e = testsupport::ErrorOf(Call(c.path, c.body));
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, "ErrInvalidInput");
    EXPECT_EQ(e.detail, "Error \"" + c.fdn + "\" is not an agent's own configuration record");
  }
  EXPECT_EQ(RecordData(czk::kAgtDefaultInfo), kDefault);
  EXPECT_EQ(RecordData(czk::kAgtGlobalInfo), kGlobal);
  EXPECT_EQ(RecordData("other"), R"({"version":1,"fdn":"other"})");
  EXPECT_TRUE(czk::TListChildrens(std::string(czk::kAgentConfigPath) + "/other").children.empty());
  EXPECT_TRUE(Pushes(kFirst).empty());
}

// ---- bursts --------------------------------------------------------------------------------

// Twenty changes of the default in a row while fifty agents answer slowly: every agent ends
// with the last change. The first agent of the list, which each push reaches right after its
// change, takes its requests in an order of its own (as a busy agent may take requests that
// reach it together): pushes of different changes that overlapped there would leave it with
// whichever came last, not with the last change.
TEST_F(Config, ABurstOfDefaultsEndsWithTheLastOneEverywhere) {
  constexpr int kAgentsInBurst = 50;
  for (int i = 0; i < kAgentsInBurst; ++i) Register(kFirst + i);
  agents().SetDefault("config", R"({"delayMs":10})");
  const Reply listed = Call("/api/v1/dashboard/listagent", "{}", "readadmin");
  const std::string firstListed =
      std::string(boost::json::parse(listed.body).at(0).at("host").as_string());
  agents().Set(firstListed, "config", R"({"jitterMs":1000})");
  for (int i = 0; i < 20; ++i) {
    expectEmpty200(Call(kSetDefault, R"({"version":4,"fdn":"default","agtport":")" +
                                         std::to_string(9000 + i) + R"(","loglvl":"info"})"));
    std::this_thread::sleep_for(10ms);
  }
  // Quiet: no new push for a second.
  std::size_t seen = 0;
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_for(1s);
    const std::size_t now = agents().Call("GET", "/requests").as_array().size();
    if (now == seen) break;
    seen = now;
  }
  for (int i = 0; i < kAgentsInBurst; ++i) {
    const auto got = Pushes(kFirst + i);
    ASSERT_FALSE(got.empty()) << i;
    EXPECT_NE(got.back().find(R"("agtport":"9019")"), std::string::npos) << i << got.back();
  }
}

// Twenty addresses that never complete a connection among fifty agents: the thirty that
// answer get the new default within 30 s of the change, and the next pass tries the twenty
// after the others (they failed last time).
TEST_F(Config, APushToAllReachesTheAgentsPastDeadAddresses) {
  constexpr int kLive = 30, kDead = 20;
  std::vector<std::unique_ptr<testsupport::BlackHole>> holes;
  std::set<std::string> dead;
  for (int i = 0; i < kDead; ++i) {
    const std::string ip = "127.0.3." + std::to_string(i + 1);
    holes.push_back(std::make_unique<testsupport::BlackHole>(ip.c_str()));
    dead.insert(ip);
    ASSERT_EQ(served_->Register("dead-" + std::to_string(i),
                                ip + ":" + std::to_string(holes.back()->Port()))
                  .status,
              200);
  }
  for (int i = 0; i < kLive; ++i) Register(kFirst + i);
  // Every live agent has count pushes, the last with agent port `port`; false after 30 s.
  const auto allReached = [&](std::size_t count, int port) {
    for (int wait = 0; wait < 300; ++wait) {
      int reached = 0;
      for (int i = 0; i < kLive; ++i) {
        const auto got = Pushes(kFirst + i);
        reached += got.size() == count && got.back().find("\"agtport\":\"" + std::to_string(port) +
                                                          "\"") != std::string::npos;
      }
      if (reached == kLive) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const auto setDefault = [&](int port) {
    expectEmpty200(Call(kSetDefault, R"({"version":4,"fdn":"default","agtport":")" +
                                         std::to_string(port) + R"(","loglvl":"info"})"));
  };

  const auto start = std::chrono::steady_clock::now();
  setDefault(9100);
  ASSERT_TRUE(allReached(1, 9100));
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("push to all: %d agents that answer reached in %.1f s past %d dead addresses\n",
              kLive, std::chrono::duration<double>(took).count(), kDead);

  // A pass ends with its dead addresses' failures (each at the connect time-out): waits (60 s
  // at most) until there are `count` such failures in the log.
  const auto awaitDeadFailures = [&](int count) {
    int failures = 0;
    for (int wait = 0; wait < 600 && failures < count; ++wait) {
      std::this_thread::sleep_for(100ms);
      failures = 0;
      for (const std::string& line : served_->daemon->Lines()) {
        failures += line.find("Updating configuration to: 127.0.3.") != std::string::npos &&
                    line.find(" failed config: ") != std::string::npos;
      }
    }
    return failures;
  };
  EXPECT_EQ(awaitDeadFailures(kDead), kDead);

  // The next pass: every live agent's push is started before any dead address is tried.
  const int from = static_cast<int>(served_->daemon->Lines().size());
  setDefault(9101);
  ASSERT_TRUE(allReached(2, 9101));
  EXPECT_EQ(awaitDeadFailures(2 * kDead), 2 * kDead);
  int lastLive = -1, firstDead = -1;
  const std::vector<std::string> lines = served_->daemon->Lines();
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    const std::size_t at = lines[i].find("Agent specific dashboard params:name :");
    if (at == std::string::npos) continue;
    const std::string name = lines[i].substr(at + 38, lines[i].find(' ', at + 38) - at - 38);
    if (dead.contains(name)) {
      if (firstDead < 0) firstDead = i;
    } else {
      lastLive = i;
    }
  }
  ASSERT_GE(firstDead, 0);
  EXPECT_LT(lastLive, firstDead);
}

// ---- the tree going away -------------------------------------------------------------------

// ZooKeeper killed under the routes: errors while it is down, every route works again within
// 10 s of its return, and the log level still follows its node.
TEST_F(Config, TreeRestartUnderTheRoutes) {
  const std::string id = Register(kFirst);
  const std::string record = R"({"version":1,"fdn":")" + name(kFirst) + R"(","id":")" + id +
                             R"(","agtport":"8400","loglvl":"info"})";
  const auto allWork = [&] {
    return Call(kGetDefault, "", "readadmin").status == 200 &&
           Call(kGetAll, "", "readadmin").status == 200 &&
           Call(kSetAgent, record).status == 200 &&
           Call(kGetAgent, R"({"fdn":")" + name(kFirst) + R"("})", "readadmin").status == 200;
  };
  ASSERT_TRUE(allWork());
  ASSERT_EQ(testsupport::RunStackScript("zk-down", {"KILL"}), nullptr);
  EXPECT_NE(Call(kGetAgent, R"({"fdn":")" + name(kFirst) + R"("})", "readadmin").status, 200);
  ASSERT_EQ(testsupport::RunStackScript("zk-up"), nullptr);
  const auto back = std::chrono::steady_clock::now();
  bool working = false;
  while (!working && std::chrono::steady_clock::now() - back < 10s) {
    working = allWork();
    if (!working) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(working);
  // The daemon runs at debug level; the watch applies a new level at once.
  testsupport::SetTreeParam(served_->seed, "loglevel", "error");
  mark_ = static_cast<int>(served_->daemon->Lines().size());
  std::this_thread::sleep_for(500ms);
  (void)Call(kGetAgent, R"({"fdn":"nobody"})", "readadmin");  // logs at error level
  EXPECT_TRUE(Logged("msg=\"Error configuration not found for nobody\""));
  const int lines = static_cast<int>(served_->daemon->Lines().size());
  (void)Call(kGetDefault, "", "readadmin");  // nothing at error level
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(FindLine(served_->daemon->Lines(), "level=\"debug\"", lines), -1);
  testsupport::SetTreeParam(served_->seed, "loglevel", "debug");
}

}  // namespace
