#pragma once
// Internal to the http package: a connection's session, shared by the files that make it up:
// its lifecycle, replies and deadlines (session.cpp), reading a request (session_read.cpp)
// and the worker-served mode (session_worker.cpp). Only these include Beast.
//
// A session reads requests (Beast parses them), runs each handler on its event loop or, for
// one that may block, on a worker thread that then serves the connection itself, and writes
// the replies. Every read and write goes through the connection's transport (transport.hpp),
// the socket or TLS over it, so the steps below are the same for both.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/context/context.hpp"
#include "platform/http/http.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/server_impl.hpp"
#include "platform/http/stream.hpp"
#include "platform/http/wire.hpp"

namespace http::detail {

using SessionClock = std::chrono::steady_clock;
inline constexpr SessionClock::time_point kNever = SessionClock::time_point::max();

// now + d; a duration of zero or less means no deadline, as in Go.
inline SessionClock::time_point after(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kNever;
  const auto now = SessionClock::now();
  if (d >= kNever - now) return kNever;
  return now + std::chrono::duration_cast<SessionClock::duration>(d);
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

// Where a connection stands. Each phase has one deadline (Session::deadline) and the phases
// it may go to are the rows of kPhaseMoves below; every phase may close.
enum class Phase : std::uint8_t {
  kNew,
  kHandshake,  // the transport's handshake (TLS), covered by the first read deadline
  kIdle,       // no byte of the next request yet
  kReadingHeader,
  kReadingBody,
  kHandling,    // the handler runs (on the loop or a worker)
  kWriting,     // the reply (or an error reply) goes out
  kAwaitRead,   // response sent; waiting for the background read to let go of the buffer
  kWorkerIdle,  // response sent by the worker, which now waits for the next request
  kLingering,   // the last reply is sent; what the client still sends is read away
  kClosed,
};
inline constexpr std::size_t kPhases = static_cast<std::size_t>(Phase::kClosed) + 1;

constexpr std::uint16_t phaseBit(Phase p) {
  return static_cast<std::uint16_t>(1U << static_cast<unsigned>(p));
}
template <class... P>
constexpr std::uint16_t phases(P... p) {
  return static_cast<std::uint16_t>((phaseBit(p) | ... | 0U));
}

// The session's state machine: row `from` holds the phases it may go to.
//   new           -> handshake (TLS), idle, closed
//   handshake     -> idle, writing (refusing plain HTTP), closed
//   idle          -> reading the header (first bytes or a background read's), closed
//   readingHeader -> readingBody, writing (an error reply), closed
//   readingBody   -> handling, writing (an error reply, or 417), closed
//   handling      -> writing, closed (a handler that threw)
//   writing       -> idle, awaitRead, workerIdle, readingHeader (pipelined), lingering, closed
//   awaitRead     -> idle, readingHeader (pipelined), lingering, closed
//   workerIdle    -> readingHeader, idle (quiet: back to the loop), closed
//   lingering     -> closed
//   closed        -> nothing
inline constexpr std::array<std::uint16_t, kPhases> kPhaseMoves = [] {
  using P = Phase;
  std::array<std::uint16_t, kPhases> m{};
  auto row = [&m](P from, std::uint16_t to) {
    m[static_cast<std::size_t>(from)] = static_cast<std::uint16_t>(to | phaseBit(P::kClosed));
  };
  row(P::kNew, phases(P::kHandshake, P::kIdle));
  row(P::kHandshake, phases(P::kIdle, P::kWriting));
  row(P::kIdle, phases(P::kReadingHeader));
  row(P::kReadingHeader, phases(P::kReadingBody, P::kWriting));
  row(P::kReadingBody, phases(P::kHandling, P::kWriting));
  row(P::kHandling, phases(P::kWriting));
  row(P::kWriting,
      phases(P::kIdle, P::kAwaitRead, P::kWorkerIdle, P::kReadingHeader, P::kLingering));
  row(P::kAwaitRead, phases(P::kIdle, P::kReadingHeader, P::kLingering));
  row(P::kWorkerIdle, phases(P::kReadingHeader, P::kIdle));
  row(P::kLingering, 0);
  m[static_cast<std::size_t>(P::kClosed)] = 0;
  return m;
}();

constexpr bool phaseMoveAllowed(Phase from, Phase to) {
  return (kPhaseMoves[static_cast<std::size_t>(from)] & phaseBit(to)) != 0;
}
static_assert(!phaseMoveAllowed(Phase::kClosed, Phase::kIdle), "a closed session stays closed");
static_assert(phaseMoveAllowed(Phase::kHandling, Phase::kClosed), "every phase may close");

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, boost::asio::ip::tcp::socket sock, context::Ctx base,
          ConnLimiter::Slot slot);
  ~Session();

