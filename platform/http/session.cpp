// A connection's session: its start (and the transport's handshake), the idle waits between
// requests, the replies, lingering before a close, and the one timer that enforces the
// deadlines per phase (a whole request, a whole response, an idle wait). The deadlines and the
// shutdown rules are ours, since Beast's per-operation expiry cannot say them. Reading a
// request is in session_read.cpp, the worker-served mode in session_worker.cpp.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/session.hpp"
#include "platform/http/session_impl.hpp"
#include "platform/http/transport.hpp"

namespace http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long a connection that must close keeps reading what the client still sends, so the
// kernel does not answer those bytes with a reset that could destroy our reply (Go: 500 ms).
constexpr auto kLinger = std::chrono::milliseconds(500);
// What the lingering reads away at most: enough for what a client sends while it reads our
// reply, not the rest of an upload, which the kernel's buffers and flow control then hold
// back until the close (a client still sending that much meant to send more than we read).
constexpr std::size_t kLingerBytes = 256 << 10;
constexpr std::size_t kKeptHeadBuffer = 1024;

}  // namespace

Session::Session(Server::Impl& srv, tcp::socket sock, context::Ctx base, ConnLimiter::Slot slot)
    : reg_{srv, this},
      slot_(std::move(slot)),
      srv_(srv),
      sock_(std::move(sock)),
      stream_(sock_),
      timer_(sock_.get_executor()),
      base_(std::move(base)) {}

Session::~Session() {
  if (watch_ != 0) srv_.watcher.Remove(watch_);
  if (rawFd_ >= 0) ::close(rawFd_);
}

// A move outside the table is a bug of the session: said in every build (one bit test per
// move), and fatal where assertions are on.
void Session::setPhase(Phase to) {
  if (!phaseMoveAllowed(phase_, to)) {
    srv_.log("http: session of " + remote_ + " moved from phase " +
             std::to_string(static_cast<int>(phase_)) + " to " +
             std::to_string(static_cast<int>(to)) + ", which kPhaseMoves does not allow");
    assert(false);
  }
  phase_ = to;
}

void Session::start() {
  if (phase_ != Phase::kNew) return;  // closed before it started
  if (srv_.inShutdown) return closeNow();
  error_code ec;
  protocol_ = sock_.local_endpoint(ec).protocol();
  sock_.non_blocking(true, ec);  // for the direct sends in write() and the worker's reads
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.set_option(asio::socket_base::keep_alive(true), ec);
  const int idle = 15;  // probe after 15 s of silence, then every 15 s (Go's default)
  ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = formatEndpoint(ep);
  // The first request's ReadTimeout runs from the accept: a client that connects and
  // sends nothing is dropped then (Go measures it the same way). It covers a handshake too,
  // so a client that never ends its handshake cannot hold the connection.
  readDeadline_ = after(srv_.cfg.ReadTimeout);
  const std::shared_ptr<ssl_ctx_st> context = srv_.tlsContext();  // SetTLS may replace it
  std::unique_ptr<Transport> t = context ? NewTLSTransport(context.get(), sock_.native_handle())
                                         : NewPlainTransport(sock_.native_handle());
  if (!t) return closeNow();
  stream_.Use(std::move(t));
  if (!transport().Handshakes()) return waitIdle();
  setPhase(Phase::kHandshake);
  armTimer();
  awaitHandshake(Transport::Want::kRead);  // the client speaks first
}

// Shutdown: a connection between requests goes now; one in a request finishes it first.
void Session::closeIfIdle() {
  if (phase_ == Phase::kNew || phase_ == Phase::kHandshake || phase_ == Phase::kIdle ||
      phase_ == Phase::kWorkerIdle) {
    closeNow();
  }
}

void Session::closeNow() {
  if (phase_ == Phase::kClosed) return;
  setPhase(Phase::kClosed);
  error_code ec;
  timer_.cancel();
  if (stream_.HasTransport()) transport().Close();
  if (rawFd_ >= 0) {
    // Out of the event loop: wake the worker (a poll sees the hang-up); the descriptor is
    // closed with the session, so that its number cannot be reused under the worker.
    ::shutdown(rawFd_, SHUT_RDWR);
  } else {
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  if (ex_) ex_->end();
}

// Bytes a client sent right after a handshake (or after a request, in the same read) may
// already have left the socket for the transport (TLS): they start the next request (posted,
// as the pipelined case in afterResponse).
void Session::waitIdle() {
  attach();
  setPhase(Phase::kIdle);
  armTimer();
  if (buf_.size() == 0) buf_.shrink_to_fit();  // an idle connection keeps no buffer
  if (transport().Pending()) {
    return asio::post(executor(), [self = shared_from_this()] {
      const auto held = self->hold();
      if (self->phase_ == Phase::kIdle) self->startRequest();
    });
  }
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    const auto held = self->hold();
    if (self->phase_ != Phase::kIdle) return;
    if (ec) return self->closeNow();
    self->startRequest();
  });
}

