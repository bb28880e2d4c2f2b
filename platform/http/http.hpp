#pragma once
// HTTP/1.1 server with Go net/http's behaviour (read, write and idle time-outs, header limit,
// graceful shutdown, buffered responses with Content-Length and Date). Boost.Beast parses;
// this layer adds the per-phase deadlines, the Go-shaped replies and the shutdown rules that
// Beast leaves to its user. Beast and Asio stay out of this header.
//
// Handlers are plain blocking code: each runs on platform/exec while its connection keeps a
// read pending, so a client that hangs up ends Request::Context() at once. The few that never
// block may instead run on the network thread that read the request (ServerConfig::Inline),
// which saves two thread hand-offs per request.
//
// Network threads each run their own event loop; a connection stays on one loop for its
// whole life, so its steps never wait for another thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/limits.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX, kept opaque here

namespace http {

// Status codes, named as the suite's Go daemons name them (net/http's constants).
inline constexpr int StatusContinue = 100;
inline constexpr int StatusSwitchingProtocols = 101;
inline constexpr int StatusOK = 200;
inline constexpr int StatusCreated = 201;
inline constexpr int StatusAccepted = 202;
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusFound = 302;
inline constexpr int StatusSeeOther = 303;
inline constexpr int StatusNotModified = 304;
inline constexpr int StatusTemporaryRedirect = 307;
inline constexpr int StatusPermanentRedirect = 308;
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusUnauthorized = 401;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusRequestTimeout = 408;
inline constexpr int StatusConflict = 409;
inline constexpr int StatusRequestEntityTooLarge = 413;
inline constexpr int StatusExpectationFailed = 417;
inline constexpr int StatusUnprocessableEntity = 422;
inline constexpr int StatusTooManyRequests = 429;
inline constexpr int StatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;
inline constexpr int StatusGatewayTimeout = 504;
inline constexpr int StatusHTTPVersionNotSupported = 505;

// The reason phrase of a status code: "OK", "Not Found", ...; empty for an unknown code. The
// phrases are Go's http.StatusText, which the status line and error replies carry.
[[nodiscard]] std::string_view StatusText(int code) noexcept;

// Each dash-separated word with its first letter upper case and the rest lower case:
// "content-type" -> "Content-Type". A key holding a byte that cannot appear in a field name is
// returned unchanged (Go's textproto.CanonicalMIMEHeaderKey).
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view key);

// Header fields: keys are kept in canonical form, so lookups ignore case; a key holds one or
// more values in the order they were added. Iteration is in key order (stable).
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
  using const_iterator = Map::const_iterator;

  // The first value of key, or "" when there is none.
  [[nodiscard]] std::string Get(std::string_view key) const;
  // All values of key (empty when there are none).
  [[nodiscard]] const std::vector<std::string>& Values(std::string_view key) const;
  [[nodiscard]] bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);

  [[nodiscard]] const_iterator begin() const { return map_.begin(); }
  [[nodiscard]] const_iterator end() const { return map_.end(); }
  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }

 private:
  [[nodiscard]] const_iterator find(std::string_view key) const;
  Map map_;
};

// A query or form: keys case-sensitive, values in order of appearance (Go's url.Values).
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
  using const_iterator = Map::const_iterator;

  [[nodiscard]] std::string Get(std::string_view key) const;
  [[nodiscard]] const std::vector<std::string>& ValuesOf(std::string_view key) const;
  [[nodiscard]] bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);

  [[nodiscard]] const_iterator begin() const { return map_.begin(); }
  [[nodiscard]] const_iterator end() const { return map_.end(); }
  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }

 private:
  Map map_;
};

