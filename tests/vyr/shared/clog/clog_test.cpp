/*
 * Tests the clog logger by giving it a fake level source, making log calls and reading back the
 * lines written to a temporary file. Each test starts from ResetForTesting with a fresh tmpfile
 * set as output. Install passes a FakeSource to SetLevelSource. Its GetLogLevelW returns the
 * starting level together with a FakeQueue, from which the logger's watcher takes later level
 * values. The tests expect the first log call to fetch the level, and to do so once even when
 * threads race. They also expect queue values to change the level and failed fetches to fall back
 * to Debug and retry. Message formatting, level parsing, Fatal's exit, write-failure reporting and
 * whole lines under concurrency are checked too.
 */
#include "vyr/shared/clog/clog.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

namespace clog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The level node's later values, handed over one at a time.
class FakeQueue : public LevelQueue {
 public:
  // Wakes every waiter, which covers both a watcher blocked in Next and a test blocked in
  // WaitApplied.
  void Push(std::string text) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(text));
    cv_.notify_all();
  }
  // After Close, Next returns nullopt once the queued items are used up, which lets TearDown end
  // the watcher.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Counts the call and records the caller's thread before blocking, and notifies so WaitApplied
  // sees the new count. Values come out in push order, and nullopt is returned only when the queue
  // is closed and empty.
  std::optional<std::string> Next() override {
    std::unique_lock lock(mu_);
    ++nextCalls_;
    readers_.insert(std::this_thread::get_id());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::string text = std::move(items_.front());
    items_.pop_front();
    return text;
  }
  // Waits until the watcher has applied n values and is waiting for more.
  void WaitApplied(int n) {
    std::unique_lock lock(mu_);
    // With n=1, the second Next call shows the first value was handed back and the watcher has
    // come back for more.
    cv_.wait(lock, [&] { return nextCalls_ > n; });
  }
  // Counts the distinct threads that have ever called Next, so a second watcher would raise it
  // above one.
  std::size_t Readers() {
    std::lock_guard lock(mu_);
    return readers_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
  int nextCalls_ = 0;
  std::set<std::thread::id> readers_;
};

class FakeSource : public LevelSource {
 public:
  explicit FakeSource(std::string level) : level_(std::move(level)) {}

  // Every call is counted, failing ones included. When slow is set it sleeps before taking the
  // lock, so concurrent first calls overlap inside the fetch. A set error is returned instead of
  // the level.
  LevelFetch GetLogLevelW() override {
    ++fetches;
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race
    std::lock_guard lock(mu_);
    if (err_) return {.err = err_};
    return {.level = level_, .updates = queue};
  }
  // Passing nullptr clears the failure, so the next fetch succeeds.
  void Fail(errors::error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }

  // The same queue is returned by every fetch, so values the test pushes reach whichever watcher
  // read it.
  const std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  // Atomic because several threads may fetch at once.
  std::atomic<int> fetches{0};
  bool slow = false;

 private:
  std::mutex mu_;
  std::string level_;
  errors::error err_;
};

// Builds the expected text of one line without its newline, with the message inserted unescaped:
// line("info", "x") gives level="info" msg="x". An empty msg or source is left out.
std::string line(std::string_view level, std::string_view msg, std::string_view source = "") {
  std::string l = "level=\"" + std::string(level) + "\"";
  if (!msg.empty()) l += " msg=\"" + std::string(msg) + "\"";
  if (!source.empty()) l += " source=\"" + std::string(source) + "\"";
  return l;
}

