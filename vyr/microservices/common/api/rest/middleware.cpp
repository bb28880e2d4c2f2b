/*
 * Keeps per-request state, a context and a once-parsed form, in a sharded table keyed by the
 * request's address. Adapt builds the handler chain, and its outermost wrapper erases the
 * request's entry when the chain returns or throws. WithContext must run before any adapter that
 * calls GetContext or SetContext, since both throw ChainFault until it has stored a context.
 * ContextErrorAdapter seeds an error slot in the context. Handlers fill that slot with
 * SetRestHandlerError, and once the handler returns, setHTTPErrorResponse turns the error into the
 * reply.
 */
#include "vyr/microservices/common/api/rest/middleware.hpp"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "platform/context/duration.hpp"
#include "platform/json/json.hpp"
#include "platform/lifetime/immortal.hpp"
#include "vyr/microservices/common/api/rest/form.hpp"
#include "vyr/shared/clog/clog.hpp"

namespace rest {
namespace {

const clog::LogFields kHandlerLog{.module = "REST", .action = "HANDLER"};

// What the chain keeps for one request.
struct Entry {
  // Null until WithContext stores one.
  context::Ctx ctx;
  std::shared_ptr<const Form> form;  // parsed once: parsing consumes a form body
};

// The table is split by request address into shards with a lock each, so that requests on
// different threads seldom meet on a lock; a request's entries all live in one shard.
struct alignas(64) Shard {
  std::mutex mu;
  // Keyed by address, so an entry must be erased before the same address serves another request;
  // Adapt's wrapper does this.
  std::unordered_map<const http::Request*, Entry> entries;
};

constexpr std::size_t kShards = 64;
using Table = std::array<Shard, kShards>;

// Never destroyed: handlers may still run on server threads while the process exits.
Table& table() {
  static lifetime::Immortal<Table> t;
  return *t;
}

Shard& shardOf(const http::Request& r) {
  auto a = reinterpret_cast<std::uintptr_t>(&r);
  a ^= a >> 17;
  a *= 0x9E3779B97F4A7C15ull;  // mixes the allocator's aligned addresses
  // The high bits are used because the multiply carries differences in the low address bits up
  // into them.
  return table()[(a >> 32) % kShards];
}

// Erasing an absent request does nothing, so requests that never reached WithContext pass through
// unchanged.
void clearRequest(const http::Request& r) {
  Shard& t = shardOf(r);
  std::lock_guard lock(t.mu);
  t.entries.erase(&r);
}

// Runs f when the scope ends, however it ends.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

// The request's form, parsed on the first look and shared by every later one.
std::shared_ptr<const Form> formOf(http::Request& r) {
  Shard& t = shardOf(r);
  {
    std::lock_guard lock(t.mu);
    if (auto it = t.entries.find(&r); it != t.entries.end() && it->second.form) {
      return it->second.form;
    }
  }
  // The lock is not held while parsing, so other requests in the shard are not held up by a large
  // body.
  auto form = std::make_shared<const Form>(ParseRequestForm(r));
  std::lock_guard lock(t.mu);
  // The form is cached only into an existing entry; WithContext creates the entry and stores the
  // form it parsed.
  if (auto it = t.entries.find(&r); it != t.entries.end()) it->second.form = form;
  return form;
}

void writeReply(http::ResponseWriter& w, int status, std::string_view body) {
  http::Header& h = w.Header();
  h.Set("Content-Type", "application/json; charset=UTF-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // Dropped so that any length set earlier does not describe a different body from this one.
  h.Del("Content-Length");
  w.WriteHeader(status);
  w.Write(body);
}

void writeErrResponse(http::ResponseWriter& w, int status, ErrResponse resp) {
  auto [body, err] = json::Encode(resp);
  (void)err;  // texts always encode
  writeReply(w, status, body);
}

}  // namespace

const context::Key& ctxKey() {
  static const context::Key key("rest.key", 2);
  return key;
}

const context::Key& RestCtxKeyError() {
  static const context::Key key("rest.CtxKeyT", "RestCtxKeyError");
  return key;
}

// Each adapter wraps the chain built so far, so the last one in the list is outermost and runs
// first. For example, {ContextErrorAdapter, WithContext} runs WithContext before
// ContextErrorAdapter.
http::Handler Adapt(http::Handler h, std::vector<Adapter> adapters) {
  for (Adapter& adapter : adapters) h = adapter(std::move(h));
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    Finally clear([&r] { clearRequest(r); });
    h(w, r);
  };
}

http::Handler WithContext(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<const Form> form = formOf(r);
    // A missing or unparsable "timeout" gives a context that ends only when cancelled.
    const auto timeout = context::ParseDuration(form->Get("timeout"));
    auto [ctx, cancel] = timeout ? context::WithTimeout(context::Background(), *timeout)
                                 : context::WithCancel(context::Background());
    Finally end([&cancel] { cancel(); });
    // The context as a Stringer: formatted only when the line is written.
    kHandlerLog.Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", static_cast<const void*>(&r),
                       ctxKey(), *ctx);
    {
      Shard& t = shardOf(r);
      std::lock_guard lock(t.mu);
      // operator[] creates the entry; from here on GetContext succeeds for this request.
      Entry& e = t.entries[&r];
      e.ctx = ctx;
      // Keeps a form cached by an earlier formOf call rather than replacing it.
      if (!e.form) e.form = std::move(form);
    }
    h(w, r);
  };
}

