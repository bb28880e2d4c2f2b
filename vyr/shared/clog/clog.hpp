#pragma once
// The logging facade. Every component logs through these calls: one line of quoted key=value
// pairs per call on standard output, written only when the current level allows it. The level
// comes from a node of the configuration tree, fetched on first use and followed afterwards.
//
//   clog::Info("Starting VYR dashboard");
//   const clog::LogFields fields{.module = "REST", .action = "INIT", .err = err};
//   fields.Errorf("bind %s: %v", addr, err);
//
// A call below the current level costs one relaxed atomic load and a compare: nothing is
// formatted and nothing allocated. The caller's location (the "source" field at debug level)
// is taken from a defaulted std::source_location on the first parameter, so calls stay plain
// function calls.

#include <atomic>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/errors/errors.hpp"
#include "platform/gofmt/gofmt.hpp"

// GCC knows "clog" as the C99 complex logarithm built-in and warns where a namespace first
// takes that name; the package keeps its name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
#endif
namespace clog {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace clog {

// In order of increasing detail.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level) noexcept;

// The later values of the level node, in the order they arrive.
class LevelQueue {
 public:
  virtual ~LevelQueue() = default;
  // Blocks until the next value arrives; nullopt once the queue is closed.
  virtual std::optional<std::string> Next() = 0;
};

// The answer of a level fetch: the node's current text and the queue of its later values,
// or an error when the node cannot be read.
struct LevelFetch {
  std::string level{};
  std::shared_ptr<LevelQueue> updates{};
  errors::error err{};
};

// Where the level comes from (the configuration tree in the service).
class LevelSource {
 public:
  virtual ~LevelSource() = default;
  virtual LevelFetch GetLogLevelW() = 0;
};

// Installs the level source used by the next initialisation. Without one, every fetch fails.
void SetLevelSource(std::shared_ptr<LevelSource> source);

// Sets the current level from its name, ignoring case: "panic", "fatal", "error", "warn" or
// "warning", "info", "debug", "trace". Any other text sets the level to error, logs
// "Set to default log level Error" and returns `not a valid log Level: "<text>"`.
errors::error SetLogLevel(std::string_view level);

// Fetches the level and starts following the node. A failed fetch leaves the level at debug
// and the facade uninitialised, so that the next call tries again. Every call of the facade
// runs this first until it succeeds; once it has, it does nothing.
void ClogInit();

// The current level.
Level GetLevel() noexcept;

// For tests only: write lines to fd instead of standard output (1), and forget all state
// (level, source, initialisation; a running level watcher stops applying values).
void SetOutputForTesting(int fd);
void ResetForTesting();

namespace detail {

// The level below which calls return at once; above every level while uninitialised, so
// that calls take the slow path and initialise first.
inline constexpr int kUninitialised = 0x7f;
inline constinit std::atomic<int> gate{kUninitialised};

inline bool skip(Level level) noexcept {
  return static_cast<int>(level) > gate.load(std::memory_order_relaxed);
}

// Initialises if needed, checks the level again and, when it allows, writes the line whose
// message build(msg, ctx) appends.
using BuildFn = void (*)(std::string& msg, const void* ctx);
void log(Level level, const std::source_location& loc, BuildFn build, const void* ctx);
[[noreturn]] void exitFatal();

// Whether T prints as a text (gofmt's string kind): Sprint adds no blank next to a text, only
// between two neighbours that are both not texts.
template <class T>
inline constexpr bool kIsText = requires {
  requires gofmt::Formatter<T>::stringKind;
};

// An already printed value that is not a text; it keeps the blanks a text would not get.
struct Printed {
  std::string text;
  std::string String() const { return text; }
};

template <class F>
void logWith(Level level, const std::source_location& loc, const F& build) {
  log(
      level, loc, [](std::string& msg, const void* ctx) { (*static_cast<const F*>(ctx))(msg); },
      &build);
}

}  // namespace detail

// Whether a line at level may be written; false means it certainly will not be, so a caller
// can skip building what the line would say. One relaxed atomic load.
inline bool Enabled(Level level) noexcept {
  return !detail::skip(level);
}

// The first value of a value call. It carries the caller's location, and stands for the value
// by reference: it lives only as long as the call's full expression.
class Value {
 public:
  template <class T>
  Value(const T& value, std::source_location loc = std::source_location::current()) noexcept
      : ptr_(static_cast<const void*>(&value)),
        append_(&appendOne<T>),
        isText_(detail::kIsText<T>),
        loc_(loc) {}

