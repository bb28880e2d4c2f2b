// The network client: one session, one server connection at a time, all socket work on the
// client's own thread (a poll loop over the stream and a wake-up eventfd). Callers hand their
// requests over through a queue and wait on a future.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/errors/escape.hpp"
#include "platform/net/net.hpp"
#include "platform/zk/proto.hpp"
#include "platform/zk/zk.hpp"

namespace zk {

// The base Conn's watching calls report only Code::Unimplemented; Session overrides both.
ExistsWResult Conn::ExistsW(std::string_view) {
  ExistsWResult r;
  r.err = ErrorFor(Code::Unimplemented);
  return r;
}

ChildrenWResult Conn::ChildrenW(std::string_view) {
  ChildrenWResult r;
  r.err = ErrorFor(Code::Unimplemented);
  return r;
}

namespace {

// One entry per resolved IP; Connect may make several from one host in the list, all sharing that
// host's name.
struct ServerAddress {
  std::string address;  // "ip:port", dialed
  std::string name;     // the host as the server list names it
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBackoff{500};     // pause after a whole round of failed attempts
constexpr milliseconds kCloseWait{1000};  // for the closeSession reply
// SendSetWatches sends a frame once the paths it has gathered, counted at their length plus 4
// bytes each, reach this size.
constexpr std::size_t kSetWatchesBatch = 128 * 1024;
// The Create flag bit that Create passes on to proto::ValidPath.
constexpr std::int32_t kFlagSequential = 2;

// kExist is registered only for a node that was missing. An exists call that finds its node
// registers kData instead (see AddWatch).
enum class WatchKind { kNone, kData, kExist, kChild };

struct Outcome {
  errors::error err;
  proto::Reply reply;
  Watch watch = Watch::Nil();
};

// Shared by the calling thread, which waits on done, and the client's thread, which frames and
// completes the call. A promise takes a single value (a second set_value throws
// std::future_error), so a call must be completed on one path only.
struct Call {
  std::int32_t op = 0;
  std::string body;
  std::string path;  // of a watch to set
  WatchKind watch = WatchKind::kNone;
  std::string scheme, auth;  // AddAuth: kept once the server has accepted them
  std::promise<Outcome> done;

  void Finish(Outcome o) { done.set_value(std::move(o)); }
  void Complete(errors::error err) {
    Outcome o;
    o.err = std::move(err);
    Finish(std::move(o));
  }
};
using CallPtr = std::shared_ptr<Call>;

// at is when the frame was queued; NextDeadline and CheckTimers time the reply from it.
struct Sent {
  std::int32_t xid = 0;
  CallPtr call;  // null for the client's own packets (re-sent auth, closeSession)
  Clock::time_point at;
};

class Session final : public Conn {
 public:
  Session(std::vector<ServerAddress> servers, Options opts)
      : servers_(std::move(servers)), opts_(std::move(opts)) {
    // A non-positive session time-out becomes one second, so the handshake never asks for zero or
    // less.
    if (opts_.sessionTimeout.count() <= 0) opts_.sessionTimeout = milliseconds(1000);
    timeout_ = opts_.sessionTimeout;
    // Non-blocking, so draining it in Poll never stalls; Wake writes 1 to make poll return.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    readBuf_.resize(64 * 1024);
    // Started in the body, once every member, including those declared after thread_, is
    // constructed, since Run uses them at once.
    thread_ = std::thread([this] { (void)errors::RunCatching("zk: session", [this] { Run(); }); });
  }

