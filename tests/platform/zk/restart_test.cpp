// The network client across a restart of the stack's ZooKeeper and across the expiry of its
// session. These take the server away from everyone: they run under the zkserver lock.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "platform/zk/proto.hpp"
#include "platform/zk/zk.hpp"
#include "tests/platform/zk/semantics.hpp"
#include "tests/support/stackenv.hpp"

namespace {

using namespace std::chrono_literals;
using zktest::NextEvent;

// What the client saw of its sessions: the grants read off each connection, and its events.
struct Seen {
  // Guards both vectors, which are filled from the client's side (dialed streams and the session
  // callback) while the test reads them.
  std::mutex mu;
  std::vector<zk::proto::ConnectResponse> grants;
  std::vector<zk::State> states;

  // Returns copies taken under the lock, so the caller can iterate without holding it.
  std::vector<zk::proto::ConnectResponse> Grants() {
    std::lock_guard lk(mu);
    return grants;
  }
  std::vector<zk::State> States() {
    std::lock_guard lk(mu);
    return states;
  }
};

// Passes everything through and decodes the connect response, the first frame read.
class Recording final : public zk::Stream {
 public:
  Recording(std::unique_ptr<zk::Stream> in, std::shared_ptr<Seen> seen)
      : in_(std::move(in)), seen_(std::move(seen)) {}
  int FD() const override { return in_->FD(); }
  // Each read goes back to the client unchanged. Until the first frame has been decoded, the bytes
  // are also kept in first_, since the connect response may take several reads to arrive.
  IO Read(char* buf, std::size_t len) override {
    IO io = in_->Read(buf, len);
    if (!done_ && io.n > 0) {
      first_.append(buf, io.n);
      // first_ starts at the stream's first byte, so SplitFrame finds the connect response's
      // length there.
      auto s = zk::proto::SplitFrame(first_);
      zk::proto::ConnectResponse r;
      if (s.kind == zk::proto::FrameSplit::kFrame &&
          zk::proto::DecodeConnectResponse(s.frame, &r)) {
        std::lock_guard lk(seen_->mu);
        seen_->grants.push_back(r);
        // From here on, reads are only passed through; the next stream, from the next dial,
        // records its own grant.
        done_ = true;
      }
    }
    return io;
  }
  IO Write(const char* buf, std::size_t len) override { return in_->Write(buf, len); }
  void Close() override { in_->Close(); }

 private:
  std::unique_ptr<zk::Stream> in_;
  std::shared_ptr<Seen> seen_;
  std::string first_;
  bool done_ = false;
};

// Version bounds of TLS 1.2 through 1.3, the values kTls12 and kTls13 hold in the integration
// tests.
zk::Dialer stackDialer(const testsupport::ZkStack& s) {
  auto made = zk::TLSDialer({s.ca, s.cert, s.key, 0x0303, 0x0304});
  EXPECT_EQ(made.second, nullptr) << errors::Text(made.second);
  return made.first;
}

// With seen, every dial wraps its stream in Recording and every session event is logged, so a test
// can follow session ids across reconnects; without seen, the connection is plain. Both kinds
// authenticate with the digest credentials.
std::shared_ptr<zk::Conn> openConn(const testsupport::ZkStack& s, std::shared_ptr<Seen> seen) {
  zk::Options o;
  zk::Dialer tls = stackDialer(s);
  if (seen) {
    // The lambda holds copies of tls and seen, because it may be called on reconnects after this
    // function has returned.
    o.dialer = [tls, seen](std::string_view addr, std::string_view name,
                           std::chrono::milliseconds timeout)
        -> std::pair<std::unique_ptr<zk::Stream>, errors::error> {
      auto d = tls(addr, name, timeout);
      // A failed dial is passed back as is, without a Recording.
      if (d.second) return d;
      return {std::make_unique<Recording>(std::move(d.first), seen), nullptr};
    };
    o.onSessionEvent = [seen](const zk::Event& e) {
      std::lock_guard lk(seen->mu);
      seen->states.push_back(e.state);
    };
  } else {
    o.dialer = tls;
  }
  o.sessionTimeout = 10000ms;
  o.connectTimeout = 5s;
  auto opened = zk::Connect({s.addr}, o);
  EXPECT_EQ(opened.second, nullptr) << errors::Text(opened.second);
  if (opened.first) {
    EXPECT_EQ(opened.first->AddAuth("digest", "user:password"), nullptr);
  }
  return opened.first;
}

// Every call in a process gets the same name, so each test clears its path before creating it.
std::string uniquePath(const std::string& what) {
  return "/zk-it-" + what + "-" + std::to_string(getpid());
}

// True only when poll reports the descriptor ready for the given events within 5 seconds.
bool waitFor(zk::Stream& s, short events) {
  pollfd p{s.FD(), events, 0};
  return poll(&p, 1, 5000) == 1;
}

// A zero-byte write means the stream cannot take more yet. It waits for reading or writing, as the
// stream asks, then retries from the same offset.
void writeAll(zk::Stream& s, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    auto io = s.Write(bytes.data() + off, bytes.size() - off);
    ASSERT_EQ(io.err, nullptr) << errors::Text(io.err);
    off += io.n;
    if (io.n == 0) {
      ASSERT_TRUE(waitFor(s, io.wantRead ? POLLIN : POLLOUT));
    }
  }
}

// Returns the body of the first whole frame and drops anything read after it. A read error, or 5
// seconds without progress, gives an empty string.
std::string readFrame(zk::Stream& s) {
  std::string buf;
  char b[4096];
  for (;;) {
    auto split = zk::proto::SplitFrame(buf);
    if (split.kind == zk::proto::FrameSplit::kFrame) return std::string(split.frame);
    auto io = s.Read(b, sizeof b);
    if (io.err) return "";
    buf.append(b, io.n);
    if (io.n == 0 && !waitFor(s, io.wantWrite ? POLLOUT : POLLIN)) return "";
  }
}