// Splits "a=1&b=2" into pairs, %-decoded: every well-formed pair is kept; the error is the
// first one met (`invalid URL escape "%zz"`, "invalid semicolon separator in query"), in
// the words of Go's url.ParseQuery.
[[nodiscard]] std::pair<Values, errors::error> ParseQuery(std::string_view rawQuery);
// Decodes %XX escapes and '+' as a space; a bad escape fails with `invalid URL escape "%zz"`.
[[nodiscard]] std::pair<std::string, errors::error> QueryUnescape(std::string_view s);
// Decodes %XX escapes only ('+' stays); a bad escape fails as in QueryUnescape.
[[nodiscard]] std::pair<std::string, errors::error> PathUnescape(std::string_view s);

// The media type the first 512 bytes of data suggest, as Go's http.DetectContentType finds
// it for the common cases: HTML and XML documents, PDF, PostScript,
// GIF, PNG, JPEG, WebP, ZIP, gzip, the UTF-8/UTF-16 byte-order marks, then
// "text/plain; charset=utf-8" when no binary byte appears in the first 512 bytes (JSON
// included, as in Go), else "application/octet-stream".
[[nodiscard]] std::string_view DetectContentType(std::string_view data) noexcept;

struct Request;
namespace wire {
class LazyContext;
void SetServedContext(Request& r, std::shared_ptr<LazyContext> ctx);
void HoldUncheckedBody(Request& r, ByteBudget::Hold hold);
}  // namespace wire

// An incoming request, read whole before the handler runs (unless ServerConfig::Body left
// its body unread: see BodyUse).
struct Request {
  std::string Method;    // "GET", "POST", ...
  std::string Target;    // the request-target as sent
  std::string Path;      // the path, %-decoded
  std::string RawPath;   // the path as sent (always set, unlike Go's URL.RawPath)
  std::string RawQuery;  // after '?', without it
  std::string Proto;     // "HTTP/1.1"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  std::string RemoteAddr;  // "ip:port" of the client
  std::string Host;        // from the Host header (removed from Header) or an absolute target
  http::Header Header;
  std::int64_t ContentLength = 0;  // -1 when the body came chunked
  std::string Body;
  // When the server had read the request's headers: the moment a check that the server made
  // before reading the body (ServerConfig::Body) and the handler's own check agree on.
  std::chrono::system_clock::time_point Received{};

  // For a served request, a context that ends when the client hangs up, when the
  // server is closed hard, or when the response has been written (made on the first call,
  // already ended if that comes later). Background() when unset.
  [[nodiscard]] context::Ctx Context() const;
  // Replaces the request's context (Go's r.WithContext, in place).
  void SetContext(context::Ctx ctx) { ctx_ = std::move(ctx); }
  // RawQuery parsed as ParseQuery parses it, with the malformed pairs dropped.
  [[nodiscard]] Values Query() const;

  // The sender of a body read with BodyUse::kUnchecked is now known: its bytes stop counting
  // against ServerConfig::UncheckedBodies.
  void BodyChecked() { unchecked_.reset(); }

 private:
  friend void wire::SetServedContext(Request& r, std::shared_ptr<wire::LazyContext> ctx);
  friend void wire::HoldUncheckedBody(Request& r, ByteBudget::Hold hold);
  std::shared_ptr<ByteBudget::Hold> unchecked_;  // shared, so that a Request copies
  context::Ctx ctx_;
  std::shared_ptr<wire::LazyContext> served_;  // the server's, until SetContext
};

// What a handler writes its response to: headers, then a status, then the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send. Changes after WriteHeader (or the first Write) have no effect.
  virtual http::Header& Header() = 0;
  // The first call wins; later calls are ignored and logged ("http: superfluous
  // response.WriteHeader call", Go's words).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; implies WriteHeader(200) first. A status that allows no body
  // (1xx, 204, 304) drops the data.
  virtual void Write(std::string_view data) = 0;
};