  ~Session() override {
    // Close joins the thread before the eventfd is closed, because the thread polls and reads it.
    Close();
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  ExistsResult Exists(std::string_view path) override {
    ExistsWResult w = ExistsImpl(path, false);
    return ExistsResult{w.exists, w.stat, w.err};
  }

  ExistsWResult ExistsW(std::string_view path) override { return ExistsImpl(path, true); }

  GetResult Get(std::string_view path) override {
    GetWResult w = GetImpl(path, false);
    return GetResult{std::move(w.data), w.stat, w.err};
  }

  GetWResult GetW(std::string_view path) override { return GetImpl(path, true); }

  ChildrenResult Children(std::string_view path) override {
    ChildrenWResult w = ChildrenImpl(path, false);
    return ChildrenResult{std::move(w.children), w.stat, w.err};
  }

  ChildrenWResult ChildrenW(std::string_view path) override { return ChildrenImpl(path, true); }

  CreateResult Create(std::string_view path, std::string_view data, std::int32_t flags,
                      const std::vector<ACL>& acl) override {
    // Paths are checked locally, before any request is queued; the sequential flag is passed to
    // the check.
    if (!proto::ValidPath(path, (flags & kFlagSequential) != 0)) return {"", ErrInvalidPath()};
    Outcome o = Do(proto::kOpCreate, proto::CreateBody(path, data, acl, flags));
    if (o.err) return {"", o.err};
    return {std::move(o.reply.path), nullptr};
  }

  SetResult Set(std::string_view path, std::string_view data, std::int32_t version) override {
    if (!proto::ValidPath(path)) return {{}, ErrInvalidPath()};
    Outcome o = Do(proto::kOpSetData, proto::SetDataBody(path, data, version));
    if (o.err) return {{}, o.err};
    return {o.reply.stat, nullptr};
  }

  errors::error Delete(std::string_view path, std::int32_t version) override {
    if (!proto::ValidPath(path)) return ErrInvalidPath();
    return Do(proto::kOpDelete, proto::DeleteBody(path, version)).err;
  }

  errors::error AddAuth(std::string_view scheme, std::string_view auth) override {
    auto c = std::make_shared<Call>();
    c->op = proto::kOpAuth;
    c->body = proto::AuthBody(scheme, auth);
    // Scheme and auth travel on the call so that HandleFrame can add them to creds_ once the
    // server accepts them; from then on they are re-sent after every handshake.
    c->scheme = std::string(scheme);
    c->auth = std::string(auth);
    return Submit(std::move(c)).err;
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      // Close only sets closing_ and wakes the thread; the thread sends closeSession, fails
      // whatever is left and exits.
      closing_ = true;
    }
    Wake();
    std::lock_guard jl(joinMu_);
    // joinMu_ lets Close run from several threads and again from the destructor. On the client's
    // own thread, e.g. from a callback, a join would wait on itself, so it is skipped.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  State CurrentState() const override { return state_.load(); }

 private:
  // --- caller side ---

  Outcome Do(std::int32_t op, std::string body, std::string_view path = {},
             WatchKind watch = WatchKind::kNone) {
    auto c = std::make_shared<Call>();
    c->op = op;
    c->body = std::move(body);
    c->path = std::string(path);
    c->watch = watch;
    return Submit(std::move(c));
  }

  Outcome Submit(CallPtr c) {
    auto done = c->done.get_future();
    {
      std::lock_guard lk(mu_);
      // closing_ is read under the same lock as the push. Once Close has set it no call enters
      // queue_, and the calls already there are drained by FailQueued in Teardown.
      if (closing_) {
        Outcome o;
        o.err = ErrClosing();
        return o;
      }
      queue_.push_back(std::move(c));
    }
    Wake();
    // Blocks the caller until the client's thread completes the call.
    return done.get();
  }

  void Wake() {
    // Coalesces wake-ups: only the first Wake since Poll last drained the eventfd writes to it.
    if (!wakePending_.exchange(true)) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }
  }

  ExistsWResult ExistsImpl(std::string_view path, bool watch) {
    ExistsWResult r;
    if (!proto::ValidPath(path)) {
      r.err = ErrInvalidPath();
      return r;
    }
    Outcome o = Do(proto::kOpExists, proto::PathWatchBody(path, watch), path,
                   watch ? WatchKind::kExist : WatchKind::kNone);
    r.watch = o.watch;
    // A missing node is no error for exists. The result keeps exists false but still carries the
    // watch AddWatch set for the node's creation.
    if (CodeOf(o.err) == Code::NoNode) return r;
    if (o.err) {
      r.err = o.err;
      return r;
    }
    r.exists = true;
    r.stat = o.reply.stat;
    return r;
  }

