/*
 * Runs the shared fault checks around FakeServer, then two cases of the wrapper alone. With one
 * seed, 200 calls must give the same number of failures whether one thread or eight make them. A
 * closed wrapped connection must report closing, even though failBefore = 1 faults every call it
 * sends.
 */
#include "platform/zk/faulty.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/zk/fault_semantics.hpp"

namespace {

using namespace zk;

TEST(Faults, AroundTheFake) {
  FakeServer server;
  const auto admin = server.NewConn();
  zktest::CheckFaults(
      *admin, [&] { return server.NewConn(); }, "/faults");
}

// The draws do not depend on the threads: whichever calls take them, 200 calls of one seed
// see the same number of failures.
TEST(Faults, ThreadsShareOneSequenceOfDraws) {
  FakeServer server;
  const FaultOptions opts{.seed = 11, .failBefore = 0.5};
  const auto failures = [&](int threads) {
    const auto c = WithFaults(server.NewConn(), opts);
    std::atomic<int> n{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        // 200 / threads divides evenly for 1 and 8, giving 200 and 25 calls per thread, so both
        // runs make 200 calls and their counts can be compared.
        for (int i = 0; i < 200 / threads; ++i) n += c->Exists("/").err != nullptr;
      });
    }
    for (auto& t : ts) t.join();
    return n.load();
  };
  const int alone = failures(1);
  EXPECT_GT(alone, 0);
  EXPECT_LT(alone, 200);
  EXPECT_EQ(failures(8), alone);
}

TEST(Faults, AClosedConnectionFailsAsClosedNotAsLost) {
  FakeServer server;
  const auto c = WithFaults(server.NewConn(), {.failBefore = 1});
  c->Close();
  EXPECT_EQ(c->Get("/").err, ErrClosing());
  EXPECT_EQ(c->CurrentState(), State::Disconnected);
}

}  // namespace
