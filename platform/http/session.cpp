// A connection's session: it reads requests (Beast parses them), runs each handler on its
// event loop or, for one that may block, on a worker thread that then serves the connection
// itself, and writes the replies. The deadlines per phase (a whole request, a whole response,
// an idle wait) and the shutdown rules are ours, since Beast's per-operation expiry cannot say
// them. This is the only translation unit of the server that includes Beast. Over TLS the same
// steps read and write through the connection's TLS (stream.hpp), after a handshake that the
// first request's read deadline covers.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/exec/exec.hpp"
#include "platform/http/hangup.hpp"
#include "platform/http/http.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/server_impl.hpp"
#include "platform/http/session.hpp"
#include "platform/http/stream.hpp"
#include "platform/http/tls.hpp"
#include "platform/http/wire.hpp"

namespace http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr Clock::time_point kNever = Clock::time_point::max();
// How long a connection that must close keeps reading what the client still sends, so the
// kernel does not answer those bytes with a reset that could destroy our reply (Go: 500 ms).
constexpr auto kLinger = std::chrono::milliseconds(500);
// What the lingering reads away at most: enough for what a client sends while it reads our
// reply, not the rest of an upload, which the kernel's buffers and flow control then hold
// back until the close (a client still sending that much meant to send more than we read).
constexpr std::size_t kLingerBytes = 256 << 10;
constexpr std::size_t kBackgroundRead = 512;
constexpr std::size_t kKeptHeadBuffer = 1024;
// How long a worker that served a request waits for the next one on the same connection
// before handing the connection back to its event loop.
constexpr auto kWorkerWait = std::chrono::milliseconds(10);
// A reply up to one TLS record goes out as one record: its head and body copied together.
constexpr std::size_t kTLSRecord = 16384;
// A body that the reply does not need is still read when it is this small, so that the
// connection can stay open (Go's server discards as much after such a reply).
constexpr std::uint64_t kSmallBody = 256 << 10;
// Request headers up to this size cost a connection nothing; beyond it (up to the header
// limit) their bytes are taken from ServerConfig::UncheckedBodies, in steps of the same size,
// until the header block is complete: many connections that each send most of a megabyte of
// headers and then stall cannot hold more than that budget.
constexpr std::size_t kFreeHeaderBytes = 64 << 10;
// The most one read of a request's header takes from the socket.
constexpr std::size_t kHeaderRead = 16 << 10;