  GetWResult GetImpl(std::string_view path, bool watch) {
    GetWResult r;
    if (!proto::ValidPath(path)) {
      r.err = ErrInvalidPath();
      return r;
    }
    Outcome o = Do(proto::kOpGetData, proto::PathWatchBody(path, watch), path,
                   watch ? WatchKind::kData : WatchKind::kNone);
    if (o.err) {
      r.err = o.err;
      return r;
    }
    r.data = std::move(o.reply.data);
    r.stat = o.reply.stat;
    r.watch = o.watch;
    return r;
  }

  ChildrenWResult ChildrenImpl(std::string_view path, bool watch) {
    ChildrenWResult r;
    if (!proto::ValidPath(path)) {
      r.err = ErrInvalidPath();
      return r;
    }
    Outcome o = Do(proto::kOpGetChildren2, proto::PathWatchBody(path, watch), path,
                   watch ? WatchKind::kChild : WatchKind::kNone);
    if (o.err) {
      r.err = o.err;
      return r;
    }
    r.children = std::move(o.reply.children);
    r.stat = o.reply.stat;
    r.watch = o.watch;
    return r;
  }

  // --- the client's thread ---

  enum class Phase { kNone, kHandshake, kReady };

  bool Closing() {
    std::lock_guard lk(mu_);
    return closing_;
  }

  // Each pass decides whether to dial or close, frames queued calls, flushes, polls until the next
  // deadline and checks the timers. Teardown runs once the loop breaks.
  void Run() {
    for (;;) {
      const bool closing = Closing();
      if (!stream_) {
        // With no connection, closing ends the loop at once. Otherwise the loop waits out the
        // back-off set by AttemptFailed, then dials the next server.
        if (closing) break;
        if (Clock::now() < retryAt_) {
          Poll(retryAt_, false);
          continue;
        }
        Dial();
        continue;
      }
      if (closing) {
        // Mid-handshake there is no session to close. Otherwise closeSession is sent once, and the
        // loop ends on its reply, on a dropped connection (Drop sets closeDone_) or after
        // kCloseWait.
        if (phase_ != Phase::kReady) break;
        if (closeXid_ == 0) {
          closeXid_ = NextXid();
          Queue(proto::RequestFrame(closeXid_, proto::kOpCloseSession, {}));
          inflight_.push_back(Sent{closeXid_, nullptr, Clock::now()});
          closeBy_ = Clock::now() + kCloseWait;
        } else if (closeDone_ || Clock::now() >= closeBy_) {
          break;
        }
      } else if (phase_ == Phase::kReady) {
        // Queued calls are framed only once a session is set up. Calls made while connecting wait
        // in queue_ until the handshake completes or a failed round fails them.
        TakeQueued();
      }
      // A failed write has dropped the connection; the next pass redials.
      if (!Flush()) continue;
      Poll(NextDeadline(), true);
      // Poll may have dropped the stream.
      if (stream_) CheckTimers();
    }
    Teardown();
  }

  void Dial() {
    SetState(State::Connecting);
    // Servers are tried round-robin in the shuffled order Connect left them in; a dialer that
    // throws counts as a failed dial.
    const ServerAddress& server = servers_[next_++ % servers_.size()];
    std::pair<std::unique_ptr<Stream>, errors::error> dialed;
    try {
      dialed = opts_.dialer(server.address, server.name, opts_.connectTimeout);
    } catch (...) {
      dialed = {nullptr, errors::New("zk: dialer failed")};
    }
    if (dialed.second || !dialed.first) {
      AttemptFailed();
      return;
    }
    stream_ = std::move(dialed.first);
    phase_ = Phase::kHandshake;
    in_.clear();
    out_.clear();
    outPos_ = 0;
    readWantsWrite_ = writeWantsRead_ = false;
    proto::ConnectRequest req;
    // Sends the last session id, password and zxid seen. After an expiry sessionId_ is 0 and the
    // password is zeros, which ask for a new session.
    req.lastZxidSeen = lastZxid_;
    // Clamped to the int32 field: a time-out above INT32_MAX ms is sent as INT32_MAX.
    req.timeOut =
        static_cast<std::int32_t>(std::min<long long>(opts_.sessionTimeout.count(), INT32_MAX));
    req.sessionId = sessionId_;
    req.passwd = passwd_;
    Queue(proto::ConnectFrame(req));
    lastRecv_ = Clock::now();
    // The handshake must finish within connectTimeout, or CheckTimers drops the connection.
    handshakeBy_ = lastRecv_ + opts_.connectTimeout;
  }

