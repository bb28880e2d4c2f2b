// The network client's session against a scripted server: each dial gets a socketpair whose
// far end the test plays, frame by frame.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "platform/zk/proto.hpp"
#include "platform/zk/zk.hpp"
#include "tests/platform/zk/semantics.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace zk;
using zktest::NextEvent;

// The client's end.
class SockStream final : public Stream {
 public:
  // Takes ownership of fd; the dialer makes it non-blocking, which is what makes the EAGAIN
  // branches reachable.
  explicit SockStream(int fd) : fd_(fd) {}
  ~SockStream() override { Close(); }
  int FD() const override { return fd_; }
  // Bytes read fill n, EAGAIN asks the caller to wait for readability, and a zero return (peer
  // closed) or any other failure becomes an EOF error.
  IO Read(char* buf, std::size_t len) override {
    IO io;
    const ssize_t n = recv(fd_, buf, len, 0);
    if (n > 0) {
      io.n = static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      io.wantRead = true;
    } else {
      io.err = errors::New("EOF");
    }
    return io;
  }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; a partial send is returned as
  // is, leaving the rest to the caller.
  IO Write(const char* buf, std::size_t len) override {
    IO io;
    const ssize_t n = send(fd_, buf, len, MSG_NOSIGNAL);
    if (n >= 0) {
      io.n = static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      io.wantWrite = true;
    } else {
      io.err = errors::New("broken pipe");
    }
    return io;
  }
  // Setting fd_ to -1 makes a second Close, such as the destructor's, do nothing.
  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A request frame split after its 8-byte header, xid then op, with the rest kept raw in body.
struct Req {
  std::int32_t xid = 0, op = 0;
  std::string body;
};

struct ConnectReq {
  std::int64_t lastZxid = 0, sessionId = 0;
  std::int32_t timeOut = 0;
  std::string passwd;
};

// The server's end.
class Peer {
 public:
  // Owns fd, the blocking far end of a socketpair or an accepted TCP socket.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { Close(); }

