// The client's calls: connection reuse and session resumption, refused destinations, the
// connect time-out, and the client's end with calls in flight.
#include <gmock/gmock.h>

#include "tests/platform/httpclient/fixture.hpp"
#include "tests/support/black_hole.hpp"

namespace httpclienttest {
namespace {

// A client with short limits: a call is bound by the client's time limit alone, connections
// are reused, and a new connection resumes the TLS session.
TEST_F(ClientTest, ConnectionsAreReusedAndSessionsResumed) {
  httpclient::Client client(ownTLS(), {.timeout = 1s, .idleTimeout = 1s});
  const std::string h = host("127.0.1.1");
  auto call = [&] { return client.Do({.url = "https://" + h + kPath, .body = "{}"}); };

  EXPECT_EQ(call().status, 200);
  EXPECT_EQ(call().status, 200);
  // Past the idle limit (counted in whole seconds): the next call connects anew.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(call().status, 200);
  const httpclient::ClientStats stats = client.Stats();
  EXPECT_EQ(stats.connections, 2u);
  EXPECT_EQ(stats.handshakes, 2u);
  EXPECT_EQ(stats.resumed, 1u);
  auto records = servers_->Requests(h);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].at("connection"), records[1].at("connection"));
  EXPECT_NE(records[1].at("connection"), records[2].at("connection"));

  servers_->Set(h, "config", R"({"mode":"hang"})");
  const auto start = std::chrono::steady_clock::now();
  httpclient::Response r = client.Do({.url = "https://" + h + "/api/v1/updateagentconfig"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_NE(r.err, nullptr);
  EXPECT_FALSE(r.reading);
}

// Every server of a fan-out to 500 keeps its TLS session: when the servers drop their
// connections, each new connection resumes.
TEST_F(ClientTest, EveryServerOfA500FanOutResumesItsSession) {
  constexpr int kServers = 500;  // 127.0.1.1 to 127.0.2.244
  const std::string p = std::to_string(testsupport::FreePort());
  FakeAgent fleet(ownAgents("127.0.1.1-127.0.2.244:" + p));
  httpclient::Client client(ownTLS());
  auto round = [&] {  // the number of servers that answered 200
    std::mutex mu;
    std::condition_variable cv;
    int ended = 0, ok = 0;
    for (int i = 0; i < kServers; ++i) {
      const int n = 257 + i;
      const std::string url = "https://127.0." + std::to_string(n / 256) + "." +
                              std::to_string(n % 256) + ":" + p + kPath;
      client.Start({.url = url, .body = "{}"}, [&](httpclient::Response r) {
        std::lock_guard lock(mu);
        ok += r.status == 200 ? 1 : 0;
        ++ended;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended == kServers; });
    return ok;
  };
  ASSERT_EQ(round(), kServers);
  fleet.Call("POST", "/connections/close");
  ASSERT_EQ(round(), kServers);
  const httpclient::ClientStats stats = client.Stats();
  EXPECT_EQ(stats.handshakes, 2u * kServers);
  EXPECT_EQ(stats.resumed, static_cast<std::uint64_t>(kServers));
}

// An address that never completes the TCP handshake fails at the connect time-out, well
// within the exchange's limit, as a request that could not be sent.
TEST_F(ClientTest, AnAddressThatNeverAnswersFailsAtTheConnectTimeOut) {
  testsupport::BlackHole hole("127.0.3.9");
  httpclient::Client client(ownTLS(), {.timeout = 10s, .connectTimeout = 500ms});
  const auto start = std::chrono::steady_clock::now();
  httpclient::Response r =
      client.Do({.url = "https://127.0.3.9:" + std::to_string(hole.Port()) + kPath, .body = "{}"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.reading);
  // curl words it by where the limit struck: its own strerror text, or "Connection timeout
  // after 500 ms" when the connect phase notices first (seen on a loaded machine).
  EXPECT_THAT(errors::Text(r.err), ::testing::AnyOf(::testing::HasSubstr("Timeout was reached"),
                                                    ::testing::HasSubstr("timeout after 500 ms")));
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

// Destinations checked on the resolved address: one outside the allow-list, or link-local or
// multicast with or without a list, fails as a connection failure before any packet is sent,
// and counts as refused and failed in the caller's metrics.
TEST_F(ClientTest, RefusedDestinationsFailAsConnectionFailures) {
  auto list = net::AllowList::Parse("127.0.1.1/32:" + std::to_string(port_));
  ASSERT_EQ(list.err, nullptr);
  metrics::Counter refused, ok, failed;
  httpclient::Client client(
      ownTLS(), {.allowed = std::make_shared<const net::AllowList>(std::move(list.list)),
                 .metrics = {.ok = &ok, .failed = &failed, .refused = &refused}});
  const struct {
    std::string url;
    int status;  // 0: refused
    const char* why;
  } cases[] = {
      {"https://" + host("127.0.1.1") + kPath, 200, ""},
      {"https://" + host("127.0.1.2") + kPath, 0, "refused: not in the allowed networks"},
      {"https://127.0.1.1:1" + kPath, 0, "refused: not in the allowed networks"},
      // A name, resolved before the check.
      {"https://localhost:" + std::to_string(port_) + "/", 0,
       "refused: not in the allowed networks"},
      {"https://169.254.169.254:" + std::to_string(port_) + "/", 0, "refused: link-local address"},
      {"https://[fe80::1]:8000/", 0, "refused: link-local address"},
      {"https://224.0.0.1:8000/", 0, "refused: multicast address"},
  };
  std::uint64_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    httpclient::Response r = client.Do({.url = c.url, .body = "{}"});
    EXPECT_EQ(r.status, c.status) << errors::Text(r.err);
    if (c.status == 0) {
      ++refusals;
      EXPECT_FALSE(r.reading);
      EXPECT_THAT(errors::Text(r.err), ::testing::HasSubstr(c.why));
    }
  }
  EXPECT_EQ(servers_->Requests(host("127.0.1.2")).size(), 0u);
  EXPECT_GE(refused.Value(), refusals);  // a name may resolve to more than one address
  EXPECT_EQ(failed.Value(), refusals);
  EXPECT_EQ(ok.Value(), 1u);
}

// The client's end fails the calls in flight at once, in the client's own name.
TEST_F(ClientTest, ClientGoneFailsCallsInFlight) {
  const std::string h = host("127.0.1.20");
  plain_->Set(h, "health", R"({"mode":"hang"})");
  auto client = std::make_unique<httpclient::Client>(
      std::nullopt, httpclient::Options{.name = "test client"});
  httpclient::Client* calling = client.get();
  httpclient::Response r;
  std::thread caller([&] { r = calling->Do({.url = "http://" + h + kPath}); });
  // The call is in flight once the server has it.
  EXPECT_TRUE(eventually([&] { return !plain_->Requests(h).empty(); }, 5s));
  client.reset();
  caller.join();
  EXPECT_EQ(errors::Text(r.err), "Post \"http://" + h + kPath + "\": test client closed");
}

}  // namespace
}  // namespace httpclienttest