  // A dial, or a connection that ended before its session was set up, failed. After a
  // whole round the waiting requests fail and the next round waits a little.
  void AttemptFailed() {
    // With three servers, the third consecutive failure fails every queued call with ErrNoServer
    // and holds off the next dial for kBackoff. A completed handshake resets the count.
    if (++failedInRound_ < servers_.size()) return;
    failedInRound_ = 0;
    FailQueued(ErrNoServer());
    retryAt_ = Clock::now() + kBackoff;
  }

  void FailQueued(const errors::error& err) {
    std::deque<CallPtr> q;
    {
      std::lock_guard lk(mu_);
      q.swap(queue_);
    }
    // Completed outside mu_, so woken callers can submit again without waiting on this thread.
    for (auto& c : q) c->Complete(err);
  }

  void TakeQueued() {
    std::deque<CallPtr> q;
    {
      std::lock_guard lk(mu_);
      q.swap(queue_);
    }
    const auto now = Clock::now();
    for (auto& c : q) {
      // Every auth request uses the fixed xid kXidAuth, so it goes to auths_ and is matched by
      // order, not by xid.
      if (c->op == proto::kOpAuth) {
        Queue(proto::RequestFrame(proto::kXidAuth, proto::kOpAuth, c->body));
        auths_.push_back(Sent{proto::kXidAuth, std::move(c), now});
      } else {
        const std::int32_t xid = NextXid();
        Queue(proto::RequestFrame(xid, c->op, c->body));
        // The framed body is not needed again.
        c->body.clear();
        inflight_.push_back(Sent{xid, std::move(c), now});
      }
    }
  }

  std::int32_t NextXid() {
    // Wraps from INT32_MAX to 1 and never yields 0 or a negative value. closeXid_ uses 0 for "not
    // sent", and negative values such as auth's -4 are the fixed xids.
    xid_ = xid_ == INT32_MAX ? 1 : xid_ + 1;
    return xid_;
  }

  void Queue(const std::string& frame) {
    out_ += frame;
    // Ping timing counts from the last queued frame, so any traffic postpones the next ping.
    lastSend_ = Clock::now();
  }

  // Writes what the stream takes now. False when the connection was dropped.
  bool Flush() {
    // Set again only if this write stalls waiting for a read; Poll then flushes after its next
    // read.
    writeWantsRead_ = false;
    while (outPos_ < out_.size()) {
      Stream::IO io = stream_->Write(out_.data() + outPos_, out_.size() - outPos_);
      if (io.err) {
        Drop();
        return false;
      }
      if (io.n == 0) {
        writeWantsRead_ = io.wantRead;
        break;
      }
      outPos_ += io.n;
    }
    if (outPos_ == out_.size()) {
      out_.clear();
      outPos_ = 0;
    } else if (outPos_ >= (1u << 20)) {
      out_.erase(0, outPos_);
      outPos_ = 0;
    }
    return true;
  }

  // Waits until deadline for the wake-up, and for the stream when withStream.
  void Poll(Clock::time_point deadline, bool withStream) {
    // Slot 0 is always the wake-up eventfd, so callers can interrupt even a back-off wait.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    if (withStream && stream_) {
      fds[1].fd = stream_->FD();
      fds[1].events = POLLIN;
      // Writability is watched only while output is pending or a read waits on it; otherwise poll
      // would return at once.
      if (outPos_ < out_.size() || readWantsWrite_) fds[1].events |= POLLOUT;
      n = 2;
    }
    // Rounded up so that poll does not return a fraction of a millisecond early and spin; a
    // deadline already passed polls without waiting.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    const int timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
    // On a time-out or a failed poll nothing is handled here; Run checks the timers afterwards.
    if (poll(fds, n, timeout) <= 0) return;
    if (fds[0].revents != 0) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
      // Cleared after draining, so the next Wake writes again.
      wakePending_.store(false);
    }
    if (n < 2) return;
    const short ev = fds[1].revents;
    // HUP and ERR lead to a read as well, as does writability when a read was waiting for it.
    if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0 || (readWantsWrite_ && (ev & POLLOUT) != 0)) {
      if (!ReadAll()) return;
    }
    // Pending output goes out after the read, once the stream can take it or a write was waiting
    // on that read.
    if (stream_ && ((ev & POLLOUT) != 0 || writeWantsRead_)) Flush();
  }