class ClogTest : public ::testing::Test {
 protected:
  // Resetting first keeps logger state from earlier tests, including an installed source, out of
  // this one.
  void SetUp() override {
    ResetForTesting();
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    SetOutputForTesting(fileno(out_));
  }
  void TearDown() override {
    // The queue is closed before the reset so a watcher blocked in Next gets nullopt. Output is
    // moved back to standard output before the file is closed, so no later write goes to its
    // descriptor.
    if (source_) source_->queue->Close();  // lets the watcher end
    ResetForTesting();
    SetOutputForTesting(STDOUT_FILENO);
    std::fclose(out_);
  }
  // Lets one test run several cases, each against a fresh logger and an empty file.
  void Restart() {
    TearDown();
    SetUp();
  }
  // Keeps the source in source_ so TearDown can close its queue.
  FakeSource& Install(std::string level) {
    source_ = std::make_shared<FakeSource>(std::move(level));
    SetLevelSource(source_);
    return *source_;
  }
  // pread from offset 0 ignores the FILE position, so Lines can be called repeatedly with the same
  // result. A trailing piece without a newline fails the test but is still returned.
  std::vector<std::string> Lines() {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fileno(out_), buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < all.size();) {
      std::size_t nl = all.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "unterminated line";
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  std::FILE* out_ = nullptr;
  std::shared_ptr<FakeSource> source_;
};

// One call of each kind, each on its own line; returns the line number of the first.
unsigned emitAll() {
  // The +1 points at the first log call on the next line. Expected source fields use first plus
  // the call's index, so the six calls must stay on consecutive lines.
  const unsigned first = std::source_location::current().line() + 1;
  Error("e");
  Warn("w");
  Info("i");
  Debug("d");
  LogFields{.module = "MGMT", .action = "READ", .err = nullptr}.Infof("%s-%d", "f", 1);
  LogFields{.module = "MGMT", .action = "READ", .err = nullptr}.Debug("t");
  return first;
}

TEST_F(ClogTest, LevelFromTheNodeDecidesTheLines) {
  struct Case {
    std::string_view node;
    Level level;
    // Lines written, each with the index of its call in emitAll (-1: not one of them).
    std::vector<std::pair<std::string, int>> lines;
  };
  // Each pair holds an expected line and the index of its call in emitAll.
  const std::pair<std::string, int> e{line("error", "e"), 0}, w{line("warning", "w"), 1},
      i{line("info", "i"), 2}, d{line("debug", "d"), 3}, f{line("info", "f-1"), 4},
      t{line("debug", "t"), 5};
  // Names match regardless of case. "verbose" is no level, so it yields Error and first writes the
  // default-level line.
  const Case cases[]{
      {"DEBUG", Level::Debug, {e, w, i, d, f, t}},
      {"trace", Level::Trace, {e, w, i, d, f, t}},
      {"Info", Level::Info, {e, w, i, f}},
      {"warn", Level::Warning, {e, w}},
      {"error", Level::Error, {e}},
      {"panic", Level::Panic, {}},
      {"verbose", Level::Error, {{line("error", "Set to default log level Error"), -1}, e}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    Restart();
    Install(std::string(c.node));
    const unsigned first = emitAll();
    EXPECT_EQ(GetLevel(), c.level);
    std::vector<std::string> want;
    for (const auto& [text, call] : c.lines) {
      // Only at Debug do lines get a source suffix, so Trace lines carry none. The default-level
      // line (index -1) never has one either.
      if (c.level != Level::Debug || call < 0) {
        want.push_back(text);
      } else {
        want.push_back(text + " source=\"clog_test.cpp:clog::{anonymous}::emitAll:" +
                       std::to_string(first + call) + "\"");
      }
    }
    EXPECT_THAT(Lines(), ElementsAreArray(want));
  }
}

TEST_F(ClogTest, SourceNamesTheCallingTest) {
  Install("debug");
  // at is the line of the Infof call below. The source field joins the file's base name, the
  // qualified function that called, and that line.
  const unsigned at = std::source_location::current().line() + 1;
  Infof("x");
  EXPECT_THAT(Lines(), ElementsAre(line("info", "x",
                                        "clog_test.cpp:clog::{anonymous}::ClogTest_"
                                        "SourceNamesTheCallingTest_Test::TestBody:" +
                                            std::to_string(at))));
}

TEST_F(ClogTest, MessagesAndQuoting) {
  struct Case {
    std::string_view name;
    std::function<void()> call;
    std::string want;
  };
  const std::string fmt = "%s=%d";
  // Expected forms: line feeds, quotes and backslashes are escaped, and an empty message drops the
  // msg field. A blank goes only between two adjacent non-text arguments, so "a",1,2,"b",3 gives
  // a1 2b3. Error values print their text.
  const Case cases[]{
      {"single text", [] { Info("Starting VYR dashboard"); },
       "level=\"info\" msg=\"Starting VYR dashboard\""},
      {"line feed", [] { Info("first\nsecond\n"); }, R"(level="info" msg="first\nsecond\n")"},
      {"quotes and backslash", [] { Warn("say \"x\\y\""); },
       R"(level="warning" msg="say \"x\\y\"")"},
      {"empty message", [] { Info(""); }, R"(level="info")"},
      {"blank only between non-texts", [] { Info("a", 1, 2, "b", 3); },
       R"(level="info" msg="a1 2b3")"},
      {"non-text first", [] { Error(1, 2, "c"); }, R"(level="error" msg="1 2c")"},
      {"error value", [] { Error(errors::New("boom"), 7); }, R"(level="error" msg="boom 7")"},
      {"format", [&] { Infof(fmt, "k", 3); }, R"(level="info" msg="k=3")"},
      {"tagged format with error",
       [] {
         // Only the formatted message appears; the module, action and err fields of LogFields do
         // not show in the line.
         LogFields{.module = "REST", .action = "INIT", .err = errors::New("e")}.Errorf(
             "bind %s: %v", ":8080", errors::New("in use"));
       },
       R"(level="error" msg="bind :8080: in use")"},
  };
  Install("info");
  std::vector<std::string> want;
  for (const auto& c : cases) {
    c.call();
    want.push_back(c.want);
  }
  EXPECT_THAT(Lines(), ElementsAreArray(want));
}

TEST_F(ClogTest, WatchQueueChangesTheLevel) {
  // The level starts at error. Once "info" is applied, info lines show. "verbose" resets the level
  // to Error and writes the default-level line. A fetch count of 1 shows queue values do not cause
  // a new fetch.
  FakeSource& src = Install("error");
  Info("hidden");
  src.queue->Push("info");
  src.queue->WaitApplied(1);
  Info("shown");
  src.queue->Push("verbose");
  src.queue->WaitApplied(2);
  Info("hidden again");
  EXPECT_EQ(GetLevel(), Level::Error);
  EXPECT_THAT(Lines(),
              ElementsAre(line("info", "shown"), line("error", "Set to default log level Error")));
  EXPECT_EQ(src.fetches, 1);
}

TEST_F(ClogTest, FailedFetchShowsDebugAndRetriesAtEveryCall) {
  // While the fetch fails the level is Debug and each call fetches again, so two calls make two
  // fetches. After the failure is cleared, the third call's fetch gives error and no more fetches
  // follow. StartsWith allows for the source suffix on these lines.
  FakeSource& src = Install("error");
  src.Fail(errors::New("zk: could not connect to a server"));
  Debug("first");
  EXPECT_EQ(GetLevel(), Level::Debug);
  Info("second");
  EXPECT_EQ(src.fetches, 2);

  src.Fail(nullptr);
  Info("third");  // this call's fetch succeeds: level error, not written
  Info("fourth");
  EXPECT_EQ(src.fetches, 3);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith(line("debug", "first") + " source=\"clog_test.cpp:"));
  EXPECT_THAT(lines[1], StartsWith(line("info", "second") + " source=\"clog_test.cpp:"));
}

TEST_F(ClogTest, NoSourceActsLikeAFailedFetch) {
  // With no source installed, the first call acts as a failed fetch: the level becomes Debug and
  // the line is written.
  Debug("still written");
  EXPECT_EQ(GetLevel(), Level::Debug);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], StartsWith(line("debug", "still written")));
}

