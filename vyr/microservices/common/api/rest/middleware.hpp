#pragma once
// The adapter chain around every route's handler: the request context, the error slot in
// which a handler or the token check reports its failure, and the error reply written from
// it once the handler has returned. Handlers never write error replies themselves.
//
// The chain keeps each request's current context in a process-wide table keyed by the
// request's address; the clean-up that Adapt puts outermost removes the request's entry on
// every way out. A chain built wrongly (GetContext without WithContext, a slot holding
// something other than an error) throws ChainFault: the server then drops the connection
// without a reply and logs the fault, as it does for any handler that throws.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/http/http.hpp"
#include "platform/record/record.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace rest {

// Wraps a handler in another.
using Adapter = std::function<http::Handler(http::Handler)>;

// The body of every error reply: {"error":{"code":...,"message":...,"detail":...}}.
struct ErrResponse {
  ctserr::RestErrorT Err;

  static constexpr std::string_view recordName = "rest.ErrResponse";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Err", "error", &ErrResponse::Err));
  }
};

// The key of the request context in the per-request table (type "key", value 2).
[[nodiscard]] const context::Key& ctxKey();
// The key of the error slot in the request context (type "CtxKeyT", "RestCtxKeyError").
[[nodiscard]] const context::Key& RestCtxKeyError();

// A fault in how a chain was put together ("Can't find ctx", "response value not available").
class ChainFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Applies the adapters in order (the last one ends up outermost) and wraps the result in the
// request clean-up.
[[nodiscard]] http::Handler Adapt(http::Handler h, std::vector<Adapter> adapters);

// Gives the request a fresh context (with the deadline of a "timeout" parameter that parses
// as a duration), not tied to the connection, and cancels it when the handler returns.
[[nodiscard]] http::Handler WithContext(http::Handler h);

// Gives the request an empty error slot, then writes the error reply for whatever error the
// handler reported.
[[nodiscard]] http::Handler ContextErrorAdapter(http::Handler h);

// Reports err for the request (nullptr empties the slot); a later call replaces an earlier
// one. Throws ChainFault when the request has no context.
void SetRestHandlerError(const http::Request& r, ctserr::Error err);

// The request's current context. Throws ChainFault when it has none.
[[nodiscard]] context::Ctx GetContext(const http::Request& r);

// Replaces the request's current context, e.g. with one derived from GetContext that
// carries more values. Throws ChainFault when the request has no context.
void SetContext(const http::Request& r, context::Ctx ctx);

// The error held in the context's error slot; nullptr for none. Throws ChainFault when the
// slot holds something other than an error.
[[nodiscard]] ctserr::Error getResponseValue(const context::Ctx& ctx);

// Writes the error reply for err: a coded error with the status of its code, a peer error
// with the peer's status and body, anything else as 500 "ErrInternalError".
void setHTTPErrorResponse(http::ResponseWriter& w, const ctserr::Error& err);

// The first value of key among the request's parameters, in the order ParseRequestForm gives
// (Go's r.FormValue). The form is parsed once per request while its chain runs (WithContext
// parses it), so a later lookup still sees the values of a body that the first one consumed.
[[nodiscard]] std::string FormValue(http::Request& r, std::string_view key);

// For tests: how many requests have entries in the per-request table.
[[nodiscard]] std::size_t RequestTableSize();

}  // namespace rest