  // Returns the next whole frame without its length prefix and keeps bytes past it in buf_ for the
  // next call; it waits at most 5 s overall and yields nullopt on timeout, on the client closing,
  // or on a recv error.
  std::optional<std::string> ReadFrame() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto s = proto::SplitFrame(buf_);
      if (s.kind == proto::FrameSplit::kFrame) {
        std::string f(s.frame);
        buf_.erase(0, s.consumed);
        return f;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Checking left first matters: poll with a negative time-out would wait with no limit.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char b[4096];
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

  // The next request other than a ping (pings are left unanswered).
  Req ReadReq() {
    for (;;) {
      auto f = ReadFrame();
      // The failure is recorded but the test goes on with a zero Req, so callers see mismatches
      // instead of a crash.
      if (!f) {
        ADD_FAILURE() << "no request";
        return {};
      }
      proto::Reader r(*f);
      Req q;
      r.Int(&q.xid);
      r.Int(&q.op);
      q.body = f->substr(8);
      if (q.xid != proto::kXidPing) return q;
    }
  }

  ConnectReq ReadConnect() {
    ConnectReq c;
    auto f = ReadFrame();
    if (!f) {
      ADD_FAILURE() << "no connect request";
      return c;
    }
    // 45 bytes fits a 16-byte password: 4+8+4+8 for version, lastZxid, timeOut and sessionId, 4+16
    // for the length-prefixed password, and one last byte this reader leaves unread.
    EXPECT_EQ(f->size(), 45u);
    proto::Reader r(*f);
    std::int32_t version = -1;
    r.Int(&version);
    r.Long(&c.lastZxid);
    r.Int(&c.timeOut);
    r.Long(&c.sessionId);
    r.Buffer(&c.passwd);
    EXPECT_TRUE(r.ok());
    return c;
  }

  // Reads the connect request and grants a session.
  ConnectReq Accept(std::int64_t session, std::int32_t timeOut = 10000,
                    const std::string& passwd = "0123456789abcdef") {
    ConnectReq c = ReadConnect();
    // The grant carries a zero int, the time-out the server chooses, the session id and its
    // password, then a false bool; later re-connects show the client keeps timeOut and passwd from
    // it.
    Write(proto::Writer().Int(0).Int(timeOut).Long(session).Buffer(passwd).Bool(false).Take());
    return c;
  }

  // Loops because send may write only part; it stops silently on error, as happens once the client
  // has closed its end.
  void Write(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // A reply frame holds xid, zxid and the error code, then the raw body.
  void Reply(std::int32_t xid, std::int64_t zxid, Code err, const std::string& body = "") {
    Write(proto::Writer().Int(xid).Long(zxid).Int(static_cast<std::int32_t>(err)).Raw(body).Take());
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string buf_;
};

// Take returns a length-prefixed frame, so substr(4) strips the prefix and leaves the bare body
// (data as a buffer, then 68 zero bytes) for Reply to wrap.
std::string dataBody(const std::string& data) {
  return proto::Writer().Buffer(data).Raw(std::string(68, '\0')).Take().substr(4);
}

std::string pathIn(const Req& q) {
  std::string p;
  proto::Reader(q.body).Buffer(&p);
  return p;
}

// The client calls the dialer and the session callback from its own threads, so mu guards every
// field below, and cv wakes NextPeer when a dial adds a peer.
struct Session : ::testing::Test {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Peer>> peers;
  std::vector<std::string> dialed;
  std::vector<std::string> names;  // the server name given with each dial
  std::vector<State> events;
  bool refuse = false;

  std::shared_ptr<Conn> Open(std::vector<std::string> servers = {"127.0.0.1:2181"}) {
    Options o;
    o.sessionTimeout = 1000ms;
    o.connectTimeout = 2s;
    // Records each dial's address and server name; unless refuse is set it queues the far end of a
    // socketpair as a Peer and hands the near end, made non-blocking, to the client.
    o.dialer = [this](
                   std::string_view addr, std::string_view name,
                   std::chrono::milliseconds) -> std::pair<std::unique_ptr<Stream>, errors::error> {
      std::lock_guard lk(mu);
      dialed.emplace_back(addr);
      names.emplace_back(name);
      if (refuse) return {nullptr, errors::New("connect: connection refused")};
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
      fcntl(sv[0], F_SETFL, O_NONBLOCK);
      peers.push_back(std::make_shared<Peer>(sv[1]));
      cv.notify_all();
      return {std::make_unique<SockStream>(sv[0]), nullptr};
    };
    o.onSessionEvent = [this](const Event& e) {
      EXPECT_EQ(e.Type, EventType::Session);
      std::lock_guard lk(mu);
      events.push_back(e.state);
    };
    // Open returns before any test calls Accept, so Connect does not wait for a session.
    auto opened = Connect(servers, o);
    EXPECT_EQ(opened.second, nullptr);
    return opened.first;
  }

  // Returns peers in dial order, or nullptr if no dial comes within 5 s.
  std::shared_ptr<Peer> NextPeer() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return !peers.empty(); })) return nullptr;
    auto p = peers.front();
    peers.pop_front();
    return p;
  }

  std::vector<State> Events() {
    std::lock_guard lk(mu);
    return events;
  }