  // Reads until the stream would block and handles every whole frame. False when the
  // connection was dropped.
  bool ReadAll() {
    readWantsWrite_ = false;
    for (;;) {
      Stream::IO io = stream_->Read(readBuf_.data(), readBuf_.size());
      if (io.err) {
        Drop();
        return false;
      }
      if (io.n == 0) {
        readWantsWrite_ = io.wantWrite;
        return true;
      }
      // Any bytes received restart the read time-out.
      lastRecv_ = Clock::now();
      in_.append(readBuf_.data(), io.n);
      if (!HandleFrames()) return false;
    }
  }

  bool HandleFrames() {
    std::size_t pos = 0;
    for (;;) {
      const proto::FrameSplit s = proto::SplitFrame(std::string_view(in_).substr(pos));
      if (s.kind == proto::FrameSplit::kNeedMore) break;
      if (s.kind == proto::FrameSplit::kBad) {
        Drop();
        return false;
      }
      pos += s.consumed;
      // After a drop in_ has been cleared, so returning here skips the erase below.
      if (!HandleFrame(s.frame)) return false;  // in_ is gone with the connection
    }
    // Handled frames are cut off once, after the loop; a partial frame stays at the front for the
    // next read.
    in_.erase(0, pos);
    return true;
  }

  bool HandleFrame(std::string_view frame) {
    if (phase_ == Phase::kHandshake) return HandleConnectResponse(frame);
    proto::ReplyHeader h;
    if (!proto::DecodeReplyHeader(frame, &h)) {
      Drop();
      return false;
    }
    // The latest zxid is sent on reconnect and with SetWatches.
    if (h.zxid > 0) lastZxid_ = h.zxid;
    switch (h.xid) {
      case proto::kXidWatch: {
        proto::Reply r;
        if (!proto::DecodeReply(frame, proto::kOpNotification, &r)) {
          Drop();
          return false;
        }
        FireWatches(r);
        return true;
      }
      case proto::kXidPing:
      case proto::kXidSetWatches:
        return true;
      case proto::kXidAuth: {
        // Auth replies come back in the order the requests were sent, so the front of auths_ is
        // the one answered; a reply with nothing waiting is ignored.
        if (auths_.empty()) return true;
        Sent a = std::move(auths_.front());
        auths_.pop_front();
        // A caller's credentials go into creds_ only on success. A re-sent credential (no call)
        // that the server now refuses moves the state to AuthFailed.
        if (a.call) {
          if (h.err == 0) creds_.emplace_back(a.call->scheme, a.call->auth);
          a.call->Complete(ErrorFor(static_cast<Code>(h.err)));
        } else if (h.err != 0) {
          SetState(State::AuthFailed);
        }
        return true;
      }
      default:
        break;
    }
    auto it = std::find_if(inflight_.begin(), inflight_.end(),
                           [&](const Sent& s) { return s.xid == h.xid; });
    // Matched by xid in inflight_. A reply whose entry a drop already failed finds nothing.
    if (it == inflight_.end()) return true;  // nothing waits for it any more
    CallPtr c = std::move(it->call);
    inflight_.erase(it);
    // The closeSession reply has no caller; it only lets Run stop waiting.
    if (h.xid == closeXid_) {
      closeDone_ = true;
      return true;
    }
    Outcome o;
    // A reply that does not decode fails its caller, then the connection.
    if (!proto::DecodeReply(frame, c->op, &o.reply)) {
      c->Complete(ErrConnectionClosed());
      Drop();
      return false;
    }
    o.err = ErrorFor(static_cast<Code>(h.err));
    // The reply code decides whether a watch is registered.
    AddWatch(*c, static_cast<Code>(h.err), &o);
    c->Finish(std::move(o));
    return true;
  }

