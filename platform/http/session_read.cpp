// Reading one request of a session: its header block (with the budget for large ones), the
// checks Go makes before a handler runs, the body as ServerConfig::Body plans it, and the
// hand-over to the handler, on the loop or on a worker (session_worker.cpp).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/session_impl.hpp"

namespace http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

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

}  // namespace

void Session::startRequest() {
  if (!first_) readDeadline_ = after(srv_.cfg.ReadTimeout);
  setPhase(Phase::kReadingHeader);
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
void Session::readHeader() {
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
bool Session::roomForHeader(std::size_t bytes) {
  if (bytes <= kFreeHeaderBytes || !srv_.cfg.UncheckedBodies) return true;
  const std::size_t need = bytes - kFreeHeaderBytes;
  if (need <= heldForHeader_) return true;
  const std::size_t step =
      (need - heldForHeader_ + kFreeHeaderBytes - 1) / kFreeHeaderBytes * kFreeHeaderBytes;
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
bool Session::parseBuffered(bool headerOnly, error_code& ec) {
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

void Session::onHeader() {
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
  setPhase(Phase::kReadingBody);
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
bool Session::planBody(Request& r) {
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

void Session::sendContinue() {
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

void Session::readBody() {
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

void Session::onBody() {
  Request& r = ex_->req;
  if (!skipBody_ && parser_->keepBody) {
    r.Body = std::move(parser_->body);
    r.ContentLength = parser_->chunked() ? -1 : static_cast<std::int64_t>(r.Body.size());
  }
  parser_.reset();
  first_ = false;

  ex_->ctx = std::make_shared<wire::LazyContext>(base_);
  wire::SetServedContext(r, ex_->ctx);
  setPhase(Phase::kHandling);
  armTimer();
  if (runsInline(r)) {
    if (rawFd_ < 0) startBackgroundRead();  // also the wait for the next request
    runHandler(*ex_);
    return onHandlerDone();
  }
  // A handler that may block runs on a worker thread, which then serves the connection
  // (session_worker.cpp).
  handToWorker();
}

bool Session::runsInline(const Request& r) const {
  if (!srv_.cfg.Inline) return false;
  try {
    return srv_.cfg.Inline(r);
  } catch (...) {
    return false;  // when in doubt, the executor
  }
}

void Session::onReadError(const error_code& ec) {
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
bool Session::wellFormedVersion() const {
  const std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
  const auto line = data.substr(0, data.find("\r\n"));
  if (line.size() < 8) return false;
  const auto v = line.substr(line.size() - 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

}  // namespace http::detail