  // AddAuth and a data watch on /w, answered by p.
  Watch AuthAndWatch(Conn& c, Peer& p) {
    // The client's calls block until answered, so they run on async threads while this thread
    // plays the server.
    auto auth =
        std::async(std::launch::async, [&] { return c.AddAuth("digest", "user:password"); });
    Req a = p.ReadReq();
    EXPECT_EQ(a.xid, proto::kXidAuth);
    EXPECT_EQ(a.op, proto::kOpAuth);
    EXPECT_EQ(a.body, proto::AuthBody("digest", "user:password"));
    p.Reply(proto::kXidAuth, 0, Code::Ok);
    EXPECT_EQ(auth.get(), nullptr);

    auto get = std::async(std::launch::async, [&] { return c.GetW("/w"); });
    Req g = p.ReadReq();
    EXPECT_EQ(g.op, proto::kOpGetData);
    EXPECT_EQ(g.body, proto::PathWatchBody("/w", true));
    // zxid 42 becomes the client's last seen zxid, which a re-connect must send back.
    p.Reply(g.xid, 42, Code::Ok, dataBody("v"));
    GetWResult r = get.get();
    EXPECT_EQ(r.err, nullptr);
    EXPECT_EQ(r.data, "v");
    return r.watch;
  }
};

TEST_F(Session, PipelinesRequestsAndMatchesRepliesByXid) {
  auto c = Open();
  auto p = NextPeer();
  ASSERT_TRUE(p);
  // A first connect asks for a new session: id 0 and 16 zero bytes of password; timeOut is the
  // 1000 ms from Open.
  ConnectReq hello = p->Accept(0x77);
  EXPECT_EQ(hello.sessionId, 0);
  EXPECT_EQ(hello.timeOut, 1000);
  EXPECT_EQ(hello.passwd, std::string(16, '\0'));

  auto one = std::async(std::launch::async, [&] { return c->Get("/one"); });
  // Reading r1 before starting the second call fixes which request is which.
  Req r1 = p->ReadReq();
  auto two = std::async(std::launch::async, [&] { return c->Get("/two"); });
  Req r2 = p->ReadReq();
  EXPECT_NE(r1.xid, r2.xid);
  // Both are on the wire before either is answered; answer them out of order.
  p->Reply(r2.xid, 5, Code::Ok, dataBody(pathIn(r2)));
  p->Reply(r1.xid, 6, Code::NoNode);
  EXPECT_EQ(pathIn(r1), "/one");
  EXPECT_EQ(one.get().err, ErrorFor(Code::NoNode));
  EXPECT_EQ(two.get().data, "/two");

  EXPECT_EQ(c->Delete("x/", -1), ErrInvalidPath());  // refused before anything is sent
  EXPECT_EQ(c->CurrentState(), State::HasSession);
}

TEST_F(Session, PingsKeepItAliveAndSilenceMeansReattach) {
  auto c = Open();
  auto p = NextPeer();
  ASSERT_TRUE(p);
  // The granted 300 ms, not the 1000 ms asked for, drives the pings and the silence limit.
  p->Accept(0x31, 300);
  for (int i = 0; i < 2; ++i) {
    auto f = p->ReadFrame();
    ASSERT_TRUE(f);
    // ReadFrame drops the length prefix, hence substr(4) on the expected ping frame.
    EXPECT_EQ(*f, proto::RequestFrame(proto::kXidPing, proto::kOpPing, {}).substr(4));
    p->Reply(proto::kXidPing, 0, Code::Ok);
  }
  // No more answers: the client gives the connection up and re-attaches elsewhere.
  auto q = NextPeer();
  ASSERT_TRUE(q);
  // Re-attaching reuses the granted session id and password rather than asking for a new session.
  ConnectReq again = q->Accept(0x31, 300);
  EXPECT_EQ(again.sessionId, 0x31);
  EXPECT_EQ(again.passwd, "0123456789abcdef");
}

// A server that grants a session time-out of 2 ms must not make the client ping (or give up
// its connection) in a busy loop.
TEST_F(Session, ATinySessionTimeoutDoesNotMakeItSpin) {
  auto c = Open();
  auto p = NextPeer();
  ASSERT_TRUE(p);
  p->Accept(0x32, 2);
  int pings = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  // Every frame is counted and answered as a ping; over one second, at most 15 bounds the ping
  // rate.
  while (std::chrono::steady_clock::now() < until) {
    auto f = p->ReadFrame();
    ASSERT_TRUE(f);
    ++pings;
    p->Reply(proto::kXidPing, 0, Code::Ok);
  }
  EXPECT_LE(pings, 15);
  std::lock_guard lk(mu);
  // A queued Peer would mean the client gave up the connection and dialed again.
  EXPECT_TRUE(peers.empty()) << "the client dialed again";
}