http::Handler ContextErrorAdapter(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    SetContext(r, context::WithValue(GetContext(r), RestCtxKeyError(), std::any(ctserr::Error())));
    h(w, r);
    // Reads the slot again after the handler, so an error stored by SetRestHandlerError anywhere
    // inside is answered here.
    if (ctserr::Error err = getResponseValue(GetContext(r))) setHTTPErrorResponse(w, err);
  };
}

context::Ctx GetContext(const http::Request& r) {
  Shard& t = shardOf(r);
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(&r);
  if (it == t.entries.end() || !it->second.ctx) throw ChainFault("Can't find ctx");
  return it->second.ctx;
}

void SetContext(const http::Request& r, context::Ctx ctx) {
  Shard& t = shardOf(r);
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(&r);
  if (it == t.entries.end() || !it->second.ctx) throw ChainFault("Can't find ctx");
  it->second.ctx = std::move(ctx);
}

void SetRestHandlerError(const http::Request& r, ctserr::Error err) {
  // The value is layered onto a new context rather than changed in place; lookups find the newest
  // layer.
  SetContext(r, context::WithValue(GetContext(r), RestCtxKeyError(), std::any(std::move(err))));
}

ctserr::Error getResponseValue(const context::Ctx& ctx) {
  const std::any* v = ctx ? ctx->Value(RestCtxKeyError()) : nullptr;
  // A null context, an absent or empty value, or a stored nullptr all mean no error. A value of
  // any type other than errors::error throws ChainFault.
  if (v == nullptr || !v->has_value() || v->type() == typeid(std::nullptr_t)) return nullptr;
  if (v->type() == typeid(errors::error)) return std::any_cast<const errors::error&>(*v);
  throw ChainFault("response value not available");
}

void setHTTPErrorResponse(http::ResponseWriter& w, const ctserr::Error& err) {
  if (!err) return;
  // Coded errors reply with JSON and their code's HTTP status. Peer errors pass the peer's text
  // through with its status. Anything else becomes a 500 with code ErrInternalError.
  if (const ctserr::ErrorT* coded = ctserr::AsErrorT(err)) {
    ErrResponse resp;
    coded->PopulateRestError(resp.Err);
    writeErrResponse(w, coded->Code().GetHTTPError(), std::move(resp));
    return;
  }
  if (const ctserr::PeerServiceErrorT* peer = ctserr::AsPeerServiceErrorT(err)) {
    writeReply(w, peer->GetHTTPError(), peer->PeerError() + "\n");
    return;
  }
  kHandlerLog.Debugf("ErrorHandler: default - ErrUnknown: %s", err);
  writeErrResponse(w, http::StatusInternalServerError,
                   ErrResponse{ctserr::RestErrorT{
                       .Code = "ErrInternalError", .Message = err->Error(), .Detail = ""}});
}

// An absent key gives an empty text.
std::string FormValue(http::Request& r, std::string_view key) {
  return std::string(formOf(r)->Get(key));
}

std::size_t RequestTableSize() {
  std::size_t n = 0;
  // Shards are locked one at a time, so the total can mix moments when requests run concurrently.
  for (Shard& t : table()) {
    std::lock_guard lock(t.mu);
    n += t.entries.size();
  }
  return n;
}

}  // namespace rest
