/*
 * Implements the context tree. Value nodes hold a key and value, and cancel or deadline nodes own
 * a CancelState holding an error, registered children, AfterFunc registrations and an optional
 * timer. Every node points at its nearest cancelling ancestor (canceller_), so Err and the waits
 * read that one state. A new cancel node attaches to its parent's canceller, or ends at once if
 * that canceller has already ended. End records the error once, then, outside the lock, stops the
 * timer, leaves the parent, ends live children and runs the AfterFuncs. Deadlines keep a wall time
 * for reporting and a steady-clock time for the timer.
 */
#include "platform/context/context.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unordered_map>

#include "platform/context/duration.hpp"
#include "platform/exec/timer.hpp"
#include "platform/lifetime/immortal.hpp"

namespace context {
namespace {

using SysClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;

// The error that deadline ends carry; Stringify reports an error value by its TypeName.
class DeadlineExceededError final : public errors::ErrorObj {
 public:
  std::string Error() const override { return "context deadline exceeded"; }
  std::string_view TypeName() const override { return "context.deadlineExceededError"; }
};

[[noreturn]] void panic(const char* what) {
  std::fprintf(stderr, "panic: %s\n", what);
  std::abort();
}

void requireParent(const Ctx& parent) {
  if (!parent) panic("cannot create context from nil parent");
}

// t + d, saturating instead of overflowing for absurdly long time-outs.
template <class TP>
TP addSaturated(TP t, std::chrono::nanoseconds d) {
  using Dur = typename TP::duration;
  // Comparing since with max - d before adding avoids signed overflow: with d of one hour and
  // since within an hour of the duration's maximum, the result is that maximum.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto max = std::chrono::duration_cast<std::chrono::nanoseconds>(Dur::max());
  const auto min = std::chrono::duration_cast<std::chrono::nanoseconds>(Dur::min());
  if (d.count() > 0 && since > max - d) return TP(Dur::max());
  if (d.count() < 0 && since < min - d) return TP(Dur::min());
  return t + std::chrono::duration_cast<Dur>(d);
}

// The demangled buffer is malloc'ed, so free releases it; on failure the mangled name is returned,
// and free(nullptr) does nothing.
std::string demangled(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : t.name();
  std::free(name);
  return out;
}

}  // namespace

// One AfterFunc: runs at most once, and Stop can wait for a run in progress.
struct AfterFuncHandle::Registration {
  // Pending moves to Running and then Done when End runs it, or to Stopped when Stop comes first.
  // Run and Stop both act only from Pending, so f runs at most once.
  enum class Phase { kPending, kRunning, kDone, kStopped };
  std::mutex mu;
  std::condition_variable finished;
  Phase phase = Phase::kPending;
  std::thread::id runner;
  std::function<void()> f;

  void Run() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (phase != Phase::kPending) return;
      phase = Phase::kRunning;
      runner = std::this_thread::get_id();
      // f is moved out and called without the lock, so f may call Stop on its own handle.
      fn = std::move(f);
    }
    fn();
    // Captures are released before Done, so a Stop waiting for the run returns only after they are
    // gone.
    fn = nullptr;
    std::lock_guard lk(mu);
    phase = Phase::kDone;
    finished.notify_all();
  }

  bool Stop() {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::unique_lock lk(mu);
    if (phase == Phase::kPending) {
      phase = Phase::kStopped;
      dropped = std::move(f);
      return true;
    }
    // A runner that stops its own registration would wait for itself, so only other threads wait
    // for Done.
    if (phase == Phase::kRunning && runner != std::this_thread::get_id()) {
      finished.wait(lk, [&] { return phase == Phase::kDone; });
    }
    // False whenever f ran, is running, or was already stopped.
    return false;
  }
};