// A name in the server list is dialed at its addresses, but the server is still known by the
// name, which its certificate must carry.
TEST_F(Session, DialsTheAddressesOfANameAndKeepsTheName) {
  auto c = Open({"localhost:2181", "127.0.0.2:2182"});
  for (int i = 0; i < 2; ++i) {
    auto p = NextPeer();
    ASSERT_TRUE(p);
    // Closing each peer makes the client move on; it may dial more before the lock below, so
    // dialed can hold more than two entries.
    p->Close();
  }
  std::lock_guard lk(mu);
  ASSERT_GE(dialed.size(), 2u);
  for (std::size_t i = 0; i < dialed.size(); ++i) {
    if (dialed[i] == "127.0.0.2:2182") {
      // For an IP literal the name is the host part without the port.
      EXPECT_EQ(names[i], "127.0.0.2");
    } else {
      EXPECT_TRUE(dialed[i] == "127.0.0.1:2181" || dialed[i] == "[::1]:2181") << dialed[i];
      EXPECT_EQ(names[i], "localhost");
    }
  }
}

TEST_F(Session, ReconnectReattachesAndResendsAuthAndWatches) {
  auto c = Open();
  auto p = NextPeer();
  ASSERT_TRUE(p);
  p->Accept(0x55, 10000, "passwd0123456789");
  Watch w = AuthAndWatch(*c, *p);
  ASSERT_FALSE(w.IsNil());
  p->Close();

  auto q = NextPeer();
  ASSERT_TRUE(q);
  ConnectReq again = q->Accept(0x55, 10000, "passwd0123456789");
  EXPECT_EQ(again.sessionId, 0x55);
  EXPECT_EQ(again.passwd, "passwd0123456789");
  // 42 is the zxid of the GetW reply in AuthAndWatch.
  EXPECT_EQ(again.lastZxid, 42);
  // Auth is resent before SetWatches, and both before any event arrives.
  Req auth = q->ReadReq();
  EXPECT_EQ(auth.xid, proto::kXidAuth);
  EXPECT_EQ(auth.body, proto::AuthBody("digest", "user:password"));
  q->Reply(proto::kXidAuth, 0, Code::Ok);
  Req sw = q->ReadReq();
  EXPECT_EQ(sw.xid, proto::kXidSetWatches);
  EXPECT_EQ(sw.op, proto::kOpSetWatches);
  EXPECT_EQ(sw.body, proto::SetWatchesBody(42, {"/w"}, {}, {}));
  q->Reply(proto::kXidSetWatches, 0, Code::Ok);

  // A frame pushed without a request; the client hands it to the watch set on the first
  // connection, showing the watch survived the re-connect.
  q->Write(proto::Writer().Int(-1).Long(-1).Int(0).Int(3).Int(3).Buffer("/w").Take());
  auto ev = NextEvent(w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventType::NodeDataChanged);
  EXPECT_EQ(ev->Path, "/w");
  EXPECT_EQ(Events(), (std::vector<State>{State::Connecting, State::HasSession, State::Disconnected,
                                          State::Connecting, State::HasSession}));
}