TEST(ZkRestart, TheSessionItsAuthAndItsWatchesSurviveAServerRestart) {
  const auto stack = testsupport::RequireZkStack();
  auto seen = std::make_shared<Seen>();
  auto c = openConn(stack, seen);
  const std::string root = uniquePath("restart");
  // Clears anything already under this path so that Create can succeed.
  zktest::DeleteTree(*c, root);
  ASSERT_EQ(c->Create(root, "before", 0, zktest::UserACL()).err, nullptr);
  zk::Watch w = c->GetW(root).watch;
  ASSERT_FALSE(w.IsNil());
  // There is one grant so far, from the first dial; its session id is the one that must survive.
  ASSERT_EQ(seen->Grants().size(), 1u);
  const std::int64_t session = seen->Grants()[0].sessionId;

  // Takes the server down with the stack script; a request made while it is down must return an
  // error.
  ASSERT_EQ(testsupport::RunStackScript("zk-down", {"KILL"}), nullptr);
  EXPECT_NE(c->Get(root).err, nullptr) << "the server is down";
  ASSERT_EQ(testsupport::RunStackScript("zk-up"), nullptr);

  const auto up = std::chrono::steady_clock::now();
  zk::GetResult g = c->Get(root);
  int tries = 1;
  // Retries every 20ms until a read succeeds or 30s pass after zk-up returned; tries counts reads,
  // the first one included.
  for (; g.err && std::chrono::steady_clock::now() - up < 30s; ++tries) {
    std::this_thread::sleep_for(20ms);
    g = c->Get(root);
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - up);
  RecordProperty("recovered_after_ms", static_cast<int>(ms.count()));
  std::printf("first successful read %lld ms after zk-up returned (read %d)\n",
              static_cast<long long>(ms.count()), tries);
  ASSERT_EQ(g.err, nullptr) << errors::Text(g.err);
  EXPECT_EQ(g.data, "before") << "the digest auth is back: the node needs it";
  // Each grant, including those from reconnects after the restart, must carry the first session
  // id: the session was resumed, not replaced.
  for (const auto& grant : seen->Grants()) EXPECT_EQ(grant.sessionId, session);

  // The watch set before the restart sees a change made after it.
  auto other = openConn(stack, nullptr);
  ASSERT_EQ(other->Set(root, "after", -1).err, nullptr);
  auto ev = NextEvent(w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, zk::EventType::NodeDataChanged);
  EXPECT_EQ(ev->Path, root);
  zktest::DeleteTree(*other, root);
}

TEST(ZkRestart, AnExpiredSessionIsReplacedAndItsWatchesAreTold) {
  const auto stack = testsupport::RequireZkStack();
  auto seen = std::make_shared<Seen>();
  auto c = openConn(stack, seen);
  const std::string root = uniquePath("expiry");
  zktest::DeleteTree(*c, root);
  ASSERT_EQ(c->Create(root, "x", 0, zktest::UserACL()).err, nullptr);
  zk::Watch w = c->GetW(root).watch;
  ASSERT_EQ(seen->Grants().size(), 1u);
  const zk::proto::ConnectResponse old = seen->Grants()[0];

  // Another connection takes the session over with its id and password and closes it.
  auto dialed = stackDialer(stack)(stack.addr, "", 5s);
  ASSERT_EQ(dialed.second, nullptr) << errors::Text(dialed.second);
  zk::Stream& s = *dialed.first;
  writeAll(s, zk::proto::ConnectFrame({0, 10000, old.sessionId, old.passwd}));
  zk::proto::ConnectResponse took;
  ASSERT_TRUE(zk::proto::DecodeConnectResponse(readFrame(s), &took));
  ASSERT_EQ(took.sessionId, old.sessionId);
  writeAll(s, zk::proto::RequestFrame(1, zk::proto::kOpCloseSession, {}));
  zk::proto::ReplyHeader h;
  // Only the header is decoded; its xid must echo the 1 of the closeSession request.
  ASSERT_TRUE(zk::proto::DecodeReplyHeader(readFrame(s), &h));
  EXPECT_EQ(h.xid, 1);
  s.Close();

  // Waits up to 20s for the old session's watch to end with NotWatching and the SessionExpired
  // error.
  auto ev = NextEvent(w, 20s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, zk::EventType::NotWatching);
  EXPECT_EQ(ev->Err, zk::ErrorFor(zk::Code::SessionExpired));

  // The new session is authenticated again and takes new watches.
  auto g = c->GetW(root);
  ASSERT_EQ(g.err, nullptr) << errors::Text(g.err);
  EXPECT_EQ(g.data, "x");
  // The latest grant is for a session other than the closed one.
  EXPECT_NE(seen->Grants().back().sessionId, old.sessionId);
  const auto states = seen->States();
  // Expired must be reported, with HasSession after it, so the events show the client moving on to
  // a new session.
  const auto expired = std::find(states.begin(), states.end(), zk::State::Expired);
  ASSERT_NE(expired, states.end());
  EXPECT_NE(std::find(expired, states.end(), zk::State::HasSession), states.end());

  auto other = openConn(stack, nullptr);
  ASSERT_EQ(other->Set(root, "y", -1).err, nullptr);
  auto changed = NextEvent(g.watch);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Type, zk::EventType::NodeDataChanged);
  zktest::DeleteTree(*other, root);
}

}  // namespace
