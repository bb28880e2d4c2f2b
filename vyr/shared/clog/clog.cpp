#include "vyr/shared/clog/clog.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/errors/clip.hpp"
#include "platform/errors/escape.hpp"
#include "platform/lifetime/immortal.hpp"
#include "platform/os/os.hpp"
#include "platform/utf8/utf8.hpp"
#include "vyr/shared/clog/detail.hpp"

namespace clog {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames{"panic", "fatal", "error", "warning",
                                                      "info",  "debug", "trace"};

// Process-wide state. Allocated once and never destroyed, so that the detached level watcher
// and late callers never meet a destroyed object at exit.
struct State {
  std::mutex initMu;  // one initialisation at a time; guards source and watcherStarted
  std::shared_ptr<LevelSource> source;
  bool watcherStarted = false;
  std::atomic<bool> initialised{false};

  std::mutex levelMu;  // orders changes of level against the gate
  std::atomic<int> level{static_cast<int>(Level::Info)};

  std::mutex writeMu;  // one line at a time
  std::atomic<int> fd{STDOUT_FILENO};

  std::atomic<std::uint64_t> generation{0};  // bumped by ResetForTesting
};

State& state() {
  static lifetime::Immortal<State> s;  // lines may still be logged from threads at exit
  return *s;
}

// Set while this thread initialises. The level source may log (the tree client does while it
// connects): such calls use the level as it stands instead of initialising again.
thread_local bool tInitialising = false;

void setLevel(Level level) {
  State& s = state();
  std::lock_guard lock(s.levelMu);
  s.level.store(static_cast<int>(level), std::memory_order_relaxed);
  if (s.initialised.load(std::memory_order_relaxed)) {
    detail::gate.store(static_cast<int>(level), std::memory_order_relaxed);
  }
}

void markInitialised() {
  State& s = state();
  std::lock_guard lock(s.levelMu);
  s.initialised.store(true, std::memory_order_release);
  detail::gate.store(s.level.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void writeAll(int fd, std::string_view data, int& err) {
  err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : EIO;
      return;
    }
  }
}

void writeLine(std::string_view line) {
  State& s = state();
  int err = 0;
  {
    std::lock_guard lock(s.writeMu);
    writeAll(s.fd.load(std::memory_order_relaxed), line, err);
  }
  if (err != 0) {
    // The output is named /dev/stdout whatever descriptor it is (the name Go gives standard
    // output), so the report reads the same on every build.
    std::string report = "Failed to write to log, write /dev/stdout: " + os::ErrnoText(err) + "\n";
    int ignored = 0;
    writeAll(STDERR_FILENO, report, ignored);
  }
}

std::string sourceText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  std::string_view function = loc.function_name();
  std::string text;
  if (file.empty()) {
    text = "???";
  } else {
    const std::size_t slash = file.rfind('/');
    text = slash == std::string_view::npos ? file : file.substr(slash + 1);
  }
  text += ':';
  text += function.empty() ? std::string("???") : detail::functionName(function);
  text += ':';
  text += std::to_string(file.empty() ? 0 : loc.line());
  return text;
}

// The most of a message one line carries: whatever a caller or a peer managed to get into a
// message, one line stays this short (the cut mark says how much was left out).
constexpr std::size_t kLineMessageBytes = 16 << 10;

// Writes a line at level when the current level allows it. Never initialises.
void emit(Level level, std::string_view msg, const std::source_location& loc) {
  const int current = state().level.load(std::memory_order_relaxed);
  if (static_cast<int>(level) > current) return;
  std::string line = "level=";
  utf8::AppendQuoted(line, LevelName(level));
  if (!msg.empty()) {
    line += " msg=";
    if (msg.size() > kLineMessageBytes) {
      utf8::AppendQuoted(line, errors::Clip(msg, kLineMessageBytes));
    } else {
      utf8::AppendQuoted(line, msg);
    }
  }
  if (current == static_cast<int>(Level::Debug)) {
    line += " source=";
    utf8::AppendQuoted(line, sourceText(loc));
  }
  line += '\n';
  writeLine(line);
}

std::optional<Level> parseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "warn") return Level::Warning;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

void watchLevel(std::shared_ptr<LevelQueue> updates, std::uint64_t generation) {
  // Ends when the queue closes; a closed queue has nothing more to say.
  while (std::optional<std::string> text = updates->Next()) {
    if (state().generation.load() != generation) return;
    (void)SetLogLevel(*text);
  }
}

// Runs with initMu held.
void initLocked() {
  State& s = state();
  if (s.initialised.load(std::memory_order_acquire)) return;
  LevelFetch fetch =
      s.source ? s.source->GetLogLevelW() : LevelFetch{.err = errors::New("no log level source")};
  if (fetch.err) {
    // Unreachable tree: show everything until a fetch succeeds.
    setLevel(Level::Debug);
    return;
  }
  (void)SetLogLevel(fetch.level);
  if (fetch.updates && !s.watcherStarted) {
    s.watcherStarted = true;
    std::thread([updates = std::move(fetch.updates), generation = s.generation.load()]() mutable {
      (void)errors::RunCatching("log-level watcher",
                                [&] { watchLevel(std::move(updates), generation); });
    }).detach();
  }
  markInitialised();
}

}  // namespace

std::string_view LevelName(Level level) noexcept {
  const auto i = static_cast<std::size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : std::string_view("unknown");
}

void SetLevelSource(std::shared_ptr<LevelSource> source) {
  State& s = state();
  std::lock_guard lock(s.initMu);
  s.source = std::move(source);
}

errors::error SetLogLevel(std::string_view level) {
  if (std::optional<Level> parsed = parseLevel(level)) {
    setLevel(*parsed);
    return nullptr;
  }
  std::string text = "not a valid log Level: ";
  utf8::AppendQuoted(text, level);
  errors::error err = errors::New(std::move(text));
  setLevel(Level::Error);
  // Written directly: this runs inside the initialisation too, where a facade call would
  // initialise again.
  emit(Level::Error, "Set to default log level Error", std::source_location::current());
  return err;
}

void ClogInit() {
  if (tInitialising) return;
  State& s = state();
  std::lock_guard lock(s.initMu);
  struct Mark {
    Mark() { tInitialising = true; }
    ~Mark() { tInitialising = false; }
  } mark;
  initLocked();
}

Level GetLevel() noexcept {
  return static_cast<Level>(state().level.load(std::memory_order_relaxed));
}

void SetOutputForTesting(int fd) {
  state().fd.store(fd);
}

void ResetForTesting() {
  State& s = state();
  std::lock_guard initLock(s.initMu);
  std::lock_guard levelLock(s.levelMu);
  s.source.reset();
  s.watcherStarted = false;
  s.generation.fetch_add(1);
  s.initialised.store(false);
  s.level.store(static_cast<int>(Level::Info));
  detail::gate.store(detail::kUninitialised);
}

namespace detail {

void log(Level level, const std::source_location& loc, BuildFn build, const void* ctx) {
  State& s = state();
  if (!s.initialised.load(std::memory_order_acquire)) ClogInit();  // no-op when re-entered
  if (static_cast<int>(level) > s.level.load(std::memory_order_relaxed)) return;
  std::string msg;
  build(msg, ctx);
  emit(level, msg, loc);
}

void exitFatal() {
  std::_Exit(1);
}

}  // namespace detail
}  // namespace clog