  bool HandleConnectResponse(std::string_view frame) {
    proto::ConnectResponse r;
    if (!proto::DecodeConnectResponse(frame, &r)) {
      Drop();
      return false;
    }
    if (r.timeOut <= 0) {
      // The server no longer knows the session: it closes the connection. Start a new one.
      const bool hadSession = sessionId_ != 0;
      CloseStream();
      sessionId_ = 0;
      passwd_.assign(16, '\0');
      // Without an earlier session the refusal counts as a failed attempt. With one, the session
      // is gone: the state becomes Expired and every watch hears of it. Either way the stream is
      // closed and the next pass dials a new session.
      if (!hadSession) {
        AttemptFailed();
        return false;
      }
      SetState(State::Expired);
      InvalidateWatches(ErrorFor(Code::SessionExpired));
      return false;
    }
    sessionId_ = r.sessionId;
    passwd_ = r.passwd;
    timeout_ = milliseconds(r.timeOut);
    phase_ = Phase::kReady;
    // A session is up, so the round of failed attempts starts over.
    failedInRound_ = 0;
    // Auth belongs to the connection: send it again before anything else.
    const auto now = Clock::now();
    // Credentials and watches go into out_ during the handshake, before TakeQueued can frame any
    // caller's request on the next pass, so they reach the server first.
    for (const auto& [scheme, auth] : creds_) {
      Queue(proto::RequestFrame(proto::kXidAuth, proto::kOpAuth, proto::AuthBody(scheme, auth)));
      auths_.push_back(Sent{proto::kXidAuth, nullptr, now});
    }
    SendSetWatches();
    SetState(State::HasSession);
    return true;
  }

  void AddWatch(const Call& c, Code code, Outcome* o) {
    WatchKind kind = WatchKind::kNone;
    if (c.watch == WatchKind::kNone) return;
    if (code == Code::Ok) {
      // An exists that found its node waits as kData, for a change or a delete; an exists on a
      // missing node waits as kExist. getData and getChildren keep their kinds, and any other
      // error sets no watch.
      kind = c.watch == WatchKind::kExist ? WatchKind::kData : c.watch;
    } else if (code == Code::NoNode && c.watch == WatchKind::kExist) {
      kind = WatchKind::kExist;
    } else {
      return;
    }
    Watch w(1);
    // Each caller gets its own Watch in the list for its (path, kind), so several callers on one
    // path are all told.
    watches_[{c.path, kind}].push_back(w);
    o->watch = w;
  }

  void FireWatches(const proto::Reply& r) {
    const auto type = static_cast<EventType>(r.eventType);
    std::vector<WatchKind> kinds;
    // NodeCreated fires exist watches; NodeDeleted and NodeDataChanged fire the path's exist, data
    // and child watches; NodeChildrenChanged fires child watches. Any other event type touches
    // none.
    switch (type) {
      case EventType::NodeCreated:
        kinds = {WatchKind::kExist};
        break;
      case EventType::NodeDeleted:
      case EventType::NodeDataChanged:
        kinds = {WatchKind::kExist, WatchKind::kData, WatchKind::kChild};
        break;
      case EventType::NodeChildrenChanged:
        kinds = {WatchKind::kChild};
        break;
      default:
        return;
    }
    const Event ev{type, static_cast<State>(r.eventState), r.eventPath, nullptr};
    for (WatchKind k : kinds) {
      auto it = watches_.find({r.eventPath, k});
      if (it == watches_.end()) continue;
      for (const Watch& w : it->second) {
        w.TrySend(ev);
        // Watches fire once: each gets the event, is closed, and its list is erased.
        w.Close();
      }
      watches_.erase(it);
    }
  }

  // Each watch gets a NotWatching event carrying err and is closed, then the map is emptied.
  void InvalidateWatches(const errors::error& err) {
    for (auto& [key, list] : watches_) {
      const Event ev{EventType::NotWatching, State::Disconnected, key.first, err};
      for (const Watch& w : list) {
        w.TrySend(ev);
        w.Close();
      }
    }
    watches_.clear();
  }