struct Context::CancelState {
  std::mutex mu;
  std::condition_variable ended;
  errors::error err;
  std::uint64_t nextId = 1;
  // Children hold their parent, never the reverse: a child that goes away unregisters itself.
  std::unordered_map<std::uint64_t, std::weak_ptr<const Context>> children;
  // Keys come from the same nextId counter as the children's.
  std::unordered_map<std::uint64_t, std::shared_ptr<AfterFuncHandle::Registration>> afterFuncs;
  const Context* parent = nullptr;  // the node this one is registered with; set once
  std::uint64_t idInParent = 0;
  // Set only when NewCancel arms a deadline; End and the destructor stop it.
  std::optional<exec::TimerId> timer;
};

std::string Key::String() const {
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return std::to_string(*i);
  return std::get<std::string>(value_);
}

// The contents are shown only for strings. Errors show their TypeName, a Key of type "string"
// shows its text, and other values show a type name.
std::string Stringify(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  const std::type_info& t = v.type();
  if (t == typeid(std::string)) return std::any_cast<const std::string&>(v);
  if (t == typeid(std::nullptr_t)) return "<nil>";
  if (t == typeid(errors::error)) {
    const auto& err = std::any_cast<const errors::error&>(v);
    return err ? std::string(err->TypeName()) : "<nil>";
  }
  if (t == typeid(Key)) {
    const auto& key = std::any_cast<const Key&>(v);
    return key.TypeName() == "string" ? key.String() : key.TypeName();
  }
  if (t == typeid(bool)) return "bool";
  if (t == typeid(int)) return "int";
  if (t == typeid(std::int64_t)) return "int64";
  if (t == typeid(std::uint32_t)) return "uint32";
  if (t == typeid(std::uint64_t)) return "uint64";
  if (t == typeid(double)) return "float64";
  return demangled(t);
}

errors::error Canceled() {
  // Never destroyed: contexts may still end on detached threads while the process exits.
  static const lifetime::Immortal<errors::error> err(errors::New("context canceled"));
  return *err;
}

errors::error DeadlineExceeded() {
  static const lifetime::Immortal<errors::error> err(
      std::make_shared<const DeadlineExceededError>());
  return *err;
}

// A value node shares the canceller and deadline of its ancestors; a cancel or deadline node
// becomes the canceller for itself and everything below it.
Context::Context(Token, Kind kind, Ctx parent) : kind_(kind), parent_(std::move(parent)) {
  if (parent_) {
    canceller_ = parent_->canceller_;
    deadline_ = parent_->deadline_;
  }
  if (kind == Kind::kCancel || kind == Kind::kDeadline) {
    state_ = std::make_unique<CancelState>();
    canceller_ = this;
  }
}

// Only cancel and deadline nodes have state to unregister and a timer to stop.
Context::~Context() {
  if (!state_) return;
  Detach();
  if (state_->timer) exec::StopTimer(*state_->timer);
}

void Context::Attach() const {
  // Registration goes to the nearest cancelling ancestor, not to the parent node:
  // WithCancel(WithValue(c, ...)) registers with c.
  const Context* pc = parent_->canceller_;
  if (pc == nullptr) return;  // under Background alone: nothing above can end
  errors::error parentErr;
  {
    std::lock_guard lk(pc->state_->mu);
    parentErr = pc->state_->err;
    if (!parentErr) {
      state_->parent = pc;
      state_->idInParent = pc->state_->nextId++;
      pc->state_->children.emplace(state_->idInParent, weak_from_this());
    }
  }
  // A parent that has already ended passes its error on at once. detach is false because the node
  // was never registered.
  if (parentErr) End(parentErr, false);
}

void Context::Detach() const {
  const Context* pc = state_->parent;
  if (pc == nullptr) return;
  std::lock_guard lk(pc->state_->mu);
  pc->state_->children.erase(state_->idInParent);
}