// The tree client logs while it connects, from inside the level fetch.
class LoggingSource : public FakeSource {
 public:
  using FakeSource::FakeSource;
  // Logs from inside the fetch, so a log call re-enters the logger while its first call is still
  // fetching.
  LevelFetch GetLogLevelW() override {
    Info("connecting");
    return FakeSource::GetLogLevelW();
  }
};

TEST_F(ClogTest, SourceMayLogWhileFetching) {
  auto src = std::make_shared<LoggingSource>("warn");
  source_ = src;
  SetLevelSource(src);
  // The nested "connecting" line is written, but "first call" itself is hidden by the fetched warn
  // level. One fetch shows the nested call did not start a second one.
  Info("first call");  // the fetch happens here; its level hides this line
  Warn("second call");
  EXPECT_EQ(src->fetches, 1);
  EXPECT_THAT(Lines(), ElementsAre(line("info", "connecting"), line("warning", "second call")));
}

TEST_F(ClogTest, ConcurrentFirstCallsInitialiseOnce) {
  // Eight threads make the first call at once with the slow fetch widening the overlap. The test
  // expects one fetch, all eight lines at info and a single queue reader.
  FakeSource& src = Install("info");
  src.slow = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { Info("t"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(src.fetches, 1);
  EXPECT_EQ(Lines().size(), 8u);
  src.queue->Push("debug");
  src.queue->WaitApplied(1);
  EXPECT_EQ(src.queue->Readers(), 1u);  // a single watcher
  EXPECT_EQ(GetLevel(), Level::Debug);
}

TEST_F(ClogTest, SetLogLevelParsesNamesIgnoringCase) {
  struct Case {
    std::string_view text;
    Level level;
    std::string_view err;  // empty: no error
  };
  const Case cases[]{
      {"panic", Level::Panic, ""},
      {"FATAL", Level::Fatal, ""},
      {"Error", Level::Error, ""},
      {"warn", Level::Warning, ""},
      {"WARNING", Level::Warning, ""},
      {"info", Level::Info, ""},
      {"dEbUg", Level::Debug, ""},
      {"trace", Level::Trace, ""},
      {"verbose", Level::Error, R"(not a valid log Level: "verbose")"},
      {"", Level::Error, R"(not a valid log Level: "")"},
      {" info", Level::Error, R"(not a valid log Level: " info")"},
  };
  std::size_t invalid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting each case at trace makes a failed parse visible as the move to Error.
    SetLogLevel("trace");
    errors::error err = SetLogLevel(c.text);
    EXPECT_EQ(GetLevel(), c.level);
    EXPECT_EQ(err ? err->Error() : "", c.err);
    if (err) ++invalid;
  }
  // Each invalid name leaves its line; nothing else is written.
  EXPECT_THAT(Lines(), ::testing::Each(line("error", "Set to default log level Error")));
  EXPECT_EQ(Lines().size(), invalid);
}

TEST_F(ClogTest, FatalAlwaysExitsWithStatusOne) {
  // threadsafe runs the death-test child by re-executing the binary, the style gtest provides for
  // programs that may have threads. The child writes to stderr so the matcher can see the fatal
  // line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetOutputForTesting(STDERR_FILENO);
        Install("error");
        Fatal("giving up: ", 42);
      },
      ::testing::ExitedWithCode(1), HasSubstr(R"(level="fatal" msg="giving up: 42")"));
  // At panic the Fatal line is hidden, yet the exit code is still 1.
  EXPECT_EXIT(
      {
        SetOutputForTesting(STDERR_FILENO);
        Install("panic");
        Info("init");
        Fatal("quiet");
      },
      ::testing::ExitedWithCode(1), ::testing::Not(HasSubstr("quiet")));
}

TEST_F(ClogTest, WriteFailureIsReportedOnStandardError) {
  Install("info");
  // Every write to /dev/full fails with no space left. The logger is expected to report this once
  // on stderr with this fixed text and to return normally.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  SetOutputForTesting(full);
  ::testing::internal::CaptureStderr();
  Info("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, write /dev/stdout: no space left on device\n");
  ::close(full);
}

TEST_F(ClogTest, ConcurrentLinesStayWhole) {
  Install("info");
  // Four threads each log 200 lines of one letter repeated 300 times; every line read back must be
  // one whole message.
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string msg(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Info(msg);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> seen(kThreads);
  for (const std::string& l : Lines()) {
    // The message starts at index 18 (after level="info" msg="), so index 20 is one of its letters
    // and names the writing thread.
    const char c = l.size() > 20 ? l[20] : '?';
    ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads) << l;
    EXPECT_EQ(l, line("info", std::string(300, c)));
    ++seen[c - 'a'];
  }
  EXPECT_THAT(seen, ::testing::Each(kLines));
}

}  // namespace
}  // namespace clog