  // Re-registers every watch of the session with the zxid last seen: the server fires at once
  // those whose node changed since.
  void SendSetWatches() {
    // lists[0] holds data watches, lists[1] exist watches and lists[2] child watches, in the order
    // SetWatchesBody takes them.
    std::vector<std::string> lists[3];
    std::size_t bytes = 0;
    const auto send = [&] {
      if (bytes == 0) return;
      Queue(proto::RequestFrame(proto::kXidSetWatches, proto::kOpSetWatches,
                                proto::SetWatchesBody(lastZxid_, lists[0], lists[1], lists[2])));
      for (auto& l : lists) l.clear();
      bytes = 0;
    };
    for (const auto& [key, list] : watches_) {
      if (list.empty()) continue;
      const int i = key.second == WatchKind::kData ? 0 : key.second == WatchKind::kExist ? 1 : 2;
      lists[i].push_back(key.first);
      bytes += key.first.size() + 4;
      // 40000 paths of 10 bytes count 14 bytes each, 560000 in all, and go out as five frames:
      // four of about 128 KiB and the remainder.
      if (bytes >= kSetWatchesBatch) send();
    }
    send();
  }

  Clock::time_point NextDeadline() const {
    if (phase_ == Phase::kHandshake) return handshakeBy_;
    // Poll sleeps until the earliest of the read time-out, the next ping, the oldest outstanding
    // reply's time-out and the close deadline; while handshaking only handshakeBy_ counts.
    Clock::time_point d = std::min(lastRecv_ + ReadTimeout(), lastSend_ + PingInterval());
    if (!inflight_.empty()) d = std::min(d, inflight_.front().at + ReplyTimeout());
    if (!auths_.empty()) d = std::min(d, auths_.front().at + ReplyTimeout());
    if (closeXid_ != 0) d = std::min(d, closeBy_);
    return d;
  }

  // A server may grant a session time-out of a millisecond or two: the timers derived from it
  // keep floors, so that the client never pings or drops connections in a busy loop.
  static constexpr milliseconds kMinPingInterval{100};
  // A 9000 ms time-out gives a 3000 ms ping, a 6000 ms read time-out and a 9000 ms reply time-out.
  // A 3 ms time-out gives 100, 200 and 200 ms.
  milliseconds PingInterval() const { return std::max(timeout_ / 3, kMinPingInterval); }
  milliseconds ReadTimeout() const { return std::max(timeout_ * 2 / 3, 2 * kMinPingInterval); }
  milliseconds ReplyTimeout() const { return std::max(timeout_, ReadTimeout()); }

  void CheckTimers() {
    const auto now = Clock::now();
    if (phase_ == Phase::kHandshake) {
      if (now >= handshakeBy_) Drop();
      return;
    }
    // Both deques are in send order, so the oldest entry of each is the first that can be late.
    const bool late = (!inflight_.empty() && now >= inflight_.front().at + ReplyTimeout()) ||
                      (!auths_.empty() && now >= auths_.front().at + ReplyTimeout());
    if (now >= lastRecv_ + ReadTimeout() || late) {
      Drop();
      return;
    }
    // When nothing has been queued for a ping interval, a ping keeps the session alive.
    if (now >= lastSend_ + PingInterval()) {
      Queue(proto::RequestFrame(proto::kXidPing, proto::kOpPing, {}));
      Flush();
    }
  }

  void CloseStream() {
    // Leaves inflight_, auths_ and watches_ alone; Drop and Teardown decide what becomes of them.
    if (stream_) stream_->Close();
    stream_.reset();
    phase_ = Phase::kNone;
    in_.clear();
    out_.clear();
    outPos_ = 0;
  }

  // The connection is lost: what was sent on it fails; the session lives on.
  void Drop() {
    // Read before CloseStream resets phase_. A drop after the handshake only disconnects; one
    // before it counts toward the round of failed attempts.
    const bool hadSession = phase_ == Phase::kReady;
    CloseStream();
    FailSent(ErrConnectionClosed());
    // No closeSession reply can come any more, so Run stops waiting for it.
    if (closeXid_ != 0) closeDone_ = true;
    if (hadSession) {
      SetState(State::Disconnected);
    } else {
      AttemptFailed();
    }
  }

