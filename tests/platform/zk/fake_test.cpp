/*
 * Runs the shared zk semantics checks against the in-memory FakeServer, then adds behaviour
 * specific to it: child order, per-connection auth, session expiry, injected failures and Close.
 * Each test gets a fresh server with two connections. SetUp authenticates a with the digest
 * credential and leaves b bare, so ACL cases can contrast the two.
 */
#include <gtest/gtest.h>

#include "platform/zk/zk.hpp"
#include "tests/platform/zk/semantics.hpp"

namespace {

using namespace zk;
using zktest::NextEvent;

struct Fake : ::testing::Test {
  FakeServer server;
  std::shared_ptr<Conn> a = server.NewConn();
  std::shared_ptr<Conn> b = server.NewConn();
  void SetUp() override { ASSERT_EQ(a->AddAuth("digest", "user:password"), nullptr); }
};

TEST_F(Fake, FollowsTheServersRules) {
  zktest::CheckOperations(*a, *b, "/app");
}

TEST_F(Fake, WatchesFireOnce) {
  zktest::CheckWatches(*a, "/w");
}

TEST_F(Fake, ChildrenComeInCreationOrderAndTheRootHoldsZookeeper) {
  for (const char* p : {"/c", "/c/zeta", "/c/alpha", "/c/mid"}) {
    ASSERT_EQ(a->Create(p, "", FlagPersistent, zktest::OpenACL()).err, nullptr) << p;
  }
  // Children are listed in creation order, not sorted. The root lists the zookeeper node ahead of
  // anything the test creates.
  EXPECT_EQ(b->Children("/c").children, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(b->Children("/").children, (std::vector<std::string>{"zookeeper", "c"}));
  // /c/zeta, the second create on this fresh server, carries creation zxid 2.
  EXPECT_EQ(b->Get("/c/zeta").stat.Czxid, 2);
}

TEST_F(Fake, AuthIsPerConnectionAndUnknownSchemesFail) {
  ASSERT_EQ(a->Create("/p", "secret", 0, zktest::UserACL()).err, nullptr);
  EXPECT_EQ(b->Get("/p").err, ErrorFor(Code::NoAuth));
  // A digest credential with the wrong password is accepted but grants nothing, while an unknown
  // scheme fails at once with AuthFailed.
  EXPECT_EQ(b->AddAuth("digest", "user:wrong"), nullptr);  // accepted, but matches nothing
  EXPECT_EQ(b->Get("/p").err, ErrorFor(Code::NoAuth));
  EXPECT_EQ(b->AddAuth("ldap", "user:password"), ErrorFor(Code::AuthFailed));
  EXPECT_EQ(b->AddAuth("digest", "user:password"), nullptr);
  EXPECT_EQ(b->Get("/p").data, "secret");
}

TEST_F(Fake, ExpiryEndsWatchesButConnectionsGoOnAuthenticated) {
  ASSERT_EQ(a->Create("/e", "1", 0, zktest::UserACL()).err, nullptr);
  auto w = a->GetW("/e").watch;
  auto x = b->ExistsW("/missing").watch;
  // Expiry ends the outstanding watches on both connections with NotWatching and SessionExpired. a
  // then still reads its UserACL node and reports HasSession, so its session and auth survive.
  server.ExpireSessions();
  for (const Watch& watch : {w, x}) {
    auto ev = NextEvent(watch);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, EventType::NotWatching);
    EXPECT_EQ(ev->Err, ErrorFor(Code::SessionExpired));
  }
  EXPECT_EQ(ErrorFor(Code::SessionExpired)->Error(), "zk: session has been expired by the server");
  EXPECT_EQ(a->Get("/e").data, "1");
  EXPECT_EQ(a->CurrentState(), State::HasSession);
}

TEST_F(Fake, FailAllFailsEveryOperationUntilCleared) {
  const errors::error down = ErrNoServer();
  // The injected error comes back unchanged from every operation, AddAuth included, until
  // FailAll(nullptr) clears it.
  server.FailAll(down);
  EXPECT_EQ(a->Exists("/").err, down);
  EXPECT_EQ(a->Get("/").err, down);
  EXPECT_EQ(a->Create("/f", "", 0, zktest::OpenACL()).err, down);
  EXPECT_EQ(b->AddAuth("digest", "user:password"), down);
  server.FailAll(nullptr);
  EXPECT_EQ(a->Create("/f", "", 0, zktest::OpenACL()).err, nullptr);
}

TEST_F(Fake, CloseEndsTheConnectionAndItsWatchesOnly) {
  ASSERT_EQ(a->Create("/k", "", 0, zktest::OpenACL()).err, nullptr);
  auto mine = a->GetW("/k").watch;
  auto theirs = b->GetW("/k").watch;
  a->Close();
  auto ev = NextEvent(mine);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventType::NotWatching);
  EXPECT_EQ(ev->Err, ErrClosing());
  EXPECT_EQ(a->Get("/k").err, ErrClosing());
  EXPECT_EQ(a->CurrentState(), State::Disconnected);
  // The bounded 20 ms wait shows that b's watch stays armed after a closes; b's own Set then fires
  // it.
  EXPECT_EQ(NextEvent(theirs, std::chrono::milliseconds(20)), std::nullopt);
  b->Set("/k", "x", -1);
  EXPECT_EQ(NextEvent(theirs)->Type, EventType::NodeDataChanged);
}

}  // namespace