  void AppendTo(std::string& out) const { append_(out, ptr_); }
  bool IsText() const noexcept { return isText_; }
  const std::source_location& Location() const noexcept { return loc_; }

 private:
  template <class T>
  static void appendOne(std::string& out, const void* p) {
    gofmt::Append(out, "%v", *static_cast<const T*>(p));
  }

  const void* ptr_;
  void (*append_)(std::string&, const void*);
  bool isText_;
  std::source_location loc_;
};

// The format of a format call, with the caller's location.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text, std::source_location loc = std::source_location::current())
  noexcept : text(text), loc(loc) {}

  std::string_view text;
  std::source_location loc;
};

namespace detail {

// The message of a value call: the values printed with %v in order, a blank between two
// neighbours that are both not texts (gofmt::Sprint).
template <class... A>
[[gnu::noinline]] void logValues(Level level, const Value& first, const A&... rest) {
  logWith(level, first.Location(), [&](std::string& msg) {
    if constexpr (sizeof...(A) == 0) {
      first.AppendTo(msg);
    } else {
      std::string head;
      first.AppendTo(head);
      if (first.IsText()) {
        msg = gofmt::Sprint(head, rest...);
      } else {
        msg = gofmt::Sprint(Printed{std::move(head)}, rest...);
      }
    }
  });
}

template <class... A>
[[gnu::noinline]] void logFormat(Level level, const Format& format, const A&... args) {
  logWith(level, format.loc, [&](std::string& msg) { gofmt::Append(msg, format.text, args...); });
}

}  // namespace detail

// Calls without tags.

// Writes the line when the level allows it, then always ends the process with status 1.
template <class... A>
[[noreturn]] void Fatal(Value first, const A&... rest) {
  if (!detail::skip(Level::Fatal)) detail::logValues(Level::Fatal, first, rest...);
  detail::exitFatal();
}

template <class... A>
void Error(Value first, const A&... rest) {
  if (detail::skip(Level::Error)) return;
  detail::logValues(Level::Error, first, rest...);
}

template <class... A>
void Warn(Value first, const A&... rest) {
  if (detail::skip(Level::Warning)) return;
  detail::logValues(Level::Warning, first, rest...);
}

template <class... A>
void Info(Value first, const A&... rest) {
  if (detail::skip(Level::Info)) return;
  detail::logValues(Level::Info, first, rest...);
}

template <class... A>
void Debug(Value first, const A&... rest) {
  if (detail::skip(Level::Debug)) return;
  detail::logValues(Level::Debug, first, rest...);
}

template <class... A>
void Errorf(Format format, const A&... args) {
  if (detail::skip(Level::Error)) return;
  detail::logFormat(Level::Error, format, args...);
}

template <class... A>
void Infof(Format format, const A&... args) {
  if (detail::skip(Level::Info)) return;
  detail::logFormat(Level::Info, format, args...);
}

template <class... A>
void Debugf(Format format, const A&... args) {
  if (detail::skip(Level::Debug)) return;
  detail::logFormat(Level::Debug, format, args...);
}

// Calls with tags: the component (module), its activity (action) and the error at hand.
// The tags are literals. The line does not show them: they name the call site in the code.
struct LogFields {
  std::string_view module{};
  std::string_view action{};
  errors::error err{};

  template <class... A>
  void Error(Value first, const A&... rest) const {
    clog::Error(first, rest...);
  }
  template <class... A>
  void Info(Value first, const A&... rest) const {
    clog::Info(first, rest...);
  }
  template <class... A>
  void Debug(Value first, const A&... rest) const {
    clog::Debug(first, rest...);
  }
  template <class... A>
  void Errorf(Format format, const A&... args) const {
    clog::Errorf(format, args...);
  }
  template <class... A>
  void Infof(Format format, const A&... args) const {
    clog::Infof(format, args...);
  }
  template <class... A>
  void Debugf(Format format, const A&... args) const {
    clog::Debugf(format, args...);
  }
};

}  // namespace clog
