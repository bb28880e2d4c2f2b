// The health runs against the MariaDB that dev/test starts and a plain-HTTP fake agent: many
// runs, listings and waiters at once, and a context that ends under them. Built for the
// thread sanitizer as well: the runs hand their steps between executor threads, the agent
// client's thread and the timer thread.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.hpp"
#include "tests/support/client.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/vyr/dashboard/db/stack_fixture.hpp"
#include "vyr/dashboard/listener/mgmthandler.hpp"
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kAgents = 24;

class HealthRuns : public dbtest::DbStackTest {
 protected:
  static void SetUpTestSuite() {
    port_ = testsupport::FreePort();
    agents_ = new testsupport::FakeAgent(
        {"--plain", "127.0.1.1-127.0.1." + std::to_string(kAgents) + ":" + std::to_string(port_)});
    testsupport::ScopedEnv env;
    env.Set("VYR_NOHTTPS", "true");
    vyr2agent::Init();
  }
  static void TearDownTestSuite() { delete agents_; }

  void SetUp() override {
    DbStackTest::SetUp();
    ASSERT_EQ(db::Instance()->Init(), nullptr);
    agents_->Reset();
    for (int i = 1; i <= kAgents; ++i) {
      ids_.push_back(Register("agent-" + std::to_string(100 + i),
                              "127.0.1." + std::to_string(i) + ":" + std::to_string(port_)));
    }
  }

  std::string Status(const std::string& id) {
    return Cell("SELECT status FROM dashboard_runhistory WHERE agentid = '" + id +
                "' ORDER BY id DESC LIMIT 1");
  }

  static inline std::uint16_t port_ = 0;
  static inline testsupport::FakeAgent* agents_ = nullptr;
  std::vector<std::string> ids_;
};

// Three listings of the same page and single runs of each agent, all at once, while the
// agents answer slowly: every caller gets an answer, and every run ends completed.
TEST_F(HealthRuns, ListingsAndSingleRunsTogether) {
  agents_->SetDefault("health", R"({"delayMs":300})");
  std::vector<std::thread> callers;
  std::vector<listener::GetAllAgentsResult> listings(3);
  std::vector<listener::RunHealthResult> singles(kAgents);
  for (auto& l : listings) {
    callers.emplace_back([&l] { l = listener::GetAllAgents(context::Background(), "", 100, 1); });
  }
  for (int i = 0; i < kAgents; ++i) {
    callers.emplace_back([this, &singles, i] {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), listener::kRunLimit);
      singles[i] = listener::RunHealth(ctx, ids_[i]);
      cancel();
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& l : listings) {
    ASSERT_EQ(l.err, nullptr) << errors::Text(l.err);
    EXPECT_EQ(l.resp.ServiceErr, "");
    EXPECT_EQ(l.resp.AgentHealth.size(), static_cast<std::size_t>(kAgents));
  }
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_EQ(singles[i].err, nullptr) << errors::Text(singles[i].err);
    EXPECT_EQ(singles[i].resp.Health, "healthy");
    EXPECT_EQ(Status(ids_[i]), "completed");
  }
}

// A listing whose context ends while every agent hangs: the agent calls end at once, every
// run is marked failed, and the listing still answers with the page.
TEST_F(HealthRuns, AnEndedContextEndsEveryRunOfTheListing) {
  agents_->SetDefault("health", R"({"mode":"hang"})");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  listener::GetAllAgentsResult listing;
  std::thread caller([&] { listing = listener::GetAllAgents(ctx, "", 100, 1); });
  // Every agent has the call, then the client leaves.
  for (int i = 0; i < 250 && agents_->Call("GET", "/requests").as_array().size() < kAgents; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  cancel();
  caller.join();
  ASSERT_EQ(listing.err, nullptr) << errors::Text(listing.err);
  EXPECT_EQ(listing.resp.ServiceErr, "ErrContactingAgentFailed");
  for (const auto& row : listing.resp.AgentHealth.Vec()) {
    EXPECT_EQ(row.RunStatus, "failed") << row.Name;
    EXPECT_EQ(row.Health, "unknown") << row.Name;
  }
}

// Listings past the limit wait for a turn: one whose context ends first runs no agent and
// answers its page as stored; a waiting one runs its page once a turn frees.
TEST_F(HealthRuns, ListingsPastTheLimitWaitForATurn) {
  listener::Init({.listings = 1});
  const auto requests = [] { return agents_->Call("GET", "/requests").as_array().size(); };
  agents_->SetDefault("health", R"({"mode":"hang"})");
  auto [holderCtx, endHolder] = context::WithCancel(context::Background());
  listener::GetAllAgentsResult holder, refused, waiter;
  // agent-101 to agent-109 hang until the holder's caller leaves.
  std::thread holding([&, ctx = holderCtx] { holder = listener::GetAllAgents(ctx, "agent-10", 100, 1); });
  for (int i = 0; i < 250 && requests() < 9; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(requests(), 9u);

  // agent-110 to agent-119, with no turn before the context ends.
  auto [shortCtx, endShort] = context::WithTimeout(context::Background(), 300ms);
  refused = listener::GetAllAgents(shortCtx, "agent-11", 100, 1);
  endShort();
  ASSERT_EQ(refused.err, nullptr) << errors::Text(refused.err);
  EXPECT_EQ(refused.resp.ServiceErr, "ErrContactingAgentFailed");
  EXPECT_EQ(refused.resp.AgentHealth.size(), 10u);
  EXPECT_EQ(Status(ids_[9]), "");  // no run recorded
  EXPECT_EQ(requests(), 9u);

  agents_->SetDefault("health", "{}");
  std::thread waiting([&] { waiter = listener::GetAllAgents(context::Background(), "agent-11", 100, 1); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests(), 9u);  // still waiting for the holder's turn
  endHolder();
  holding.join();
  waiting.join();
  ASSERT_EQ(waiter.err, nullptr) << errors::Text(waiter.err);
  EXPECT_EQ(waiter.resp.ServiceErr, "");
  for (const auto& row : waiter.resp.AgentHealth.Vec()) EXPECT_EQ(row.RunStatus, "completed");
  EXPECT_EQ(requests(), 19u);
  listener::Init({});
}

}  // namespace