  void FailSent(const errors::error& err) {
    for (auto& s : inflight_) {
      if (s.call) s.call->Complete(err);
    }
    for (auto& s : auths_) {
      if (s.call) s.call->Complete(err);
    }
    inflight_.clear();
    auths_.clear();
  }

  void Teardown() {
    // Everything left fails with ErrClosing: sent calls, queued calls, then watches.
    CloseStream();
    FailSent(ErrClosing());
    FailQueued(ErrClosing());
    InvalidateWatches(ErrClosing());
    SetState(State::Disconnected);
  }

  void SetState(State s) {
    // Only a change of state reaches the callback, which runs on the client's thread.
    if (state_.exchange(s) == s || !opts_.onSessionEvent) return;
    try {
      opts_.onSessionEvent(Event{EventType::Session, s, "", nullptr});
    } catch (...) {
      // The callback's failure is its own business.
    }
  }

  const std::vector<ServerAddress> servers_;
  Options opts_;

  // Shared with callers.
  std::mutex mu_;
  std::deque<CallPtr> queue_;
  bool closing_ = false;
  // True while a wake-up has been written but not yet drained.
  std::atomic<bool> wakePending_{false};
  std::atomic<State> state_{State::Disconnected};
  // -1 when eventfd failed.
  int wakeFd_ = -1;
  std::mutex joinMu_;
  std::thread thread_;

  // The client's thread only.
  std::unique_ptr<Stream> stream_;
  Phase phase_ = Phase::kNone;
  // Round-robin index into servers_.
  std::size_t next_ = 0;
  std::size_t failedInRound_ = 0;
  Clock::time_point retryAt_{};
  std::int64_t sessionId_ = 0;
  // 16 zero bytes while there is no session; the handshake sends them to ask for a new one.
  std::string passwd_ = std::string(16, '\0');
  std::int64_t lastZxid_ = 0;
  milliseconds timeout_{};
  std::int32_t xid_ = 0;
  std::string in_, out_;
  std::size_t outPos_ = 0;
  std::vector<char> readBuf_;
  bool readWantsWrite_ = false, writeWantsRead_ = false;
  std::deque<Sent> inflight_;  // in send order; replies come back in it
  std::deque<Sent> auths_;     // xid -4: answered in their own order
  // Credentials the server has accepted, re-sent after every handshake.
  std::vector<std::pair<std::string, std::string>> creds_;
  std::map<std::pair<std::string, WatchKind>, std::vector<Watch>> watches_;
  Clock::time_point lastRecv_{}, lastSend_{}, handshakeBy_{}, closeBy_{};
  // 0 until closeSession is sent; NextXid never returns 0.
  std::int32_t closeXid_ = 0;
  bool closeDone_ = false;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, errors::error> Connect(const std::vector<std::string>& servers,
                                                        Options opts) {
  if (servers.empty()) return {nullptr, errors::New("zk: server list must not be empty")};
  std::vector<ServerAddress> addrs;
  for (const auto& s : servers) {
    // An entry without ':' gets the default port 2181.
    const std::string entry = s.find(':') == std::string::npos ? s + ":2181" : s;
    net::HostPort hp = net::SplitHostPort(entry);
    if (hp.err) return {nullptr, hp.err};
    auto found = net::LookupHost(hp.host);
    if (found.second) return {nullptr, found.second};
    // Each address is dialed on its own, but the server is still the one the list names: its
    // certificate is checked against that name.
    for (const auto& ip : found.first) {
      ServerAddress a{net::JoinHostPort(ip, hp.port), hp.host};
      // The same IP reached through two names is dialed only once, under the first name.
      const bool known = std::any_of(addrs.begin(), addrs.end(), [&](const ServerAddress& b) {
        return b.address == a.address;
      });
      if (!known) addrs.push_back(std::move(a));
    }
  }
  // Shuffled so that clients given the same list do not all start with the same server.
  std::shuffle(addrs.begin(), addrs.end(), std::mt19937(std::random_device{}()));
  // With no dialer given, plain TCP is used.
  if (!opts.dialer) opts.dialer = DialTCP;
  return {std::make_shared<Session>(std::move(addrs), std::move(opts)), nullptr};
}

}  // namespace zk