// The server's own writer: it buffers the whole response. Also usable on its own to drive a
// handler in a test, as Go's httptest.ResponseRecorder.
class ResponseRecorder final : public ResponseWriter {
 public:
  using Logger = std::function<void(std::string_view)>;
  ResponseRecorder() = default;
  explicit ResponseRecorder(Logger log) : log_(std::move(log)) {}

  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  // Whether WriteHeader or Write was called.
  [[nodiscard]] bool Written() const { return sent_.has_value(); }
  // The status sent; 200 when nothing was written (as Go finishes such a response).
  [[nodiscard]] int Code() const { return code_; }
  // The headers as they were when the status was written (the live map if not yet).
  [[nodiscard]] const http::Header& HeaderMap() const { return sent_ ? *sent_ : header_; }
  [[nodiscard]] const std::string& Body() const { return body_; }
  [[nodiscard]] std::string TakeBody() { return std::move(body_); }

 private:
  http::Header header_;
  std::optional<http::Header> sent_;
  int code_ = StatusOK;
  std::string body_;
  Logger log_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// TLS settings as the settings file gives them, held by the server; ServerConfig::TLS is what a
// TLS listener serves with.
struct TLSConfig {
  std::uint16_t MinVersion = 0;  // wire codes: 0x0303 is TLS 1.2
  std::uint16_t MaxVersion = 0;
  std::vector<std::uint16_t> CurvePreferences;  // supported-groups codes
};

// What a TLS listener is made of; see NewServerTLS.
struct ServerTLSOptions {
  std::string CertFile{};      // PEM: the server's certificate, then the rest of its chain
  std::string KeyFile{};       // PEM: its private key, not encrypted
  std::string ClientCAFile{};  // PEM: set, every client must present a certificate issued by
                               // one of these CAs; empty, none is asked for
  std::uint16_t MinVersion = 0;  // wire codes (0x0303 is TLS 1.2); 0: OpenSSL's own bound
  std::uint16_t MaxVersion = 0;
  std::string Groups{};  // key-exchange groups, OpenSSL's list ("X25519:P-256"); empty: its own
};

// The context a TLS listener serves with (ServerConfig::TLS), its files loaded and checked now,
// so that a bad one stops the start instead of failing every handshake. Failures name the file
// and the fault: "open F: no such file or directory", "tls: private key does not match public
// key", "tls: no certificate in client CA file F".
[[nodiscard]] std::pair<std::shared_ptr<ssl_ctx_st>, errors::error> NewServerTLS(
    const ServerTLSOptions& opts);

// Whether a request's handler may run on the network thread; see ServerConfig::Inline.
using InlineFunc = std::function<bool(const Request&)>;

// What the server does with a request's body before the handler runs.
enum class BodyUse : std::uint8_t {
  // Read it whole first (up to ServerConfig::MaxBodyBytes).
  kRead,
  // Read it whole first, up to BodyPlan::limit, while its sender is not known yet: its
  // declared length (or the limit, for a chunked body) is taken from
  // ServerConfig::UncheckedBodies until the request ends or the handler calls
  // Request::BodyChecked. No room: 503 with Retry-After and the connection closes, nothing
  // read; a declared length over the limit: 413, nothing read.
  kUnchecked,
  // The reply cannot depend on it: a small body (up to 256 KiB declared) is read and
  // dropped, so that the connection can stay open; a larger or chunked one is not read at
  // all (no "100 Continue" either) and the connection closes after the reply. Either way
  // the handler sees an empty Body and nothing of it is held.
  kSkip,
};

struct BodyPlan {
  BodyUse use = BodyUse::kRead;
  std::size_t limit = 0;  // kUnchecked: the most that is read
};

// Decides a request's BodyPlan from its line and headers (Body is still empty); see
// ServerConfig::Body.
using BodyFunc = std::function<BodyPlan(const Request&)>;

struct ServerConfig {
  std::string Addr = ":8080";  // "host:port"; ":port" listens on every interface; port 0 = any
  Handler handler;             // empty: every request gets NotFound
  // Picks the requests whose handler runs on the network thread that read them instead of
  // on platform/exec. A handler picked here must never block: no database, tree, agent or
  // file I/O, no lock held across such work, no sleeping. While it runs, the other
  // connections of its thread wait, and a client that hangs up is only noticed afterwards.
  // Called on the network thread once per request, before the handler; it must be cheap and
  // must not block either. Empty: every handler runs on platform/exec.
  InlineFunc Inline;
  // The whole request (headers and body), from its first byte (from the accept for the first
  // request of a connection).
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(60);
  // From the end of the request headers to the end of the response.
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(300);
  // Wait for the next request on a kept-alive connection; 0 means ReadTimeout, as in Go.
  std::chrono::nanoseconds IdleTimeout{0};
  std::size_t MaxHeaderBytes = 1 << 20;  // request line and headers (plus Go's 4 KiB slack)
  std::size_t MaxBodyBytes = 64 << 20;
  // Called on the network thread once a request's headers have been read, before any of its
  // body; it must be cheap and must not block. Empty: every body is read whole first.
  BodyFunc Body;
  // Where BodyUse::kUnchecked bodies draw from; it may be shared with other servers. Empty: no
  // budget (kUnchecked reads as kRead, within its limit).
  std::shared_ptr<ByteBudget> UncheckedBodies;
  // Open connections: one over either cap is closed as soon as it is accepted. Empty: none.
  std::shared_ptr<ConnLimiter> Conns;
  unsigned ioThreads = 0;  // network threads, each with its own event loop; 0: one per core
  std::optional<http::TLSConfig> TLSConfig;
  // Set: every connection speaks TLS with this context (NewServerTLS makes one; Server::SetTLS
  // replaces it while serving), its handshake
  // within the first request's ReadTimeout, and a client that sends plain HTTP gets a 400 in
  // plain text. Empty: plain HTTP.
  std::shared_ptr<ssl_ctx_st> TLS;
  // Where the server's own complaints go (handler exceptions, accept errors, superfluous
  // WriteHeader). Empty: standard error, as Go's log package.
  std::function<void(std::string_view)> ErrorLog;
};

// The HTTP server: ListenAndServe serves until Shutdown (graceful) or Close (hard).
class Server {
 public:
  explicit Server(ServerConfig config);
  // Closes hard if still serving (see Close) and waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves. A bind failure is returned at once with Go's text ("listen tcp :8080:
  // bind: address already in use"); otherwise ErrServerClosed() as soon as Shutdown or
  // Close has closed the listener, while requests in progress may still be running.
  [[nodiscard]] errors::error ListenAndServe();
  // Graceful, with no deadline: stops accepting, closes idle connections, waits until every
  // request in progress has been answered and written, then stops the network threads.
  // Safe from any thread but a network thread or a handler of this server; safe twice, and
  // before ListenAndServe (which then returns ErrServerClosed at once).
  void Shutdown();
  // Hard stop: closes the listener and every connection now, ending the contexts of
  // requests in progress; returns once their handlers have returned.
  void Close();
  // Replaces the TLS context of a server made with ServerConfig::TLS: connections accepted
  // from now on use ctx, those already open keep the one they began with. An error, and no
  // change, when ctx is null or the server serves plain HTTP. Safe from any thread.
  [[nodiscard]] errors::error SetTLS(std::shared_ptr<ssl_ctx_st> ctx);
  // The bound port, 0 before listening.
  [[nodiscard]] std::uint16_t Port() const;
  // Blocks until ListenAndServe listens (returns the port) or gives up (returns 0).
  std::uint16_t WaitListening();

  struct Impl;  // opaque: keeps Asio and Beast out of this header

 private:
  std::shared_ptr<Impl> impl_;
};

// "http: Server closed": one object, so `err == http::ErrServerClosed()` tells it apart.
[[nodiscard]] errors::error ErrServerClosed();

// A plain-text reply of text and a line feed with the given status, any Content-Length
// dropped and "X-Content-Type-Options: nosniff" set (Go's http.Error).
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 with the text "404 page not found", as Go's http.NotFound answers.
void NotFound(ResponseWriter& w, Request& r);

}  // namespace http