// A client that speaks plain HTTP to a TLS port gets Go's answer, in plain text, and the
// connection closes.
void Session::refusePlainHTTP() {
  stream_.Use(NewPlainTransport(sock_.native_handle()));
  replyError("HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

void Session::awaitHandshake(Transport::Want want) {
  const auto wait =
      want == Transport::Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write;
  sock_.async_wait(wait, [self = shared_from_this()](const error_code& ec) {
    const auto held = self->hold();
    if (self->phase_ != Phase::kHandshake) return;
    if (ec) return self->closeNow();
    self->handshake();
  });
}

void Session::handshake() {
  const Transport::IO io = transport().Handshake();
  if (io.want != Transport::Want::kNothing) return awaitHandshake(io.want);
  if (io.ec == PlainHTTPError()) return refusePlainHTTP();
  if (io.ec) {
    srv_.log("http: TLS handshake error from " + remote_ + ": " + transport().Failure());
    return closeNow();
  }
  waitIdle();
}

void Session::runHandler(Exchange& ex) {
  try {
    if (srv_.cfg.handler) {
      srv_.cfg.handler(ex.rec, ex.req);
    } else {
      NotFound(ex.rec, ex.req);
    }
  } catch (const std::exception& e) {
    ex.panicked = true;
    srv_.log("http: panic serving " + remote_ + ": " + e.what());
  } catch (...) {
    ex.panicked = true;
    srv_.log("http: panic serving " + remote_ + ": unknown exception");
  }
}

// Keeps a read pending while the handler runs, so a client that hangs up ends the
// request's context at once. Bytes that arrive are kept for the next request.
void Session::startBackgroundRead() {
  readPending_ = true;
  stream_.async_read_some(buf_.prepare(kBackgroundRead),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            const auto held = self->hold();
                            self->onBackgroundRead(ec, n);
                          });
}

void Session::onBackgroundRead(const error_code& ec, std::size_t n) {
  readPending_ = false;
  buf_.commit(n);
  if (phase_ == Phase::kClosed) return;
  const bool failed = ec && ec != asio::error::operation_aborted;
  if (failed) {
    peerDone_ = true;
    if (ex_) ex_->end();
  }
  switch (phase_) {
    case Phase::kIdle:  // the read stood in for the wait for the next request
      return failed ? closeNow() : startRequest();
    case Phase::kAwaitRead:
      return afterResponse();
    case Phase::kLingering:
      return failed ? closeNow() : discard();
    default:  // handler running or reply going out: the bytes wait in buf_
      return;
  }
}

void Session::onHandlerDone() {
  if (phase_ == Phase::kClosed) {
    ex_.reset();
    return;
  }
  if (ex_->panicked) return closeNow();  // a handler that threw gets no reply, as in Go
  writeResponse();
}

void Session::writeResponse() {
  ex_->req.BodyChecked();  // answered: its body no longer counts as anybody's
  wire::ReplyInfo info;
  info.protoMinor = ex_->protoMinor;
  info.head = ex_->head;
  info.keepAlive = ex_->keepAlive;
  info.forceClose = srv_.inShutdown || peerDone_ || unread_;
  auto reply = wire::BuildReply(ex_->rec, info, std::move(out_));
  closeAfter_ = reply.close;
  out_ = std::move(reply.head);
  outBody_ = std::move(reply.body);
  write();
}

void Session::replyError(std::string bytes) {
  if (ex_) ex_->end();
  ex_.reset();
  unread_ = true;
  closeAfter_ = true;
  if (writeDeadline_ == kNever) writeDeadline_ = after(srv_.cfg.WriteTimeout);
  out_ = std::move(bytes);
  outBody_.clear();
  write();
}

void Session::write() {
  setPhase(Phase::kWriting);
  armTimer();
  if (!outBody_.empty() && out_.size() + outBody_.size() <= transport().CoalesceBytes()) {
    out_ += outBody_;
    outBody_.clear();
  }
  // Most replies fit in the socket's send buffer: send at once, and leave only what is left
  // to an asynchronous write (which would post its completion even when nothing is left).
  error_code ec;
  const std::size_t sent = sendNow(ec);
  if (ec || sent == out_.size() + outBody_.size()) return onWritten(ec);
  if (sent >= out_.size()) {
    outBody_.erase(0, sent - out_.size());
    out_.clear();
  } else {
    out_.erase(0, sent);
  }
  attach();
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(outBody_)};
  asio::async_write(stream_, bufs, [self = shared_from_this()](const error_code& e, std::size_t) {
    const auto held = self->hold();
    self->onWritten(e);
  });
}

