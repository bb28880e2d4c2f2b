#pragma once
// Cancellable contexts with deadlines and keyed values, as Go's context package gives them to
// blocking code running on many threads. A context is an immutable node in a tree; ending a
// node (cancel, deadline) ends its whole subtree. All deadlines share the process's one timer
// thread.

#include <any>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/errors/errors.hpp"

namespace context {

class Context;
using Ctx = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;  // idempotent, callable from any thread

// A value key. Go tells keys apart by dynamic type and value, so a key carries its Go type's
// name ("rest.key", "rest.CtxKeyT") and an integer or text value.
class Key {
 public:
  Key(std::string_view typeName, std::int64_t value) : type_(typeName), value_(value) {}
  Key(std::string_view typeName, std::string_view value)
      : type_(typeName), value_(std::string(value)) {}

  const std::string& TypeName() const { return type_; }
  // The value as %v prints it: "2", "RestCtxKeyError".
  std::string String() const;
  bool operator==(const Key&) const = default;

 private:
  std::string type_;
  std::variant<std::int64_t, std::string> value_;
};

// Unregisters an AfterFunc when stopped or destroyed.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&& other) noexcept;
  AfterFuncHandle& operator=(AfterFuncHandle&& other) noexcept;
  ~AfterFuncHandle() { Stop(); }

  // True when this kept f from running. False when f has run or is running; then Stop waits
  // for f to return (unless called from f itself), so that whatever f touches may go away.
  bool Stop();

  struct Registration;

 private:
  friend class Context;
  Ctx owner_;  // the node whose end runs f; keeps it alive while registered
  std::uint64_t id_ = 0;
  std::shared_ptr<Registration> reg_;
};

namespace detail {
Ctx withValueText(const Ctx& parent, Key key, std::any value, std::string text);
}

Ctx Background();
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// A deadline later than the parent's is the parent's: that gives a plain WithCancel.
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, std::chrono::system_clock::time_point d);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, std::chrono::nanoseconds d);
Ctx WithValue(const Ctx& parent, Key key, std::any value);

// Live children registered on ctx: lets tests see that ended children let go of their parent.
std::size_t ChildCount(const Ctx& ctx);

// The errors an ended context reports: the same objects every time, so they compare by
// pointer (Go's context.Canceled and context.DeadlineExceeded).
errors::error Canceled();          // "context canceled"
errors::error DeadlineExceeded();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
  struct Token {
    explicit Token() = default;
  };
  enum class Kind { kBackground, kCancel, kDeadline, kValue };
  struct Deadlines {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point mono;
  };
  struct CancelState;

 public:
  Context(Token, Kind kind, Ctx parent);  // made only by the functions below
  ~Context();

  // nil while live; then Canceled() or DeadlineExceeded().
  errors::error Err() const;
  std::optional<std::chrono::system_clock::time_point> Deadline() const;
  // The value of the nearest node carrying key, or nullptr. Valid while this context lives.
  const std::any* Value(const Key& key) const;
  bool Done() const { return Err() != nullptr; }
  // Blocks until this context ends or d passes; true when it has ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until this context ends (forever for Background).
  void Wait() const;
  // Runs f once when this context ends: at once, on the caller's thread, when it already has;
  // otherwise on the thread that ends it (the canceller or the timer thread), so f must be
  // short and must not block, e.g. waking a poll. Go's ctx.Done() in a select is
  //   chan::Chan<int> done(0);
  //   auto h = ctx->AfterFunc([done] { done.Close(); });
  [[nodiscard]] AfterFuncHandle AfterFunc(std::function<void()> f) const;
  // The chain of constructors from the root, a deadline with its time and what is left of it,
  // a value with its key's type and the value's text (the form Go's %v gives a context):
  // "context.Background.WithCancel",
  // "context.Background.WithDeadline(2026-12-16 08:30:00 +0000 UTC m=+60.000000001 [59.9s])",
  // "context.Background.WithValue(rest.CtxKeyT, <nil>)".
  std::string String() const;

 private:
  friend Ctx Background();
  friend std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
  friend std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent,
                                                 std::chrono::system_clock::time_point d);
  friend std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, std::chrono::nanoseconds d);
  friend Ctx detail::withValueText(const Ctx& parent, Key key, std::any value, std::string text);
  friend std::size_t ChildCount(const Ctx& ctx);
  friend class AfterFuncHandle;

  static std::pair<Ctx, CancelFunc> NewCancel(const Ctx& parent, std::optional<Deadlines> d);

  void Attach() const;
  void Detach() const;
  void End(const errors::error& err, bool detach) const;

  const Kind kind_;
  const Ctx parent_;
  const Context* canceller_ = nullptr;  // nearest node, this or an ancestor, that can end
  std::optional<Deadlines> deadline_;   // own or inherited
  std::unique_ptr<CancelState> state_;  // kCancel and kDeadline nodes
  std::optional<Key> key_;
  std::any value_;
  std::string valueText_;  // the value as String() prints it
};

// How String() shows a value, as Go does without fmt: a Stringer's String(), a string
// itself, "<nil>" for nothing, the type's name otherwise (a record's "package.Type", an
// error's dynamic type such as "*errors.errorString").
std::string Stringify(const std::any& v);

template <class T>
std::string Stringify(const T& v) {
  if constexpr (std::is_same_v<T, std::any> || std::is_same_v<T, Key>) {
    return Stringify(std::any(v));
  } else if constexpr (requires {
                         { v.String() } -> std::convertible_to<std::string>;
                       }) {
    return v.String();
  } else if constexpr (requires {
                         { T::recordName } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(T::recordName);
  } else if constexpr (requires {
                         { T::element_type::recordName } -> std::convertible_to<std::string_view>;
                       }) {
    return v ? "*" + std::string(T::element_type::recordName) : "<nil>";
  } else {
    return Stringify(std::any(v));
  }
}

// Typed values: the text String() shows is taken from the static type. A string literal is
// stored as std::string.
template <class T>
concept TypedValue = !std::is_same_v<std::decay_t<T>, std::any>;

template <TypedValue T>
Ctx WithValue(const Ctx& parent, Key key, T value) {
  if constexpr (std::is_convertible_v<T, std::string_view> && !std::is_same_v<T, std::nullptr_t>) {
    std::string s{std::string_view(value)};
    std::string text = s;
    return detail::withValueText(parent, std::move(key), std::any(std::move(s)), std::move(text));
  } else {
    std::string text = Stringify(value);
    return detail::withValueText(parent, std::move(key), std::any(std::move(value)),
                                 std::move(text));
  }
}

}  // namespace context
