// The idle release: an idle client lets its connections, sessions and thread go, and the
// next call starts afresh.
#include <gmock/gmock.h>

#include <future>
#include <iterator>

#include "tests/platform/httpclient/fixture.hpp"

namespace httpclienttest {
namespace {

// Kept connections last while calls keep coming; once the client has idled for a while it
// lets them, their TLS sessions and its thread go, and the next calls connect anew.
TEST_F(ClientTest, AnIdleClientLetsItsConnectionsGo) {
  // Servers of this test alone: no other client's connections are counted.
  const int port = testsupport::FreePort();
  FakeAgent pair(ownAgents("127.0.1.1-127.0.1.2:" + std::to_string(port)));
  Released released;
  httpclient::Client client(ownTLS(), {.releaseAfter = 300ms, .released = released.Hook()});
  const std::vector<std::string> hosts = {"127.0.1.1:" + std::to_string(port),
                                          "127.0.1.2:" + std::to_string(port)};
  auto callAll = [&] {
    for (const std::string& h : hosts) {
      EXPECT_EQ(client.Do({.url = "https://" + h + kPath, .body = "{}"}).status, 200);
    }
  };
  const std::set<std::string> others = clientThreads();
  callAll();
  callAll();  // within the window: the same connections
  EXPECT_EQ(connectionsTo(port), 2);
  std::set<std::string> ours;  // the thread the first call started
  std::ranges::set_difference(clientThreads(), others, std::inserter(ours, ours.end()));
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_TRUE(released.Wait(1, 10s));
  EXPECT_EQ(connectionsTo(port), 0);
  // Joined before the report; the kernel may list it a moment longer.
  EXPECT_TRUE(eventually([&] { return !clientThreads().contains(*ours.begin()); }, 5s));
  callAll();
  const httpclient::ClientStats stats = client.Stats();
  EXPECT_EQ(stats.connections, 4u);
  EXPECT_EQ(stats.handshakes, 4u);
  EXPECT_EQ(stats.resumed, 0u);
  for (const std::string& h : hosts) {
    auto records = pair.Requests(h);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].at("connection"), records[1].at("connection"));
    EXPECT_NE(records[1].at("connection"), records[2].at("connection"));
  }
}

// A call whose context ends as it is started leaves nothing behind either: the client's
// thread, which the call started, ends all the same once the client has been idle.
TEST_F(ClientTest, ACallEndedAsItStartsLeavesTheClientIdle) {
  const int port = testsupport::FreePort();
  FakeAgent agent(ownAgents("127.0.1.1:" + std::to_string(port)));
  const std::set<std::string> others = clientThreads();
  Released released;
  std::vector<std::unique_ptr<httpclient::Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<httpclient::Client>(
        ownTLS(), httpclient::Options{.releaseAfter = 100ms, .released = released.Hook()}));
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::promise<void> ended;
    clients.back()->Start({.url = "https://127.0.1.1:" + std::to_string(port) + kPath,
                           .body = "{}",
                           .ctx = ctx},
                          [&](httpclient::Response) { ended.set_value(); });
    cancel();  // most often before the new thread has taken the call
    ended.get_future().wait();
  }
  EXPECT_TRUE(released.Wait(5, 10s));
  // The helpers that reported are on their way out too.
  std::set<std::string> ours;
  EXPECT_TRUE(eventually(
      [&] {
        ours.clear();
        std::ranges::set_difference(clientThreads(), others, std::inserter(ours, ours.end()));
        return ours.empty();
      },
      5s))
      << ours.size() << " client threads left";
}

}  // namespace
}  // namespace httpclienttest
