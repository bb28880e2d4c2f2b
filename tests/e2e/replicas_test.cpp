// Two daemons on one stack, as two replicas behind a load balancer run: the same ZooKeeper
// tree, database, keys and agents, each with its own port and working directory. What one
// replica did is what the other one sees: agents, health runs (a run under way on one is
// waited for by the other through the run history, and the agent is called once), the
// dashboard configuration and the log level in the tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/agent_daemon.hpp"
#include "tests/support/database.hpp"
#include "tests/support/routes.hpp"
#include "tests/support/tree_records.hpp"
#include "vyr/shared/czk/agentinfo.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "vyr/shared/czk/setget.hpp"

namespace {

using namespace testsupport::routes;

using testsupport::AgentDaemon;
using testsupport::Daemon;
using testsupport::FindLine;
using testsupport::Reply;
using namespace std::chrono_literals;

constexpr int kFirst = AgentDaemon::kFirstAgent;

const std::string& kGlobal = testsupport::kSuiteGlobalRecord;
const std::string& kDefault = testsupport::kSuiteDefaultRecord;

// Whether daemon has logged a line with text at or after line from (it may lag the reply).
bool LoggedBy(const Daemon& daemon, std::string_view text, int from) {
  for (int i = 0; i < 200; ++i) {
    if (FindLine(daemon.Lines(), text, from) >= 0) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class Replicas : public testsupport::AgentDaemonTest {
 protected:
  static void SetUpTestSuite() {
    AgentDaemonTest::SetUpTestSuite();
    if (served_ == nullptr) return;
    other_ = new AgentDaemon::Replica(served_->StartReplica());
    if (!other_->daemon->WaitForLine("Starting VYR dashboard")) {
      ADD_FAILURE() << other_->daemon->Output();
    }
    testsupport::ReachTreeOf(served_->seed.env);  // as the daemons reach it
  }
  static void TearDownTestSuite() {
    if (other_ != nullptr) {
      other_->daemon->Signal(SIGTERM);
      EXPECT_EQ(other_->daemon->Wait(), 0) << other_->daemon->Output();
      delete other_;
      other_ = nullptr;
    }
    AgentDaemonTest::TearDownTestSuite();
  }

  void SetUp() override {
    AgentDaemonTest::SetUp();
    ASSERT_NE(other_, nullptr);
    testsupport::ResetToSuiteRecords();
  }

  // Replica A is the suite's daemon, replica B the one started beside it.
  static std::uint16_t A() { return served_->port; }
  static std::uint16_t B() { return other_->port; }
  static const Daemon& daemonAt(std::uint16_t port) {
    return port == A() ? *served_->daemon : *other_->daemon;
  }

  static Reply Call(std::uint16_t at, std::string_view path, std::string_view body,
                    std::string_view role = "rootadmin") {
    return served_->CallAt(at, role, path, body);
  }
  // Registers fake agent n through the replica at port at; its id.
  std::string Register(std::uint16_t at, int n) {
    const std::string name = "agent-" + std::to_string(n);
    const Reply r = Call(at, kRegister,
                         R"({"name":")" + name + R"(","host":")" + addr(n) + R"(","fdn":")" +
                             name + R"(","iscluster":false})",
                         "server");
    EXPECT_EQ(r.status, 200) << r.body;
    return db_->IdOf(name);
  }
  // The configuration bodies agent n received, oldest first.
  static std::vector<std::string> Pushes(int n) { return agents().Bodies(addr(n), kConfigPath); }
  // Waits until agent n has received count pushes (or 10 s passed).
  static std::vector<std::string> AwaitPushes(int n, std::size_t count) {
    return agents().AwaitBodies(addr(n), kConfigPath, count);
  }

  // Whether the daemon at port logs at debug level now: a liveness call (one debug line) then
  // a read of a missing record (one error line, written after the debug line if any).
  static bool AtDebug(std::uint16_t port) {
    const Daemon& daemon = daemonAt(port);
    const int mark = static_cast<int>(daemon.Lines().size());
    (void)testsupport::Post(port, kIsAlive, "", {});
    (void)testsupport::Post(
        port, kGetAgent, R"({"fdn":"nobody"})",
        {"Authorization: Bearer " + served_->Token("readadmin"), "Content-Type: application/json"});
    EXPECT_TRUE(LoggedBy(daemon, "msg=\"Error configuration not found for nobody\"", mark));
    return FindLine(daemon.Lines(), "msg=\"Recieved health check \"", mark) >= 0;
  }

  static inline AgentDaemon::Replica* other_ = nullptr;
};

// ---- agents --------------------------------------------------------------------------------

TEST_F(Replicas, AgentsRegisteredThroughEitherAreListedAndCountedByBoth) {
  const std::string viaA = Register(A(), kFirst);
  const std::string viaB = Register(B(), kFirst + 1);
  ASSERT_FALSE(viaA.empty());
  ASSERT_FALSE(viaB.empty());
  const Reply listA = Call(A(), kList, "{}", "readadmin");
  const Reply listB = Call(B(), kList, "{}", "readadmin");
  EXPECT_EQ(listA.status, 200);
  EXPECT_EQ(listB.body, listA.body);
  for (const std::string& id : {viaA, viaB}) {
    EXPECT_NE(listB.body.find(R"({"id":")" + id + "\""), std::string::npos) << listB.body;
  }
  const Reply countA = Call(A(), kCount, "{}", "readadmin");
  EXPECT_EQ(countA.body, R"({"agentcount":2,"countByStatus":[{"status":"unknown","count":2}]})"
                         "\n");
  EXPECT_EQ(Call(B(), kCount, "{}", "readadmin").body, countA.body);
}