  static void track(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(s->srv_.mu);
    s->srv_.sessions.emplace(s.get(), s);
  }

  boost::asio::any_io_executor executor() { return sock_.get_executor(); }

  // Every entry into a session holds its lock: the event loop's completions and posts, and
  // the worker thread that serves the connection while its requests run on the executor.
  [[nodiscard]] std::lock_guard<std::mutex> hold() { return std::lock_guard<std::mutex>(mu_); }

  void start();
  // Shutdown: a connection between requests goes now; one in a request finishes it first.
  void closeIfIdle();
  void closeNow();

 private:
  using Clock = SessionClock;
  using error_code = boost::system::error_code;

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

  // Every change of phase goes through here, checked against kPhaseMoves.
  void setPhase(Phase to);
  Transport& transport() { return stream_.transport(); }

  // session.cpp: the handshake, idle waits, replies, lingering and the deadline timer.
  void waitIdle();
  void awaitHandshake(Transport::Want want);
  void refusePlainHTTP();
  void handshake();
  void runHandler(Exchange& ex);
  void startBackgroundRead();
  void onBackgroundRead(const error_code& ec, std::size_t n);
  void onHandlerDone();
  void writeResponse();
  void replyError(std::string bytes);
  void write();
  std::size_t sendNow(error_code& ec);
  void onWritten(const error_code& ec);
  void afterResponse();
  std::chrono::nanoseconds idleTimeout() const;
  void finish();
  void discard();
  Clock::time_point deadline() const;
  void armTimer();

  // session_read.cpp: one request, from its first byte to its handler.
  void startRequest();
  void readHeader();
  bool roomForHeader(std::size_t bytes);
  bool parseBuffered(bool headerOnly, error_code& ec);
  void onHeader();
  bool planBody(Request& r);
  void sendContinue();
  void readBody();
  void onBody();
  bool runsInline(const Request& r) const;
  void onReadError(const error_code& ec);
  bool wellFormedVersion() const;

  // session_worker.cpp: the worker-served mode.
  void handToWorker();  // from onBody
  void serveOnWorker();
  void abandon(std::string_view why);
  void serveConnection();
  bool awaitNextRequest(std::unique_lock<std::mutex>& lock);
  bool onHangup();
  void detach();
  void attach();

  Registration reg_;
  ConnLimiter::Slot slot_;  // this connection's place under ServerConfig::Conns
  std::mutex mu_;           // see hold()
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  int rawFd_ = -1;            // the descriptor while out of the event loop (see detach)
  std::uint64_t watch_ = 0;   // its registration with the hang-up watcher
  bool workerOwned_ = false;  // a worker thread serves the connection (see serveOnWorker)
  bool again_ = false;        // the worker has another request to run
  Server::Impl& srv_;
  boost::asio::ip::tcp::socket sock_;
  Stream stream_;  // sock_ through its transport, from the accept
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buf_;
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
  bool peerDone_ = false;      // the client stopped sending (EOF) or the connection failed
  bool unread_ = false;        // part of the request was never read
  bool skipBody_ = false;      // the current request's body is left unread (BodyUse::kSkip)
  std::size_t discarded_ = 0;  // bytes read away while lingering (see discard)
  std::vector<ByteBudget::Hold> headerHolds_;  // see roomForHeader
  std::size_t heldForHeader_ = 0;
  bool closeAfter_ = false;
};

// The size of the background read that a request leaves pending, and of the worker's reads.
inline constexpr std::size_t kBackgroundRead = 512;

}  // namespace http::detail
