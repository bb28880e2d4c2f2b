// Admission: turns at opening connections, the grace of a turn, and the cap on calls in
// flight, each wait within the call's context and the client's time limit.
#include <gmock/gmock.h>

#include "tests/platform/httpclient/fixture.hpp"

namespace httpclienttest {
namespace {

// A fan-out opens a few connections at a time: the other calls wait for a turn, and a call
// whose context ends while it waits ends at once, without ever connecting.
TEST_F(ClientTest, CallsTakeTurnsAtOpeningConnections) {
  const int port = testsupport::FreePort();
  FakeAgent silent(ownAgents("127.0.1.1:" + std::to_string(port)));
  const std::string h = "127.0.1.1:" + std::to_string(port);
  silent.Set(h, "health", R"({"mode":"no-answer"})");  // accepts, never makes the handshake
  httpclient::Client client(ownTLS(), {.timeout = 3s, .maxConnecting = 3, .connectGrace = 10s});
  const std::string url = "https://" + h + kPath;
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 600ms);
  {
    Fanout calls(client);
    for (int i = 0; i < 3; ++i) calls.Start(url);
    for (int i = 0; i < 5; ++i) calls.Start(url, ctx);
    // Time for more connections than the turns allow, had the client opened them.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(connectionsTo(port), 3);
    std::vector<Ended> ended = calls.Await();
    for (int i = 0; i < 8; ++i) {
      const Ended& e = ended[i];
      EXPECT_EQ(e.response.status, 0) << i;
      ASSERT_NE(e.response.err, nullptr) << i;
      if (i < 3) {  // the client's time limit, in the handshake
        EXPECT_GE(e.after, 2900ms) << i;
      } else {  // the context's end, while waiting for a turn
        EXPECT_THAT(errors::Text(e.response.err),
                    ::testing::HasSubstr("context deadline exceeded"));
        EXPECT_GE(e.after, 550ms) << i;
        EXPECT_LT(e.after, 1500ms) << i;
      }
    }
  }
  cancel();
  EXPECT_EQ(client.Stats().connections, 3u);
}

// A turn lasts the grace at most: servers that never make the handshake do not hold back the
// calls that follow them, and those to a server that answers succeed at once.
TEST_F(ClientTest, ServersThatNeverConnectHoldNoOneBack) {
  const int port = testsupport::FreePort();
  FakeAgent pair(ownAgents("127.0.1.1-127.0.1.2:" + std::to_string(port)));
  const std::string silent = "127.0.1.1:" + std::to_string(port);
  const std::string answering = "127.0.1.2:" + std::to_string(port);
  pair.Set(silent, "health", R"({"mode":"no-answer"})");
  httpclient::Client client(ownTLS(), {.timeout = 5s, .maxConnecting = 2, .connectGrace = 100ms});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  Fanout calls(client);
  for (int i = 0; i < 6; ++i) calls.Start("https://" + silent + kPath, ctx);
  for (int i = 0; i < 2; ++i) calls.Start("https://" + answering + kPath);
  const std::vector<Ended> ended = calls.Await(6);  // the answering server's two calls
  for (int i : {6, 7}) {
    EXPECT_EQ(ended[i].response.status, 200) << errors::Text(ended[i].response.err);
    EXPECT_LT(ended[i].after, 2s);  // three turns of grace before them, and a handshake
  }
  cancel();
  calls.Await();
}

// Past the cap on calls in flight, calls wait their turn without reaching the server: a
// waiting call ends with its context, or at the client's time limit when it has none; a slot
// that frees lets the next one through. The caller's gauge counts the waiting calls.
TEST_F(ClientTest, CallsPastTheCapWaitTheirTurn) {
  const int port = testsupport::FreePort();
  FakeAgent agent(ownAgents("127.0.1.1-127.0.1.2:" + std::to_string(port)));
  const std::string hangingHost = "127.0.1.1:" + std::to_string(port);
  const std::string hanging = "https://" + hangingHost + kPath;
  const std::string answering = "https://127.0.1.2:" + std::to_string(port) + kPath;
  agent.Set(hangingHost, "health", R"({"mode":"hang"})");
  metrics::Gauge waiting, inFlight;
  httpclient::Client client(ownTLS(), {.timeout = 2s,
                                       .maxInFlight = 2,
                                       .metrics = {.inFlight = &inFlight, .waiting = &waiting}});
  // The client's thread is up before the calls that count, so that they are queued back to
  // back.
  ASSERT_EQ(client.Do({.url = answering, .body = "{}"}).status, 200);
  auto [holders, release] = context::WithCancel(context::Background());
  auto [waiterCtx, cancelWaiter] = context::WithTimeout(context::Background(), 400ms);
  Fanout calls(client);
  calls.Start(hanging, holders);      // 0: in flight
  calls.Start(hanging, holders);      // 1: in flight
  calls.Start(answering, waiterCtx);  // 2: waits, ends with its context
  calls.Start(answering);             // 3: waits, ends at the time limit
  EXPECT_TRUE(eventually([&] { return agent.Requests(hangingHost).size() == 2; }, 5s));
  EXPECT_GE(waiting.Value(), 1);  // call 3 at least, until the time limit
  std::vector<Ended> ended = calls.Await(2);
  EXPECT_THAT(errors::Text(ended[2].response.err),
              ::testing::HasSubstr("context deadline exceeded"));
  EXPECT_GE(ended[2].after, 350ms);
  EXPECT_LT(ended[2].after, 1500ms);
  // Call 3 and the slot holders run out the same limit, the holders a moment earlier: call 3
  // ends in the queue when the loop sees its limit first, else it gets a slot with a few
  // milliseconds left and ends by curl's time-out. Either way it ends at the limit.
  const std::string third = errors::Text(ended[3].response.err);
  const bool expiredWaiting =
      third.find("waiting for a free slot among the calls in flight") != std::string::npos;
  EXPECT_TRUE(expiredWaiting || third.find("timed out") != std::string::npos ||
              third.find("timeout") != std::string::npos)
      << third;
  EXPECT_GE(ended[3].after, 1900ms);
  if (expiredWaiting) {
    EXPECT_EQ(agent.Requests("127.0.1.2:" + std::to_string(port)).size(), 1u);  // the first
  }
  EXPECT_EQ(waiting.Value(), 0);
  // A slot frees: the next call goes through at once.
  release();
  calls.Await();
  calls.Start(answering);
  ended = calls.Await(4);
  EXPECT_EQ(ended[4].response.status, 200) << errors::Text(ended[4].response.err);
  EXPECT_EQ(inFlight.Value(), 0);
  cancelWaiter();
}

}  // namespace
}  // namespace httpclienttest