// ---- health runs ---------------------------------------------------------------------------

// A run started on A for an agent that answers slowly: the same request on B starts no run of
// its own; it waits for A's through the run history and returns what A stored, or fails when
// A's run fails. The agent is called once.
TEST_F(Replicas, ARunUnderWayOnOneIsWaitedForByTheOther) {
  const std::string id = Register(A(), kFirst);
  const std::string body = R"({"agentid":")" + id + "\"}";
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the run fails" : "the run completes");
    db_->Exec("DELETE FROM dashboard_runhistory");
    agents().ForgetRequests();
    agents().Set(addr(kFirst), "health",
                 fails ? R"({"delayMs":1500,"status":500})" : R"({"delayMs":1500})");
    Reply first;
    std::thread t([&] { first = Call(A(), kRunHealth, body, "readadmin"); });
    for (int i = 0; i < 250 && agents().Requests(addr(kFirst)).empty(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    const Reply second = Call(B(), kRunHealth, body, "readadmin");
    t.join();
    EXPECT_EQ(agents().Requests(addr(kFirst)).size(), 1u);
    const auto runs = db_->Rows("SELECT id, status FROM dashboard_runhistory");
    ASSERT_EQ(runs.size(), 1u);
    if (!fails) {
      EXPECT_EQ(runs[0][1], "completed");
      EXPECT_EQ(first.status, 200) << first.body;
      EXPECT_EQ(second.status, 200) << second.body;
      EXPECT_EQ(second.body, first.body);
      // A's stored answer is B's count too.
      EXPECT_EQ(Call(B(), kCount, "{}", "readadmin").body,
                R"({"agentcount":1,"countByStatus":[{"status":"healthy","count":1}]})"
                "\n");
    } else {
      EXPECT_EQ(runs[0][1], "failed");
      EXPECT_EQ(testsupport::ErrorOf(first).code, "ErrContactingAgentFailed");
      const testsupport::ErrorReply e = testsupport::ErrorOf(second);
      EXPECT_EQ(e.code, "ErrContactingAgentFailed");
      EXPECT_EQ(e.detail, "Error generating run health request for AgentID: " + id +
                              " & RunID: " + runs[0][0] + ": <nil>");
    }
  }
}

// ---- the dashboard configuration -----------------------------------------------------------

// Changes through A reach the agents and read back through B: one agent's record (pushed to
// that agent in the request) and the default (pushed to every agent in the background).
TEST_F(Replicas, ConfigurationChangedThroughOneIsPushedAndReadBackThroughTheOther) {
  const std::string id = Register(A(), kFirst);
  Register(B(), kFirst + 1);
  const std::string own = "127.0.1." + std::to_string(kFirst);
  const Reply set = Call(A(), kSetAgent,
                         R"({"version":1,"fdn":")" + own + R"(","id":")" + id +
                             R"(","agtport":"8200","loglvl":"error"})",
                         "executeadmin");
  EXPECT_EQ(set.status, 200) << set.body;
  auto got = Pushes(kFirst);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("agtport":"8200")"), std::string::npos) << got[0];
  EXPECT_TRUE(Pushes(kFirst + 1).empty());
  const Reply read = Call(B(), kGetAgent, R"({"fdn":")" + own + R"("})", "readadmin");
  EXPECT_EQ(read.status, 200);
  EXPECT_NE(read.body.find(R"("agtport":"8200","loglvl":"error")"), std::string::npos)
      << read.body;

  const Reply setDefault =
      Call(A(), kSetDefault, R"({"version":4,"fdn":"default","agtport":"8700","loglvl":"warn"})",
           "executeadmin");
  EXPECT_EQ(setDefault.status, 200) << setDefault.body;
  EXPECT_EQ(Call(B(), kGetDefault, "", "readadmin").body,
            R"({"version":3,"fdn":"default","id":"default","agtport":"8700","loglvl":"warn"})"
            "\n");
  // The record keeps its version and id. Agent n+1 has no record of its own and takes the new default; agent n keeps its own
  // port and gets the default's other fields.
  got = AwaitPushes(kFirst + 1, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("agtport":"8700")"), std::string::npos) << got[0];
  got = AwaitPushes(kFirst, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find(R"("agtport":"8200")"), std::string::npos) << got[1];
}

// ---- the log level -------------------------------------------------------------------------

// One change of the level in the tree reaches both replicas, down to error and back to debug.
TEST_F(Replicas, ALogLevelChangeInTheTreeReachesBoth) {
  for (const std::string_view level : {"error", "debug"}) {
    SCOPED_TRACE(level);
    testsupport::SetTreeParam(served_->seed, "loglevel", level);
    for (const std::uint16_t port : {A(), B()}) {
      bool applied = false;
      for (int i = 0; i < 50 && !applied; ++i) {
        applied = AtDebug(port) == (level == "debug");
        if (!applied) std::this_thread::sleep_for(200ms);
      }
      EXPECT_TRUE(applied) << (port == A() ? "A" : "B");
    }
  }
}

}  // namespace