void Context::End(const errors::error& err, bool detach) const {
  CancelState& s = *state_;
  // The first End wins; later calls return at the err check.
  decltype(s.children) children;
  decltype(s.afterFuncs) afterFuncs;
  std::optional<exec::TimerId> timer;
  {
    std::lock_guard lk(s.mu);
    if (s.err) return;
    s.err = err;
    // Swapping the maps out under the lock leaves nothing behind for a later End to run twice.
    children.swap(s.children);
    afterFuncs.swap(s.afterFuncs);
    timer.swap(s.timer);
    s.ended.notify_all();
  }
  // Children and callbacks run without our lock: they may lock it again to unregister.
  if (timer) exec::StopTimer(*timer);
  if (detach) Detach();
  for (auto& [id, weak] : children) {
    // Children destroyed meanwhile fail lock() and are skipped. detach is false because this
    // node's map was already swapped out.
    if (const Ctx child = weak.lock()) child->End(err, false);
  }
  for (auto& [id, reg] : afterFuncs) reg->Run();
}

errors::error Context::Err() const {
  // With only Background above, nothing can end this context.
  if (canceller_ == nullptr) return nullptr;
  std::lock_guard lk(canceller_->state_->mu);
  return canceller_->state_->err;
}

std::optional<SysClock::time_point> Context::Deadline() const {
  if (!deadline_) return std::nullopt;
  return deadline_->wall;
}

const std::any* Context::Value(const Key& key) const {
  // The walk goes up from this node, so an inner WithValue shadows an outer one with the same key.
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->kind_ == Kind::kValue && *c->key_ == key) return &c->value_;
  }
  return nullptr;
}

// True when the context ends within d; without a canceller it sleeps the full d and returns false.
bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (canceller_ == nullptr) {
    std::this_thread::sleep_for(d);
    return false;
  }
  CancelState& s = *canceller_->state_;
  std::unique_lock lk(s.mu);
  return s.ended.wait_for(lk, d, [&] { return s.err != nullptr; });
}

void Context::Wait() const {
  if (canceller_ == nullptr) {
    // Nothing above can end, so this never returns.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  CancelState& s = *canceller_->state_;
  std::unique_lock lk(s.mu);
  s.ended.wait(lk, [&] { return s.err != nullptr; });
}

AfterFuncHandle Context::AfterFunc(std::function<void()> f) const {
  auto reg = std::make_shared<AfterFuncHandle::Registration>();
  reg->f = std::move(f);
  AfterFuncHandle h;
  h.reg_ = reg;
  if (canceller_ == nullptr) return h;  // never ends; Stop() reports it stopped f
  CancelState& s = *canceller_->state_;
  bool ended = false;
  {
    std::lock_guard lk(s.mu);
    ended = s.err != nullptr;
    if (!ended) {
      h.id_ = s.nextId++;
      s.afterFuncs.emplace(h.id_, reg);
    }
  }
  // The context has already ended, so f runs synchronously on the calling thread.
  if (ended) {
    reg->Run();
  } else {
    // owner_ keeps the canceller alive so that Stop can still erase the registration.
    h.owner_ = canceller_->shared_from_this();
  }
  return h;
}

std::string Context::String() const {
  switch (kind_) {
    case Kind::kBackground:
      return "context.Background";
    case Kind::kCancel:
      return parent_->String() + ".WithCancel";
    case Kind::kDeadline: {
      // left is negative once the deadline has passed.
      const auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_->mono - MonoClock::now());
      return parent_->String() + ".WithDeadline(" +
             TimeString(deadline_->wall, SinceProcessStart(deadline_->mono)) + " [" +
             DurationString(left) + "])";
    }
    case Kind::kValue:
      return parent_->String() + ".WithValue(" + Stringify(std::any(*key_)) + ", " + valueText_ +
             ")";
  }
  return {};
}

AfterFuncHandle::AfterFuncHandle(AfterFuncHandle&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_), reg_(std::move(other.reg_)) {}

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& other) noexcept {
  if (this != &other) {
    // The registration this handle held is stopped before it is replaced.
    Stop();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
    reg_ = std::move(other.reg_);
  }
  return *this;
}

bool AfterFuncHandle::Stop() {
  if (!reg_) return false;
  if (owner_) {
    // Erasing first keeps a later End from running f. If End already took the map, the erase does
    // nothing, and reg_->Stop waits for or reports the run.
    std::lock_guard lk(owner_->state_->mu);
    owner_->state_->afterFuncs.erase(id_);
  }
  const bool stopped = reg_->Stop();
  reg_.reset();
  owner_.reset();
  return stopped;
}