// now + d; a duration of zero or less means no deadline, as in Go.
Clock::time_point after(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kNever;
  const auto now = Clock::now();
  if (d >= kNever - now) return kNever;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// What a handler sees and leaves behind; shared by the session and the handler task.
struct Exchange {
  explicit Exchange(ResponseRecorder::Logger log) : rec(std::move(log)) {}
  Request req;
  ResponseRecorder rec;
  std::shared_ptr<wire::LazyContext> ctx;  // Request::Context()
  bool keepAlive = true;
  bool head = false;
  bool panicked = false;
  int protoMinor = 1;

  void end() {
    if (ctx) ctx->End();
  }
};

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket sock, context::Ctx base, ConnLimiter::Slot slot)
      : reg_{srv, this},
        slot_(std::move(slot)),
        srv_(srv),
        sock_(std::move(sock)),
        stream_(sock_),
        timer_(sock_.get_executor()),
        base_(std::move(base)) {}

  ~Session() {
    if (watch_ != 0) srv_.watcher.Remove(watch_);
    if (rawFd_ >= 0) ::close(rawFd_);
  }

  static void track(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(s->srv_.mu);
    s->srv_.sessions.emplace(s.get(), s);
  }

  asio::any_io_executor executor() { return sock_.get_executor(); }

  // Every entry into a session holds its lock: the event loop's completions and posts, and
  // the worker thread that serves the connection while its requests run on the executor.
  [[nodiscard]] std::lock_guard<std::mutex> hold() { return std::lock_guard<std::mutex>(mu_); }

  void start() {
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
    // sends nothing is dropped then (Go measures it the same way). Over TLS it covers the
    // handshake too, so a client that never ends its handshake cannot hold the connection.
    readDeadline_ = after(srv_.cfg.ReadTimeout);
    const std::shared_ptr<ssl_ctx_st> context = srv_.tlsContext();  // SetTLS may replace it
    if (!context) return waitIdle();
    tls_ = wire::TLSConn::New(context.get(), sock_.native_handle());
    if (!tls_) return closeNow();
    stream_.UseTLS(tls_.get());
    phase_ = Phase::kHandshake;
    armTimer();
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      const auto held = self->hold();
      if (self->phase_ != Phase::kHandshake) return;
      if (ec) return self->closeNow();
      if (self->sentPlainHTTP()) return self->refusePlainHTTP();
      self->handshake();
    });
  }

  // Shutdown: a connection between requests goes now; one in a request finishes it first.
  void closeIfIdle() {
    if (phase_ == Phase::kNew || phase_ == Phase::kHandshake || phase_ == Phase::kIdle ||
        phase_ == Phase::kWorkerIdle) {
      closeNow();
    }
  }

  void closeNow() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    error_code ec;
    timer_.cancel();
    if (tls_) tls_->Close();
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

 private:
  enum class Phase : std::uint8_t {
    kNew,
    kHandshake,  // TLS
    kIdle,  // no byte of the next request yet
    kReadingHeader,
    kReadingBody,
    kHandling,
    kWriting,
    kAwaitRead,   // response sent; waiting for the background read to let go of buf_
    kWorkerIdle,  // response sent by the worker, which now waits for the next request
    kLingering,
    kClosed,
  };

  // Declared first so it goes last: the server may be torn down once the count reaches zero.
  struct Registration {
    ~Registration() {
      std::lock_guard lock(srv.mu);
      srv.sessions.erase(session);
      srv.cv.notify_all();
    }
    Server::Impl& srv;
    Session* session;
  };

  // Over TLS, the bytes a client sent right after its handshake (or after a request, in the
  // same read) may already have left the socket: they start the next request (posted, as
  // the pipelined case in afterResponse).
  void waitIdle() {
    attach();
    phase_ = Phase::kIdle;
    armTimer();
    if (buf_.size() == 0) buf_.shrink_to_fit();  // an idle connection keeps no buffer
    if (tls_ && tls_->Pending()) {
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

  // Go's test for a client that speaks plain HTTP to a TLS port: the first five bytes, which
  // would be a TLS record's header, read as the start of a common request line.
  bool sentPlainHTTP() {
    char head[5];
    const ssize_t n = ::recv(sock_.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof head)) return false;
    const std::string_view h(head, sizeof head);
    return h == "GET /" || h == "HEAD " || h == "POST " || h == "PUT /" || h == "OPTIO";
  }

  // Such a client gets Go's answer, in plain text, and the connection closes.
  void refusePlainHTTP() {
    stream_.UseTLS(nullptr);
    tls_.reset();
    replyError("HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  }

  void handshake() {
    const wire::TLSConn::IO io = tls_->Handshake();
    if (io.want != wire::TLSConn::Want::kNothing) {
      const auto wait =
          io.want == wire::TLSConn::Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write;
      sock_.async_wait(wait, [self = shared_from_this()](const error_code& ec) {
        const auto held = self->hold();
        if (self->phase_ != Phase::kHandshake) return;
        if (ec) return self->closeNow();
        self->handshake();
      });
      return;
    }
    if (io.err != 0) {
      srv_.log("http: TLS handshake error from " + remote_ + ": " + tls_->Failure());
      return closeNow();
    }
    waitIdle();
  }

  void startRequest() {
    if (!first_) readDeadline_ = after(srv_.cfg.ReadTimeout);
    phase_ = Phase::kReadingHeader;
    armTimer();
    parser_.emplace();
    const std::uint64_t limit =
        std::uint64_t{srv_.cfg.MaxHeaderBytes} + 4096;  // 4 KiB of slack, as Go allows
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(srv_.cfg.MaxBodyBytes);
    error_code ec;
    if (parseBuffered(true, ec)) return onHeader();
    if (ec) return onReadError(ec);
    readHeader();
  }

  // Reads on until the parser has the whole header block, taking the bytes past
  // kFreeHeaderBytes from the budget as they come.
  void readHeader() {
    if (!roomForHeader(buf_.size() + kHeaderRead)) return replyError(wire::BusyReply());
    attach();
    stream_.async_read_some(buf_.prepare(kHeaderRead),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              const auto held = self->hold();
                              if (self->phase_ == Phase::kClosed) return;
                              self->buf_.commit(n);
                              if (ec) return self->onReadError(ec);
                              error_code parseErr;
                              if (self->parseBuffered(true, parseErr)) return self->onHeader();
                              if (parseErr) return self->onReadError(parseErr);
                              self->readHeader();
                            });
  }

  // Whether a header block of `bytes` may be held: free up to kFreeHeaderBytes, taken from
  // the budget beyond.
  bool roomForHeader(std::size_t bytes) {
    if (bytes <= kFreeHeaderBytes || !srv_.cfg.UncheckedBodies) return true;
    const std::size_t need = bytes - kFreeHeaderBytes;
    if (need <= heldForHeader_) return true;
    const std::size_t step = (need - heldForHeader_ + kFreeHeaderBytes - 1) / kFreeHeaderBytes *
                             kFreeHeaderBytes;
    ByteBudget::Hold more = srv_.cfg.UncheckedBodies->Take(step);
    if (!more) return false;
    headerHolds_.push_back(std::move(more));
    heldForHeader_ += step;
    return true;
  }

  // Feeds the parser what buf_ already holds: true once it has the header (or, with
  // headerOnly false, the whole request). Beast's reads would get as far, but post their
  // completion, one more trip through the event loop per request. A parse error comes back in
  // ec; bytes still missing are left to Beast's reads.
  bool parseBuffered(bool headerOnly, error_code& ec) {
    auto done = [&] { return headerOnly ? parser_->is_header_done() : parser_->is_done(); };
    while (!done() && buf_.size() > 0) {
      const std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      if (ec || used == 0) return false;
    }
    return done();
  }

  void onHeader() {
    headerHolds_.clear();
    heldForHeader_ = 0;
    wire::RequestParser& p = *parser_;
    ex_ = std::make_shared<Exchange>(srv_.cfg.ErrorLog);
    Request& r = ex_->req;
    r.Method = std::move(p.method);
    r.Target = std::move(p.target);
    const unsigned version = p.version;
    r.ProtoMajor = static_cast<int>(version / 10);
    r.ProtoMinor = static_cast<int>(version % 10);
    r.Proto = "HTTP/" + std::to_string(r.ProtoMajor) + "." + std::to_string(r.ProtoMinor);
    r.RemoteAddr = remote_;
    ex_->keepAlive = p.keep_alive();
    ex_->head = r.Method == "HEAD";
    ex_->protoMinor = r.ProtoMinor;
    // Each check answers 400 before the handler runs: the target, a repeated Host, no Host on
    // HTTP/1.1 (CONNECT aside), a malformed Host. Go's order, so a client sees the same first
    // complaint from every daemon of the suite.
    if (wire::ParseTarget(r.Method, r.Target, r)) return replyError(wire::ErrorReply(400));
    std::string_view host;  // the first Host field; points into the parser
    std::size_t hosts = 0;
    for (const auto& f : p.fields) {
      if (f.host) {
        if (hosts++ == 0) host = f.value;
      } else {
        r.Header.Add(f.name, f.value);
      }
    }
    if (hosts > 1) return replyError(wire::ErrorReply(400));
    if (version >= 11 && hosts == 0 && r.Method != "CONNECT") {
      return replyError(wire::StatusErrorReply(400, "missing required Host header"));
    }
    if (hosts == 1 && !wire::ValidHostHeader(host)) {
      return replyError(wire::StatusErrorReply(400, "malformed Host header"));
    }
    if (r.Host.empty() && hosts > 0) r.Host = std::string(host);
    r.Received = std::chrono::system_clock::now();
    const auto declared = p.content_length();
    r.ContentLength = p.chunked() ? -1 : static_cast<std::int64_t>(declared.value_or(0));

    writeDeadline_ = after(srv_.cfg.WriteTimeout);
    if (!planBody(r)) return;
    phase_ = Phase::kReadingBody;
    armTimer();
    const auto& expect = r.Header.Values("Expect");
    if (wire::HasToken(expect, "100-continue")) {
      if (skipBody_) return onBody();
      if (version >= 11 && !parser_->is_done()) return sendContinue();
    } else if (!expect.empty() && !expect.front().empty()) {
      // Go answers an unknown expectation with 417 and does not read the body.
      unread_ = true;
      ex_->keepAlive = false;
      ex_->rec.Header().Set("Connection", "close");
      ex_->rec.WriteHeader(StatusExpectationFailed);
      return writeResponse();
    }
    if (skipBody_) return onBody();
    readBody();
  }

  // Applies ServerConfig::Body to the request whose headers were just read. False when the
  // request has been answered already (no room for its body, or too large a body).
  bool planBody(Request& r) {
    skipBody_ = false;
    if (!srv_.cfg.Body || parser_->is_done()) return true;
    BodyPlan plan;
    try {
      plan = srv_.cfg.Body(r);
    } catch (...) {
      return true;  // when in doubt, read it as before
    }
    const auto declared = parser_->content_length();
    switch (plan.use) {
      case BodyUse::kRead:
        return true;
      case BodyUse::kSkip:
        skipBody_ = !declared || *declared > kSmallBody;
        if (skipBody_) unread_ = true;
        parser_->keepBody = false;  // a small one is read all the same, but not kept
        return true;
      case BodyUse::kUnchecked:
        break;
    }
    if (declared && *declared > plan.limit) {
      replyError(wire::ErrorReply(StatusRequestEntityTooLarge));
      return false;
    }
    parser_->body_limit(plan.limit);
    if (!srv_.cfg.UncheckedBodies) return true;
    ByteBudget::Hold hold = srv_.cfg.UncheckedBodies->Take(declared.value_or(plan.limit));
    if (!hold) {
      replyError(wire::BusyReply());
      return false;
    }
    wire::HoldUncheckedBody(r, std::move(hold));
    return true;
  }

  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    attach();
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        const auto held = self->hold();
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec) return self->closeNow();
                        self->readBody();
                      });
  }

  void readBody() {
    error_code ec;
    if (parseBuffered(false, ec)) return onBody();
    if (ec) return onReadError(ec);
    attach();
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        const auto held = self->hold();
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec) return self->onReadError(ec);
                        self->onBody();
                      });
  }

  void onBody() {
    Request& r = ex_->req;
    if (!skipBody_ && parser_->keepBody) {
      r.Body = std::move(parser_->body);
      r.ContentLength = parser_->chunked() ? -1 : static_cast<std::int64_t>(r.Body.size());
    }
    parser_.reset();
    first_ = false;

    ex_->ctx = std::make_shared<wire::LazyContext>(base_);
    wire::SetServedContext(r, ex_->ctx);
    phase_ = Phase::kHandling;
    armTimer();
    if (runsInline(r)) {
      if (rawFd_ < 0) startBackgroundRead();  // also the wait for the next request
      runHandler(*ex_);
      return onHandlerDone();
    }
    // A handler that may block runs on a worker thread, which then serves the connection
    // itself for as long as requests keep coming: it sends the reply and reads the next
    // request, so a busy connection costs no wake-up of the event loop and no hand-over
    // between threads. The connection leaves the loop meanwhile (a loop watching it would be
    // woken by every request); a watcher reports a hang-up while a handler runs.
    detach();
    if (rawFd_ < 0) return closeNow();  // the socket could not leave the loop: it is broken
    if (workerOwned_) {
      again_ = true;  // the worker serving this connection runs it next
      return;
    }
    workerOwned_ = true;
    exec::Go([self = shared_from_this()] { self->serveOnWorker(); });
  }

  // The worker's side of the connection; see onBody. Whatever throws here (the handler's own
  // exceptions are caught earlier) closes the connection and leaves the worker free.
  void serveOnWorker() {
    try {
      serveConnection();
    } catch (const std::exception& e) {
      abandon(e.what());
    } catch (...) {
      abandon("unknown exception");
    }
  }

  void abandon(std::string_view why) {
    const auto held = hold();
    srv_.log("http: connection from " + remote_ + " dropped: " + std::string(why));
    closeNow();
    workerOwned_ = false;
  }

  void serveConnection() {
    std::unique_lock lock(mu_);
    do {
      again_ = false;
      const std::shared_ptr<Exchange> ex = ex_;
      lock.unlock();
      runHandler(*ex);
      lock.lock();
      onHandlerDone();
      while (phase_ == Phase::kWorkerIdle && !again_) {
        if (buf_.size() == 0 && !awaitNextRequest(lock)) break;
        startRequest();
      }
    } while (again_);
    workerOwned_ = false;
  }

  // Waits a moment for the next request on a worker-served connection and reads what came.
  // False when the connection went back to the loop (quiet for kWorkerWait) or closed.
  bool awaitNextRequest(std::unique_lock<std::mutex>& lock) {
    if (!tls_ || !tls_->Pending()) {
      pollfd p{rawFd_, POLLIN, 0};
      lock.unlock();
      const int ready = ::poll(&p, 1, static_cast<int>(kWorkerWait.count()));
      lock.lock();
      if (phase_ != Phase::kWorkerIdle) return false;  // closed meanwhile
      if (ready == 0) {
        waitIdle();  // quiet: the event loop waits for it
        return false;
      }
    }
    const auto into = buf_.prepare(kBackgroundRead);
    std::size_t got = 0;
    bool again = false;
    if (tls_) {
      const wire::TLSConn::IO io = tls_->Read(into.data(), into.size());
      again = io.want != wire::TLSConn::Want::kNothing;
      got = io.n;
    } else {
      const ssize_t n = ::recv(rawFd_, into.data(), into.size(), 0);
      again = n < 0 && (errno == EAGAIN || errno == EINTR);
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (again) return true;  // startRequest reads on
    if (got == 0) {
      closeNow();  // hang-up or reset between requests: nothing to answer
      return false;
    }
    buf_.commit(got);
    return true;
  }

  // The peer of a worker-served connection ended its stream or reset it. While a handler
  // runs, that ends the request's context, as the loop's background read does, unless a next
  // request came first (its bytes wait in the socket, and Go's read would have stopped at
  // them). Between requests the worker sees it itself. Returns whether to keep watching.
  bool onHangup() {
    const auto held = hold();
    if (phase_ != Phase::kHandling || rawFd_ < 0 || !ex_) return false;
    if (tls_) {
      // The data a TLS client sends first may be its close_notify: only TLS tells them apart.
      const auto peer = tls_->PeekPeer();
      if (peer == wire::TLSConn::Peer::kSending) return false;
      if (peer == wire::TLSConn::Peer::kUnknown) return true;
    } else {
      char c;
      const ssize_t n = ::recv(rawFd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return false;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    }
    peerDone_ = true;
    ex_->end();
    return false;
  }

  // Takes the connection out of the event loop (the watcher looks out for a hang-up), or
  // gives it back.
  void detach() {
    if (rawFd_ >= 0 || phase_ == Phase::kClosed) return;
    error_code ec;
    const int fd = sock_.release(ec);
    if (ec) return;
    rawFd_ = fd;
    watch_ = srv_.watcher.Add(fd, [w = weak_from_this()] {
      const auto self = w.lock();
      return self && self->onHangup();
    });
  }

  void attach() {
    if (rawFd_ < 0) return;
    if (watch_ != 0) srv_.watcher.Remove(std::exchange(watch_, 0));
    error_code ec;
    sock_.assign(protocol_, rawFd_, ec);
    if (ec) {
      ::shutdown(rawFd_, SHUT_RDWR);  // closed with the session
      return;
    }
    rawFd_ = -1;
  }

  bool runsInline(const Request& r) const {
    if (!srv_.cfg.Inline) return false;
    try {
      return srv_.cfg.Inline(r);
    } catch (...) {
      return false;  // when in doubt, the executor
    }
  }

  void runHandler(Exchange& ex) {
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
  void startBackgroundRead() {
    readPending_ = true;
    stream_.async_read_some(buf_.prepare(kBackgroundRead),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            const auto held = self->hold();
                            self->onBackgroundRead(ec, n);
                          });
  }

  void onBackgroundRead(const error_code& ec, std::size_t n) {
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

  void onHandlerDone() {
    if (phase_ == Phase::kClosed) {
      ex_.reset();
      return;
    }
    if (ex_->panicked) return closeNow();  // a handler that threw gets no reply, as in Go
    writeResponse();
  }

  void writeResponse() {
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

  void replyError(std::string bytes) {
    if (ex_) ex_->end();
    ex_.reset();
    unread_ = true;
    closeAfter_ = true;
    if (writeDeadline_ == kNever) writeDeadline_ = after(srv_.cfg.WriteTimeout);
    out_ = std::move(bytes);
    outBody_.clear();
    write();
  }

  void write() {
    phase_ = Phase::kWriting;
    armTimer();
    if (tls_ && !outBody_.empty() && out_.size() + outBody_.size() <= kTLSRecord) {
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

  // Sends what the socket takes now, without waiting: out_ then outBody_.
  std::size_t sendNow(error_code& ec) {
    if (tls_) return sendNowTLS(ec);
    const int fd = rawFd_ >= 0 ? rawFd_ : sock_.native_handle();
    iovec iov[2] = {{out_.data(), out_.size()}, {outBody_.data(), outBody_.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = outBody_.empty() ? 1 : 2;
    for (;;) {
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ec = error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }

  std::size_t sendNowTLS(error_code& ec) {
    std::size_t sent = 0;
    for (const std::string* part : {&out_, &outBody_}) {
      for (std::size_t off = 0; off < part->size();) {
        const wire::TLSConn::IO io = tls_->Write(part->data() + off, part->size() - off);
        if (io.want != wire::TLSConn::Want::kNothing) return sent;
        if (io.err != 0) {
          ec = TLSError(io.err);
          return sent;
        }
        off += io.n;
        sent += io.n;
      }
    }
    return sent;
  }

  void onWritten(const error_code& ec) {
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

  void afterResponse() {
    if (srv_.inShutdown) return finish();
    if (peerDone_) return closeNow();
    if (readPending_) {
      if (buf_.size() == 0) {
        // The pending background read doubles as the wait for the next request.
        phase_ = Phase::kIdle;
        readDeadline_ = after(idleTimeout());
        armTimer();
        return;
      }
      phase_ = Phase::kAwaitRead;  // pipelined bytes: get the buffer back first
      error_code ec;
      sock_.cancel(ec);
      return;
    }
    if (workerOwned_) {
      // The worker reads the next request itself (pipelined bytes first).
      phase_ = Phase::kWorkerIdle;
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

  std::chrono::nanoseconds idleTimeout() const {
    const auto idle = srv_.cfg.IdleTimeout;
    return idle > std::chrono::nanoseconds::zero() ? idle : srv_.cfg.ReadTimeout;
  }

  // Ends a connection after its last reply. Bytes the client sent that were not read would
  // make the kernel reset the connection, so read them away for a moment first.
  void finish() {
    if (buf_.size() == 0 && !unread_) return closeNow();
    attach();
    error_code ec;
    if (tls_) tls_->Close();
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    phase_ = Phase::kLingering;
    readDeadline_ = Clock::now() + kLinger;
    armTimer();
    if (!readPending_) discard();
  }

  void discard() {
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

  void onReadError(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return replyError(wire::ErrorReply(431));
    if (ec == bhttp::error::body_limit) return replyError(wire::ErrorReply(413));
    if (ec == bhttp::error::bad_version && wellFormedVersion()) {
      // Beast reads only 1.0 and 1.1; another well-formed version gets a 505 (Go's answer).
      return replyError(wire::StatusErrorReply(505, "unsupported protocol version"));
    }
    const bool parseError =
        ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (parseError) return replyError(wire::ErrorReply(400));
    closeNow();  // hang-up, reset or time-out: nobody to answer
  }

  // Whether the request line, still in buf_, ends in "HTTP/d.d".
  bool wellFormedVersion() const {
    const std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    const auto line = data.substr(0, data.find("\r\n"));
    if (line.size() < 8) return false;
    const auto v = line.substr(line.size() - 8);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
  }

  // One timer per connection, set to the nearest deadline of the current phase.
  Clock::time_point deadline() const {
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
  void armTimer() {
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

  Registration reg_;
  ConnLimiter::Slot slot_;  // this connection's place under ServerConfig::Conns
  std::mutex mu_;  // see hold()
  tcp protocol_ = tcp::v4();
  int rawFd_ = -1;            // the descriptor while out of the event loop (see onBody)
  std::uint64_t watch_ = 0;   // its registration with the hang-up watcher
  bool workerOwned_ = false;  // a worker thread serves the connection (see serveOnWorker)
  bool again_ = false;        // the worker has another request to run
  Server::Impl& srv_;
  tcp::socket sock_;
  Stream stream_;                       // sock_, or TLS over it
  std::unique_ptr<wire::TLSConn> tls_;  // with a TLS listener, from the accept
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<wire::RequestParser> parser_;
  std::shared_ptr<Exchange> ex_;
  context::Ctx base_;  // the parent of this connection's request contexts
  std::string remote_;
  std::string out_, outBody_;
  Clock::time_point readDeadline_ = kNever, writeDeadline_ = kNever;
  Clock::time_point armed_ = kNever;  // what the timer is set to
  Phase phase_ = Phase::kNew;
  bool first_ = true;
  bool readPending_ = false;
  bool peerDone_ = false;  // the client stopped sending (EOF) or the connection failed
  bool unread_ = false;    // part of the request was never read
  bool skipBody_ = false;  // the current request's body is left unread (BodyUse::kSkip)
  std::size_t discarded_ = 0;  // bytes read away while lingering (see discard)
  std::vector<ByteBudget::Hold> headerHolds_;  // see roomForHeader
  std::size_t heldForHeader_ = 0;
  bool closeAfter_ = false;
};

void startSession(Server::Impl& srv, tcp::socket sock, context::Ctx base,
                  ConnLimiter::Slot slot) {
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