TEST_F(Session, ExpiryStartsANewSessionReauthenticatesAndEndsWatches) {
  auto c = Open();
  auto p = NextPeer();
  ASSERT_TRUE(p);
  p->Accept(0x55);
  Watch w = AuthAndWatch(*c, *p);
  p->Close();

  auto q = NextPeer();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ReadConnect().sessionId, 0x55);
  // A grant with zero session id, zero time-out and zero password; the client takes it as expiry
  // and ends the watch with SessionExpired.
  q->Write(proto::Writer().Int(0).Int(0).Long(0).Buffer(std::string(16, '\0')).Bool(false).Take());
  q->Close();
  auto ev = NextEvent(w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventType::NotWatching);
  EXPECT_EQ(ev->Path, "/w");
  EXPECT_EQ(ev->Err, ErrorFor(Code::SessionExpired));

  auto r = NextPeer();
  ASSERT_TRUE(r);
  // After expiry the connect starts over with id 0 and a zero password, yet the earlier auth is
  // still resent.
  ConnectReq fresh = r->Accept(0x66);
  EXPECT_EQ(fresh.sessionId, 0);
  EXPECT_EQ(fresh.passwd, std::string(16, '\0'));
  Req auth = r->ReadReq();
  EXPECT_EQ(auth.xid, proto::kXidAuth);
  r->Reply(proto::kXidAuth, 0, Code::Ok);
  auto get = std::async(std::launch::async, [&] { return c->Get("/w"); });
  Req g = r->ReadReq();
  EXPECT_EQ(g.op, proto::kOpGetData) << "no setWatches: the old watches are gone";
  r->Reply(g.xid, 50, Code::Ok, dataBody("new"));
  EXPECT_EQ(get.get().data, "new");
  EXPECT_EQ(Events(), (std::vector<State>{State::Connecting, State::HasSession, State::Disconnected,
                                          State::Connecting, State::Expired, State::Connecting,
                                          State::HasSession}));
}

TEST_F(Session, ALostConnectionFailsTheRequestInFlightAndReattaches) {
  struct Case {
    const char* name;
    std::function<void(Peer&, const Req&)> misbehave;
  } cases[] = {
      {"a frame over the size limit", [](Peer& p, const Req&) { p.Write("\x01\0\0\x01"s); }},
      {"a reply that does not decode",
       [](Peer& p, const Req& q) { p.Reply(q.xid, 1, Code::Ok, "\0\0"s); }},
      {"the server hangs up", [](Peer& p, const Req&) { p.Close(); }},
      {"no answer at all", [](Peer&, const Req&) {}},
  };
  // A fresh Conn per case keeps state apart; the 600 ms grant bounds how long the no-answer case
  // waits before the client gives the connection up.
  for (const auto& k : cases) {
    auto c = Open();
    auto p = NextPeer();
    ASSERT_TRUE(p) << k.name;
    p->Accept(0x10, 600);
    auto get = std::async(std::launch::async, [&] { return c->Get("/x"); });
    Req q = p->ReadReq();
    k.misbehave(*p, q);
    EXPECT_EQ(get.get().err, ErrConnectionClosed()) << k.name;
    auto next = NextPeer();
    ASSERT_TRUE(next) << k.name;
    // The re-dial keeps the session id, since a lost connection does not end the session.
    EXPECT_EQ(next->ReadConnect().sessionId, 0x10) << k.name;
    c->Close();
  }
}

TEST_F(Session, AFullRoundWithoutAServerFailsWaitingRequestsThenKeepsTrying) {
  // Set before Open, while no client thread exists, so no lock is needed.
  refuse = true;
  auto c = Open({"127.0.0.1", "[::1]:3181"});
  // Once every server in the list has refused, AddAuth fails with ErrNoServer instead of waiting
  // on; the port-less entry was dialed at 2181.
  EXPECT_EQ(c->AddAuth("digest", "user:password"), ErrNoServer());
  {
    std::lock_guard lk(mu);
    ASSERT_GE(dialed.size(), 2u);
    // The order within a round is not fixed, so the first two dials are sorted before comparing.
    std::vector<std::string> round(dialed.begin(), dialed.begin() + 2);
    std::sort(round.begin(), round.end());
    EXPECT_EQ(round, (std::vector<std::string>{"127.0.0.1:2181", "[::1]:3181"}));
    // Cleared under the lock because the dialer reads it; the client keeps dialing after the
    // failed round, and the next dial gets a peer.
    refuse = false;
  }
  auto p = NextPeer();
  ASSERT_TRUE(p);
  p->Accept(0x20);
  auto exists = std::async(std::launch::async, [&] { return c->Exists("/x"); });
  Req q = p->ReadReq();
  p->Reply(q.xid, 3, Code::NoNode);
  auto r = exists.get();
  EXPECT_EQ(r.err, nullptr);
  EXPECT_FALSE(r.exists);
}

