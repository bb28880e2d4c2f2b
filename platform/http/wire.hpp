#pragma once
// Internal to the http package: the bytes the server writes and the request-target parser,
// kept apart from the Beast session so they compile without it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace http::wire {

// The context of a served request, made on its first use: most handlers never ask for it,
// and a cancellable context costs more to make than all the rest of a small request.
class LazyContext {
 public:
  explicit LazyContext(context::Ctx parent) : parent_(std::move(parent)) {}
  // The context, made under the parent by the first call.
  [[nodiscard]] context::Ctx Get();
  // Ends the context: now if it has been made, else as it is made.
  void End();

 private:
  std::mutex mu_;
  context::Ctx parent_;
  context::Ctx ctx_;
  context::CancelFunc cancel_;
  bool ended_ = false;
};

// Gives a served request its context (Request::Context until SetContext replaces it).
void SetServedContext(Request& r, std::shared_ptr<LazyContext> ctx);
// Keeps the bytes of a body read before its sender was checked reserved until the request
// ends or Request::BodyChecked.
void HoldUncheckedBody(Request& r, ByteBudget::Hold hold);

// "Mon, 02 Jan 2006 15:04:05 GMT".
[[nodiscard]] std::string HTTPDate(std::chrono::system_clock::time_point t);

struct ReplyInfo {
  int protoMinor = 1;       // 0 for an HTTP/1.0 request
  bool head = false;        // HEAD: headers as for the body, no body
  bool keepAlive = true;    // the request allows the connection to be reused
  bool forceClose = false;  // shutting down, or the client has stopped sending
};

struct Reply {
  std::string head;  // status line and headers, blank line included
  std::string body;  // what follows the headers on the wire
  bool close = false;
};

// The bytes of a buffered response: status line, handler headers in key order, then Date,
// Content-Length, a sniffed Content-Type and Connection as needed (the layout Go's server
// gives, which clients of the suite already parse). Takes the body; head is a buffer to reuse
// for the status line and headers.
[[nodiscard]] Reply BuildReply(ResponseRecorder& rec, const ReplyInfo& info, std::string head = {});

// HTTPDate of now, formatted once a second per thread.
[[nodiscard]] const std::string& CurrentHTTPDate();

// The reply to a request that could not be read, sent before closing (Go's wording):
// "HTTP/1.1 431 Request Header Fields Too Large" + plain-text headers + the same words.
[[nodiscard]] std::string ErrorReply(int code);
// The same with a reason: "HTTP/1.1 400 Bad Request: missing required Host header"...
[[nodiscard]] std::string StatusErrorReply(int code, std::string_view text);
// 503 with "Retry-After: 1", for a request that found no room to be read.
[[nodiscard]] std::string BusyReply();

// Fills Path, RawPath, RawQuery (and Host for an absolute or authority target) from the
// request-target: origin form ("/path?query"), absolute form, authority form for CONNECT, or
// "*". An empty target, a control character, a bad scheme or a bad escape fails with
// url.ParseRequestURI's texts ("empty url", "invalid URI for request", ...).
[[nodiscard]] errors::error ParseTarget(std::string_view method, std::string_view target,
                                        Request& r);

// Whether a Host header holds only letters, digits and the bytes "!$%&()*+,-.:;=[']_~"
// (what Go's httpguts.ValidHostHeader lets through); any other byte is a 400.
[[nodiscard]] bool ValidHostHeader(std::string_view h) noexcept;

// Whether a comma-separated header value list holds token, case-insensitively.
[[nodiscard]] bool HasToken(const std::vector<std::string>& values, std::string_view token);

}  // namespace http::wire