// Sends what the transport takes now, without waiting: out_ then outBody_.
std::size_t Session::sendNow(error_code& ec) {
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(outBody_)};
  const Transport::IO io = transport().Write(bufs);
  ec = io.ec;
  return io.n;
}

void Session::onWritten(const error_code& ec) {
  if (ex_) ex_->end();  // the response is done
  ex_.reset();
  // The head buffer is kept for the next reply unless a large one grew it.
  out_.clear();
  if (out_.capacity() > kKeptHeadBuffer) std::string().swap(out_);
  std::string().swap(outBody_);
  writeDeadline_ = kNever;
  if (phase_ == Phase::kClosed) return;
  if (ec) return closeNow();
  if (closeAfter_) return finish();
  afterResponse();
}

void Session::afterResponse() {
  if (srv_.inShutdown) return finish();
  if (peerDone_) return closeNow();
  if (readPending_) {
    if (buf_.size() == 0) {
      // The pending background read doubles as the wait for the next request.
      setPhase(Phase::kIdle);
      readDeadline_ = after(idleTimeout());
      armTimer();
      return;
    }
    setPhase(Phase::kAwaitRead);  // pipelined bytes: get the buffer back first
    error_code ec;
    sock_.cancel(ec);
    return;
  }
  if (workerOwned_) {
    // The worker reads the next request itself (pipelined bytes first).
    setPhase(Phase::kWorkerIdle);
    readDeadline_ = after(idleTimeout());
    return;
  }
  if (buf_.size() > 0) {
    // Pipelined. Posted: a reply sent at once calls back here, and a long pipeline must
    // not nest one call per request.
    return asio::post(executor(), [self = shared_from_this()] {
      const auto held = self->hold();
      if (self->phase_ != Phase::kClosed) self->startRequest();
    });
  }
  readDeadline_ = after(idleTimeout());
  waitIdle();
}

std::chrono::nanoseconds Session::idleTimeout() const {
  const auto idle = srv_.cfg.IdleTimeout;
  return idle > std::chrono::nanoseconds::zero() ? idle : srv_.cfg.ReadTimeout;
}

// Ends a connection after its last reply. Bytes the client sent that were not read would
// make the kernel reset the connection, so read them away for a moment first.
void Session::finish() {
  if (buf_.size() == 0 && !unread_) return closeNow();
  attach();
  error_code ec;
  transport().Close();
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  setPhase(Phase::kLingering);
  readDeadline_ = Clock::now() + kLinger;
  armTimer();
  if (!readPending_) discard();
}

void Session::discard() {
  attach();
  buf_.clear();
  if (discarded_ >= kLingerBytes) return;  // the timer ends the linger
  readPending_ = true;
  stream_.async_read_some(buf_.prepare(4096),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            const auto held = self->hold();
                            self->readPending_ = false;
                            self->buf_.commit(n);
                            self->discarded_ += n;
                            if (self->phase_ == Phase::kClosed) return;
                            if (ec) return self->closeNow();
                            self->discard();
                          });
}

// One timer per connection, set to the nearest deadline of the current phase.
Session::Clock::time_point Session::deadline() const {
  switch (phase_) {
    case Phase::kHandshake:
    case Phase::kIdle:
    case Phase::kWorkerIdle:
    case Phase::kReadingHeader:
    case Phase::kLingering:
      return readDeadline_;
    case Phase::kReadingBody:
      return std::min(readDeadline_, writeDeadline_);
    case Phase::kHandling:
    case Phase::kWriting:
    case Phase::kAwaitRead:
      return writeDeadline_;
    default:
      return kNever;
  }
}

// The timer only ever moves earlier: one that fires before the current deadline checks
// and sleeps again. Deadlines mostly move later (each request pushes them), so requests on
// a kept-alive connection seldom touch the timer.
void Session::armTimer() {
  const auto d = deadline();
  if (d >= armed_) return;
  armed_ = d;
  timer_.expires_at(d);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    const auto held = self->hold();
    if (ec == asio::error::operation_aborted || self->phase_ == Phase::kClosed) return;
    self->armed_ = kNever;
    if (Clock::now() >= self->deadline()) return self->closeNow();
    self->armTimer();  // woke for a deadline that has since moved
  });
}

void startSession(Server::Impl& srv, tcp::socket sock, context::Ctx base, ConnLimiter::Slot slot) {
  auto s = std::make_shared<Session>(srv, std::move(sock), std::move(base), std::move(slot));
  Session::track(s);
  asio::dispatch(s->executor(), [s] {
    const auto held = s->hold();
    s->start();
  });
}

void closeSession(const std::shared_ptr<Session>& s, bool graceful) {
  asio::post(s->executor(), [s, graceful] {
    const auto held = s->hold();
    graceful ? s->closeIfIdle() : s->closeNow();
  });
}

}  // namespace http::detail
