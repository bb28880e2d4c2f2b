#pragma once
// One daemon at debug level against the local stack, with one fake-agent process serving the
// agents 127.0.1.100 to 127.0.1.179 on a free port over mutual TLS (the stack's CA on both
// sides); addresses from 127.0.1.180 on listen nowhere. For the end-to-end suites that reach
// agents; the test target defines VYR_DASHBOARD_BIN, VYR_DASHCTL_BIN and VYR_SOURCE_DIR.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/client.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/database.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/jwt.hpp"
#include "tests/support/seed.hpp"
#include "tests/support/stackenv.hpp"

namespace testsupport {

struct AgentDaemon {
  static constexpr int kFirstAgent = 100, kAgents = 80;

  DaemonSetup seed = SeedDaemon(VYR_DASHCTL_BIN, "debug");
  std::uint16_t port = FreePort();
  std::uint16_t agentPort = FreePort();
  std::unique_ptr<FakeAgent> agents;
  std::unique_ptr<Daemon> daemon;

  // extraEnv is added to the daemon's environment (an empty value unsets).
  explicit AgentDaemon(const std::map<std::string, std::string>& extraEnv = {}) {
    agents = std::make_unique<FakeAgent>(std::vector<std::string>{
        "--cert=" + RequireEnv("VYR_TEST_AGENT_CERT"),
        "--key=" + RequireEnv("VYR_TEST_AGENT_KEY"), "--client-ca=" + RequireZkStack().ca,
        "127.0.1." + std::to_string(kFirstAgent) + "-127.0.1." +
            std::to_string(kFirstAgent + kAgents - 1) + ":" + std::to_string(agentPort)});
    auto env = Env(port);
    for (const auto& [k, v] : extraEnv) env[k] = v;
    daemon = std::make_unique<Daemon>(VYR_DASHBOARD_BIN, env, seed.workDir);
  }
  ~AgentDaemon() { std::filesystem::remove_all(seed.dir); }

  // The daemon's environment, listening on 127.0.0.1:on.
  std::map<std::string, std::string> Env(std::uint16_t on) const {
    auto env = seed.env;
    env["DASHBOARD_ADDR"] = "127.0.0.1:" + std::to_string(on);
    return env;
  }

  // One more daemon on the same stack, key and agents, as another replica behind a load
  // balancer runs: a port and a working directory (a copy of the agent client's certs) of
  // its own.
  struct Replica {
    std::uint16_t port = 0;
    std::unique_ptr<Daemon> daemon;
  };
  Replica StartReplica() const {
    Replica r{FreePort(), nullptr};
    const std::string dir = seed.dir + "/work-" + std::to_string(r.port);
    std::filesystem::copy(seed.workDir, dir, std::filesystem::copy_options::recursive);
    r.daemon = std::make_unique<Daemon>(VYR_DASHBOARD_BIN, Env(r.port), dir);
    return r;
  }

  // "127.0.1.n:port" of the fake agents' port.
  std::string Addr(int n) const {
    return "127.0.1." + std::to_string(n) + ":" + std::to_string(agentPort);
  }
  // A genuine token of the daemon's product key with one role.
  std::string Token(std::string_view role) const {
    const std::string type = role == "server" ? "sauth" : "uauth";
    return Jwt(R"({"type":")" + type + R"(","roles":")" + std::string(role) +
                   R"(","sub":"tester"})",
               seed.productKey);
  }
  // A JSON POST with a token of role.
  Reply Call(std::string_view role, std::string_view path, std::string_view body) const {
    return CallAt(port, role, path, body);
  }
  // The same to the daemon listening on port to (a replica's).
  Reply CallAt(std::uint16_t to, std::string_view role, std::string_view path,
               std::string_view body) const {
    return Post(to, path, body,
                {"Authorization: Bearer " + Token(role), "Content-Type: application/json"});
  }
  // Registers a non-cluster agent; the daemon's answer.
  Reply Register(std::string_view name, std::string_view host, bool cluster = false) const {
    return Call("server", "/api/v1/dashboard/register",
                R"({"name":")" + std::string(name) + R"(","host":")" + std::string(host) +
                    R"(","fdn":")" + std::string(name) + R"(","iscluster":)" +
                    (cluster ? "true" : "false") + "}");
  }
  // Stops the daemon with SIGTERM; its exit status.
  int Stop() {
    daemon->Signal(SIGTERM);
    return daemon->Wait();
  }
};

// A suite sharing one AgentDaemon: each test starts from empty dashboard tables and the
// agents' start settings.
class AgentDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartDaemon(); }
  // Starts the suite's daemon with extraEnv added to its environment; a suite that needs
  // settings of its own calls it from its SetUpTestSuite.
  static void StartDaemon(const std::map<std::string, std::string>& extraEnv = {}) {
    served_ = new AgentDaemon(extraEnv);
    if (!served_->daemon->WaitForLine("Starting VYR dashboard")) {
      ADD_FAILURE() << served_->daemon->Output();
    }
  }
  static void TearDownTestSuite() {
    if (served_ == nullptr) return;
    EXPECT_EQ(served_->Stop(), 0) << served_->daemon->Output();
    delete served_;
    served_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(served_, nullptr);
    db_ = std::make_unique<Database>();
    db_->Exec("DELETE FROM dashboard_runhistory");
    db_->Exec("DELETE FROM dashboard_agents");
    served_->agents->Reset();
    mark_ = static_cast<int>(served_->daemon->Lines().size());
  }

  static FakeAgent& agents() { return *served_->agents; }
  static std::string addr(int n) { return served_->Addr(n); }

  // Whether a line with text has been logged since the test began (it may lag the reply).
  bool Logged(std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      if (FindLine(served_->daemon->Lines(), text, mark_) >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  static inline AgentDaemon* served_ = nullptr;
  std::unique_ptr<Database> db_;
  int mark_ = 0;
};

// The status, code and detail of an error reply (empty texts when it is none).
struct ErrorReply {
  int status = 0;
  std::string code, detail;
};
inline ErrorReply ErrorOf(const Reply& r) {
  ErrorReply e{r.status, "", ""};
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(r.body, ec);
  if (const auto* o = ec ? nullptr : v.if_object(); o && o->contains("error")) {
    e.code = o->at("error").at("code").as_string();
    e.detail = o->at("error").at("detail").as_string();
  }
  return e;
}

}  // namespace testsupport
