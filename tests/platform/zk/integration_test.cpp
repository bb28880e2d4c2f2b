// The network client against the stack's ZooKeeper (mutual TLS, digest ACLs), and the TLS
// dialer against servers of the test's own where the stack cannot show a case.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/zk/zk.hpp"
#include "tests/platform/zk/fault_semantics.hpp"
#include "tests/platform/zk/semantics.hpp"
#include "tests/platform/zk/tls_server.hpp"
#include "tests/support/stackenv.hpp"

namespace {

using namespace std::chrono_literals;
using zktest::PKI;
using zktest::TlsServer;

// Protocol versions as TLS writes them, passed as the dialer's minimum and maximum.
constexpr std::uint16_t kTls12 = 0x0303, kTls13 = 0x0304;

// Builds a dial config from the stack's CA, client certificate and key, so connections pass the
// server's mutual TLS. By default the client accepts TLS 1.2 through 1.3.
zk::TLSDialConfig stackTLS(const testsupport::ZkStack& s, std::uint16_t min = kTls12,
                           std::uint16_t max = kTls13) {
  return {s.ca, s.cert, s.key, min, max};
}

// A failure to build the dialer is recorded with EXPECT, so the test goes on, and the caller gets
// whatever TLSDialer returned alongside the error.
zk::Dialer mustDialer(const zk::TLSDialConfig& cfg) {
  auto made = zk::TLSDialer(cfg);
  EXPECT_EQ(made.second, nullptr) << errors::Text(made.second);
  return made.first;
}

// Connects with the given dialer; with auth set, it adds the digest credentials that nodes made
// with UserACL need. A failed Connect is recorded and its null connection is returned, so callers
// that go on to use it check it with ASSERT_TRUE.
std::shared_ptr<zk::Conn> openConn(const std::string& addr, zk::Dialer dialer, bool auth) {
  zk::Options o;
  o.dialer = std::move(dialer);
  o.sessionTimeout = 4000ms;
  o.connectTimeout = 5s;
  auto opened = zk::Connect({addr}, o);
  EXPECT_EQ(opened.second, nullptr) << errors::Text(opened.second);
  if (opened.first && auth) {
    EXPECT_EQ(opened.first->AddAuth("digest", "user:password"), nullptr);
  }
  return opened.first;
}

// The process id plus a counter shared by every call in the process make each path distinct, both
// across test processes on one server and across calls within one process.
std::string uniquePath(const std::string& what) {
  static std::atomic<int> n{0};
  return "/zk-it-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Each version range must reach a session and read /zookeeper, the node the server itself keeps.
TEST(ZkTls, ConnectsWithEachVersionBound) {
  const auto stack = testsupport::RequireZkStack();
  struct Case {
    const char* name;
    std::uint16_t min, max;
  } cases[] = {{"TLS 1.2 only", kTls12, kTls12},
               {"TLS 1.3 only", kTls13, kTls13},
               {"TLS 1.2 to 1.3", kTls12, kTls13}};
  for (const auto& k : cases) {
    auto c = openConn(stack.addr, mustDialer(stackTLS(stack, k.min, k.max)), true);
    ASSERT_TRUE(c) << k.name;
    auto ex = c->Exists("/zookeeper");
    EXPECT_EQ(ex.err, nullptr) << k.name;
    EXPECT_TRUE(ex.exists) << k.name;
    EXPECT_EQ(c->CurrentState(), zk::State::HasSession) << k.name;
  }
  // By name: "localhost" resolves for Connect, and the dialer checks the DNS name when given one.
  auto byName =
      openConn("localhost:" + std::to_string(stack.port), mustDialer(stackTLS(stack)), true);
  EXPECT_EQ(byName->Exists("/zookeeper").err, nullptr);
  // Dialed directly with an empty name, the dialer checks the certificate against the host in the
  // address, here localhost.
  auto direct = mustDialer(stackTLS(stack))("localhost:" + std::to_string(stack.port), "", 5s);
  EXPECT_EQ(direct.second, nullptr) << errors::Text(direct.second);
}

// Each server is pinned to one version; a dial succeeds exactly when the client's range includes
// that version.
TEST(ZkTls, VersionBoundsAreTheConfiguredOnes) {
  const auto& pki = PKI();
  ASSERT_EQ(pki.error, "");
  TlsServer only12(pki.ipCert, pki.ipKey, TLS1_2_VERSION, TLS1_2_VERSION);
  TlsServer only13(pki.ipCert, pki.ipKey, TLS1_3_VERSION, TLS1_3_VERSION);
  struct Case {
    const char* name;
    const TlsServer& server;
    std::uint16_t min, max;
    bool ok;
  } cases[] = {
      {"1.2 server, 1.2-1.3 client", only12, kTls12, kTls13, true},
      {"1.2 server, 1.3 client", only12, kTls13, kTls13, false},
      {"1.3 server, 1.2-1.3 client", only13, kTls12, kTls13, true},
      {"1.3 server, 1.2 client", only13, kTls12, kTls12, false},
  };
  for (const auto& k : cases) {
    // No client certificate or key: these servers complete the handshake without one, so only the
    // CA is needed.
    auto dial = mustDialer({pki.ca, "", "", k.min, k.max});
    auto r = dial(k.server.Address(), "", 5s);
    EXPECT_EQ(r.second == nullptr, k.ok) << k.name << ": " << errors::Text(r.second);
  }
}

// A server whose certificate carries only a DNS name is reached at an address and checked
// against the name the server list gave; the address alone does not pass.
TEST(ZkTls, TheServerNameIsCheckedNotTheAddress) {
  const auto& pki = PKI();
  ASSERT_EQ(pki.error, "");
  TlsServer named(pki.nameCert, pki.nameKey, TLS1_2_VERSION, TLS1_3_VERSION);
  auto dial = mustDialer({pki.ca, "", "", kTls12, kTls13});
  auto byName = dial(named.Address(), "elsewhere.test", 5s);
  EXPECT_EQ(byName.second, nullptr) << errors::Text(byName.second);
  auto byAddress = dial(named.Address(), "127.0.0.1", 5s);
  // The error text names what was checked, so it shows the address was used when it was given as
  // the name.
  EXPECT_EQ(errors::Text(byAddress.second), "x509: certificate is not valid for 127.0.0.1");
  auto otherName = dial(named.Address(), "other.test", 5s);
  EXPECT_EQ(errors::Text(otherName.second), "x509: certificate is not valid for other.test");
}

// Each case must end with no stream and exactly the given error text. The silent server gets a
// 300ms timeout, so the deadline is what ends that dial.
TEST(ZkTls, RefusedConnectionsFailCleanlyAndPromptly) {
  const auto stack = testsupport::RequireZkStack();
  const auto& pki = PKI();
  ASSERT_EQ(pki.error, "");
  TlsServer otherName(pki.nameCert, pki.nameKey, TLS1_2_VERSION, TLS1_3_VERSION);
  TlsServer ipOnly(pki.ipCert, pki.ipKey, TLS1_2_VERSION, TLS1_3_VERSION);
  // The last argument makes this server accept the connection without ever answering the
  // handshake, the case the 300ms timeout covers.
  TlsServer silent(pki.ipCert, pki.ipKey, TLS1_2_VERSION, TLS1_3_VERSION, true);
  struct Case {
    const char* name;
    zk::TLSDialConfig cfg;
    std::string address;
    std::chrono::milliseconds timeout;
    std::string err;
  } cases[] = {
      {"a CA that did not sign the server",
       {pki.ca, stack.cert, stack.key},
       stack.addr,
       5s,
       "x509: certificate signed by unknown authority"},
      {"an address the certificate is not for",
       {pki.ca, "", ""},
       otherName.Address(),
       5s,
       "x509: certificate is not valid for 127.0.0.1"},
      {"a name the certificate is not for",
       {pki.ca, "", ""},
       "localhost:" + ipOnly.Address().substr(10),
       5s,
       "x509: certificate is not valid for localhost"},
      {"no client certificate, TLS 1.2",
       {stack.ca, "", "", kTls12, kTls12},
       stack.addr,
       5s,
       "remote error: tls: bad certificate"},
      {"a server that never answers",
       {pki.ca, "", ""},
       silent.Address(),
       300ms,
       "tls: handshake timed out with " + silent.Address()},
  };
  for (const auto& k : cases) {
    auto r = mustDialer(k.cfg)(k.address, "", k.timeout);
    EXPECT_EQ(r.first, nullptr) << k.name;
    EXPECT_EQ(errors::Text(r.second), k.err) << k.name;
  }
}

// Connect returns a connection even when no handshake can succeed. The failure reaches callers
// through their first request, which must end with ErrNoServer and leave no session.
TEST(ZkTls, ASessionThatCannotStartFailsWaitingRequestsWithNoServer) {
  const auto stack = testsupport::RequireZkStack();
  const auto& pki = PKI();
  ASSERT_EQ(pki.error, "");
  struct Case {
    const char* name;
    zk::TLSDialConfig cfg;
  } cases[] = {
      {"wrong CA", {pki.ca, stack.cert, stack.key}},
      {"no client certificate, TLS 1.2", {stack.ca, "", "", kTls12, kTls12}},
      // TLS 1.3 finishes the handshake first: the refusal arrives on the first read.
      {"no client certificate, TLS 1.3", {stack.ca, "", "", kTls13, kTls13}},
  };
  for (const auto& k : cases) {
    // auth is false so that AddAuth below is the first request and its error can be checked.
    auto c = openConn(stack.addr, mustDialer(k.cfg), false);
    ASSERT_TRUE(c) << k.name;
    EXPECT_EQ(c->AddAuth("digest", "user:password"), zk::ErrNoServer()) << k.name;
    EXPECT_NE(c->CurrentState(), zk::State::HasSession) << k.name;
    c->Close();
  }
}

// Every error is raised by TLSDialer while loading the files, before any dial, and its text names
// the file or what is wrong with its contents.
TEST(ZkTls, LoadingTheFilesReportsWhatIsWrong) {
  const auto stack = testsupport::RequireZkStack();
  const auto& pki = PKI();
  ASSERT_EQ(pki.error, "");
  struct Case {
    const char* name;
    zk::TLSDialConfig cfg;
    std::string err;
  } cases[] = {
      {"missing CA file",
       {"/nonexistent/ca.pem", stack.cert, stack.key},
       "open /nonexistent/ca.pem: no such file or directory"},
      {"missing certificate",
       {stack.ca, "/nonexistent/c.pem", stack.key},
       "open /nonexistent/c.pem: no such file or directory"},
      {"a key as certificate",
       {stack.ca, stack.key, stack.key},
       "tls: failed to find any PEM data in certificate input"},
      {"a certificate as key",
       {stack.ca, stack.cert, stack.cert},
       "tls: failed to find any PEM data in key input"},
      {"a key of another certificate",
       {stack.ca, stack.cert, pki.ipKey},
       "tls: private key does not match public key"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(errors::Text(zk::TLSDialer(k.cfg).second), k.err) << k.name;
  }
}

// a carries the digest credentials and b does not; both reach the stack's server under a fresh
// path.
TEST(ZkServer, OperationsFollowTheServersRules) {
  const auto stack = testsupport::RequireZkStack();
  auto a = openConn(stack.addr, mustDialer(stackTLS(stack)), true);
  auto b = openConn(stack.addr, mustDialer(stackTLS(stack)), false);
  zktest::CheckOperations(*a, *b, uniquePath("ops"));
}

TEST(ZkServer, WatchesFireOnce) {
  const auto stack = testsupport::RequireZkStack();
  auto c = openConn(stack.addr, mustDialer(stackTLS(stack)), true);
  zktest::CheckWatches(*c, uniquePath("watch"));
}

// admin and every connection handed to CheckFaults are unauthenticated, because its add-auth check
// needs the secret node to stay unreadable until the wrapped AddAuth goes through. One dialer
// serves them all.
TEST(ZkServer, FaultsAreInjectedAroundTheServer) {
  const auto stack = testsupport::RequireZkStack();
  const auto dialer = mustDialer(stackTLS(stack));
  auto admin = openConn(stack.addr, dialer, false);
  zktest::CheckFaults(
      *admin, [&] { return openConn(stack.addr, dialer, false); }, uniquePath("faults"));
}

// Sixteen threads share one connection, each alternating reads of the 2048-byte root and of its
// own child. Each reply must hold what its request asked for, so a reply handed to the wrong
// caller is counted as wrong.
TEST(ZkServer, ManyThreadsShareOneConnection) {
  const auto stack = testsupport::RequireZkStack();
  auto c = openConn(stack.addr, mustDialer(stackTLS(stack)), true);
  const std::string root = uniquePath("pipe");
  const std::string data(2048, 'd');
  ASSERT_EQ(c->Create(root, data, 0, zktest::UserACL()).err, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value, so each thread keeps its own index while the loop moves on.
    threads.emplace_back([&, t] {
      const std::string mine = root + "/t" + std::to_string(t);
      if (c->Create(mine, std::to_string(t), 0, zktest::UserACL()).err) ++wrong;
      for (int i = 0; i < 100; ++i) {
        // Even i reads the shared root; odd i reads the thread's own child, whose data is its
        // index.
        auto g = c->Get(i % 2 == 0 ? root : mine);
        if (g.err || g.data != (i % 2 == 0 ? data : std::to_string(t))) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // One child per thread: all 16 creates reached the server.
  EXPECT_EQ(c->Children(root).children.size(), 16u);
  zktest::DeleteTree(*c, root);
}

}  // namespace