Ctx Background() {
  // Allocated with new and never deleted, so the node outlives static destruction.
  static const Ctx* bg =
      new Ctx(std::make_shared<Context>(Context::Token{}, Context::Kind::kBackground, nullptr));
  return *bg;
}

std::pair<Ctx, CancelFunc> Context::NewCancel(const Ctx& parent, std::optional<Deadlines> d) {
  auto node = std::make_shared<Context>(Token{}, d ? Kind::kDeadline : Kind::kCancel, parent);
  if (d) node->deadline_ = d;
  const Ctx ctx = std::move(node);
  ctx->Attach();
  // A deadline already past ends the node at once, and no timer is armed.
  if (d && d->mono <= MonoClock::now()) {
    ctx->End(DeadlineExceeded(), true);
  } else if (d) {
    // The timer holds only a weak pointer, so a pending deadline does not keep a dropped context
    // alive.
    const exec::TimerId id = exec::AfterAt(d->mono, [weak = std::weak_ptr<const Context>(ctx)] {
      if (const Ctx c = weak.lock()) c->End(DeadlineExceeded(), true);
    });
    // End may run between AfterAt and this lock, from the timer or the parent. In that case End
    // did not see the id, so the timer is stopped here.
    bool ended = false;
    {
      std::lock_guard lk(ctx->state_->mu);
      ended = ctx->state_->err != nullptr;
      if (!ended) ctx->state_->timer = id;
    }
    if (ended) exec::StopTimer(id);
  }
  // The cancel function holds ctx, keeping the context alive as long as the function lives.
  return {ctx, [ctx] { ctx->End(Canceled(), true); }};
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  requireParent(parent);
  return Context::NewCancel(parent, std::nullopt);
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, SysClock::time_point d) {
  requireParent(parent);
  // A parent deadline earlier than d always ends the child first, so a plain cancel node suffices;
  // it inherits the parent's deadline in its constructor. With a parent at 10:00 and d at 10:05,
  // the child takes the parent's deadline.
  if (parent->deadline_ && parent->deadline_->wall < d) {
    return Context::NewCancel(parent, std::nullopt);
  }
  // The wall deadline becomes a steady-clock one through the time left. If d is already past, left
  // is negative and NewCancel ends the node at once.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(d - SysClock::now());
  return Context::NewCancel(parent, Context::Deadlines{d, addSaturated(MonoClock::now(), left)});
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, std::chrono::nanoseconds d) {
  requireParent(parent);
  const Context::Deadlines dl{addSaturated(SysClock::now(), d), addSaturated(MonoClock::now(), d)};
  // The steady-clock times are compared here, while WithDeadline compares wall times.
  if (parent->deadline_ && parent->deadline_->mono < dl.mono) {
    return Context::NewCancel(parent, std::nullopt);
  }
  return Context::NewCancel(parent, dl);
}

Ctx WithValue(const Ctx& parent, Key key, std::any value) {
  // The text is computed once here, so String needs no knowledge of the value's type.
  std::string text = Stringify(value);
  return detail::withValueText(parent, std::move(key), std::move(value), std::move(text));
}

namespace detail {

Ctx withValueText(const Ctx& parent, Key key, std::any value, std::string text) {
  requireParent(parent);
  auto node = std::make_shared<Context>(Context::Token{}, Context::Kind::kValue, parent);
  node->key_ = std::move(key);
  node->value_ = std::move(value);
  node->valueText_ = std::move(text);
  return node;
}

}  // namespace detail

std::size_t ChildCount(const Ctx& ctx) {
  // Value and Background nodes never register children. Entries leave the count when a child ends,
  // is destroyed, or this node ends.
  if (!ctx->state_) return 0;
  std::lock_guard lk(ctx->state_->mu);
  return ctx->state_->children.size();
}

}  // namespace context