TEST_F(Session, CloseEndsTheSessionAndEverythingWaiting) {
  auto c = Open();
  auto p = NextPeer();
  ASSERT_TRUE(p);
  p->Accept(0x9);
  Watch w = AuthAndWatch(*c, *p);
  // Close waits for the close-session reply, so it runs on another thread.
  auto closing = std::async(std::launch::async, [&] { c->Close(); });
  Req q = p->ReadReq();
  EXPECT_EQ(q.op, proto::kOpCloseSession);
  p->Reply(q.xid, 0, Code::Ok);
  p->Close();
  closing.get();
  auto ev = NextEvent(w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventType::NotWatching);
  EXPECT_EQ(ev->Err, ErrClosing());
  EXPECT_EQ(c->Get("/w").err, ErrClosing());
  EXPECT_EQ(c->CurrentState(), State::Disconnected);
  c->Close();  // again: nothing happens
}

// A listening socket on 127.0.0.1 (port 0: any free one).
int listenLoopback(int* port) {
  // Port 0 lets the kernel pick a free port, which getsockname reads back.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(DialTCP, ReachesAPlainServerAndSaysWhyNot) {
  int port = 0;
  const int lfd = listenLoopback(&port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto opened = Connect({addr}, Options{});  // DialTCP is the default dialer
  ASSERT_EQ(opened.second, nullptr);
  const int fd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  Peer p(fd);
  p.Accept(0x42);
  auto get = std::async(std::launch::async, [&] { return opened.first->Get("/plain"); });
  Req q = p.ReadReq();
  p.Reply(q.xid, 7, Code::Ok, dataBody("over tcp"));
  EXPECT_EQ(get.get().data, "over tcp");
  // Dropping the last reference sends a close-session request and waits for the reply, so it runs
  // on another thread.
  auto closing = std::async(std::launch::async, [&] { opened.first.reset(); });
  Req bye = p.ReadReq();  // the last reference gone closes the session
  EXPECT_EQ(bye.op, proto::kOpCloseSession);
  p.Reply(bye.xid, 8, Code::Ok);
  closing.get();
  // With the listener closed the same port refuses, which the first case below relies on.
  close(lfd);

  struct Case {
    std::string address, err;
  } cases[] = {
      {addr, "dial tcp " + addr + ": connect: connection refused"},
      {"nosuchhost.invalid:1", "dial tcp: lookup nosuchhost.invalid: no such host"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& k : cases) {
    auto d = DialTCP(k.address, "", 1s);
    EXPECT_EQ(d.first, nullptr) << k.address;
    EXPECT_EQ(errors::Text(d.second), k.err);
  }
}

TEST(Connect, RefusesServerListsItCannotUse) {
  struct Case {
    std::vector<std::string> servers;
    const char* err;
  } cases[] = {
      {{}, "zk: server list must not be empty"},
      {{"a:b:c"}, "address a:b:c: too many colons in address"},
      {{"[::1"}, "address [::1: missing ']' in address"},
      {{"127.0.0.1:2181", "nosuchhost.invalid"}, "lookup nosuchhost.invalid: no such host"},
      {{""}, "lookup : no such host"},
  };
  // An unparsable or unresolvable entry fails the whole list, even beside a good one, and no Conn
  // is returned.
  for (const auto& k : cases) {
    auto opened = Connect(k.servers, Options{});
    EXPECT_EQ(opened.first, nullptr);
    EXPECT_EQ(errors::Text(opened.second), k.err);
  }
}

}  // namespace
