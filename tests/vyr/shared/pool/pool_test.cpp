/*
 * Exercises WorkerPool through its log output and a Recorder that every task reports to. A Job
 * notes when it starts and finishes, and a shared future can hold a job open so later submissions
 * pile up behind the one busy worker. LogCapture lines are then compared in exact order. Do starts
 * the manager and workers under a pool name, Submit feeds tasks in, and Stop or Abort ends them.
 * The death test shows that Do after a shutdown ends the process. Two helpers drop or normalise
 * log lines whose text varies from run to run.
 */
#include "vyr/shared/pool/pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/record/record.hpp"
#include "tests/support/log_capture.hpp"

namespace pool {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::LogCapture;
using testsupport::LogLine;

// What the tasks of a test did, in order.
class Recorder {
 public:
  // Notifies every waiter because WaitStarted and WaitFinished share one condition variable with
  // different predicates.
  void Started(int id) {
    std::lock_guard lock(mu_);
    started_.insert(id);
    cv_.notify_all();
  }
  // Keeps completion order and the largest argument count seen, so a test can check that tasks ran
  // with an empty argument list.
  void Finished(int id, std::size_t args) {
    std::lock_guard lock(mu_);
    finished_.push_back(id);
    maxArgs_ = std::max(maxArgs_, args);
    cv_.notify_all();
  }
  // The predicate is checked before the first wait, so a start that happened before this call
  // returns at once and spurious wakeups are ignored.
  void WaitStarted(int id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_.count(id) > 0; });
  }
  // Waits for at least n finishes in total, whichever ids they are.
  void WaitFinished(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_.size() >= n; });
  }
  // Returns a copy taken under the lock, so the caller can inspect it while workers keep running.
  std::vector<int> FinishedIds() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::size_t MaxArgs() {
    std::lock_guard lock(mu_);
    return maxArgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // A set, since WaitStarted only needs to know whether an id has begun.
  std::set<int> started_;
  std::vector<int> finished_;
  std::size_t maxArgs_ = 0;
};

// A task that records its run; with a gate it finishes only once the gate opens.
struct Job : Task {
  // A default shared_future is not valid, so a Job without a gate runs straight through.
  Job(int id, Recorder* rec, std::shared_future<void> gate = {})
      : ID(id), rec(rec), gate(std::move(gate)) {}

  // The start is recorded before the gate wait, so a test knows the worker is occupied by this job
  // while it stays blocked.
  void Execute(const std::vector<std::any>& args) override {
    rec->Started(ID);
    if (gate.valid()) gate.wait();
    rec->Finished(ID, args.size());
  }
  // Inline prints the fields listed by recordFields, giving {7} and {ID:7} in the printing test.
  void Format(gofmt::State& st) const override { st.Inline(*this); }

  int ID;
  Recorder* rec;
  std::shared_future<void> gate;

  static constexpr std::string_view recordName = "pooltest.Job";
  // Only ID is listed, so the Recorder pointer and the gate never appear in printed tasks or log
  // lines.
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("ID", "id", &Job::ID));
  }
};

// A task that declares no printable form.
struct Bare : Task {
  // With no fields declared it prints as {}, and a reference to it prints as &{}.
  void Execute(const std::vector<std::any>&) override {}
};

// Takes lines by value and removes every line whose message contains any of the fragments. The
// caller's vector is left untouched.
std::vector<LogLine> without(std::vector<LogLine> lines,
                             std::initializer_list<std::string_view> parts) {
  std::erase_if(lines, [&](const LogLine& l) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return l.msg.find(p) != std::string::npos; });
  });
  return lines;
}

// The worker's "Elapsed time" lines carry a Go duration; they become "<d>" once checked.
std::vector<LogLine> elapsedChecked(std::vector<LogLine> lines) {
  // Accepts one or more number-unit pairs, such as 12.3µs or 1m2.5s, ending in a line feed. Group
  // 1 keeps the text up to the colon, so "P#1: Elapsed time:12.3µs\n" becomes "P#1: Elapsed
  // time:<d>\n".
  static const std::regex kElapsed(R"(^(.*Elapsed time:)([0-9]+(\.[0-9]+)?(h|m|s|ms|µs|ns))+\n$)");
  for (LogLine& l : lines) {
    if (l.msg.find("Elapsed time:") == std::string::npos) continue;
    std::smatch m;
    // A duration line that does not match fails the test and shows the original message.
    EXPECT_TRUE(std::regex_match(l.msg, m, kElapsed)) << l.msg;
    l.msg = m[1].str() + "<d>\n";
  }
  return lines;
}

// A TaskRef printed directly gets & before the value form, while a dereferenced task prints as the
// bare value.
TEST(TaskPrinting, ReferencesPrintAsPointersToTheTaskValue) {
  Recorder rec;
  const TaskRef job = std::make_shared<Job>(7, &rec);
  const TaskRef bare = std::make_shared<Bare>();
  EXPECT_EQ(gofmt::Sprintf("%v", job), "&{7}");
  EXPECT_EQ(gofmt::Sprintf("%+v", job), "&{ID:7}");
  EXPECT_EQ(gofmt::Sprintf("%v %+v", *job, *job), "{7} {ID:7}");
  EXPECT_EQ(gofmt::Sprintf("%v %v", bare, *bare), "&{} {}");
  // Nested in a value, a reference prints as its address (as Go prints a nested pointer).
  EXPECT_THAT(gofmt::Sprintf("%v", std::vector<TaskRef>{job}),
              ::testing::MatchesRegex(R"(\[0x[0-9a-f]+\])"));
}

// Job 0 keeps the single worker busy, so jobs 2 and 3 must pass through the pending queue. The log
// therefore shows both the direct hand-over path and the pending path.
TEST(WorkerPool, OneBusyWorkerRunsTasksInArrivalOrder) {
  LogCapture log;
  Recorder rec;
  std::promise<void> open;
  {
    // The pool is destroyed at the end of this block, before the recorder and the log are
    // examined.
    WorkerPool p(1);
    p.Do("P");
    ASSERT_TRUE(p.Submit(std::make_shared<Job>(0, &rec, open.get_future().share())));
    rec.WaitStarted(0);
    // Job 1 is handed over at once because pending is empty (len=0). Jobs 2 and 3 are queued with
    // len=1 and len=2, as the manager lines below expect.
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(p.Submit(std::make_shared<Job>(id, &rec)));
    open.set_value();
    // All four finishes are awaited before Stop, because Stop drops anything still pending, as the
    // next test shows.
    rec.WaitFinished(4);
    p.Stop();
    EXPECT_TRUE(p.shutdownStarted());
    EXPECT_TRUE(p.shutdownCompleted());
  }
  EXPECT_THAT(rec.FinishedIds(), ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(rec.MaxArgs(), 0u);

  // Incoming counts the tasks received before this one, so job 3 logs Incoming=3. Outgoing counts
  // hand-overs including the current one. The Moved and Schduling lines carry no trailing line
  // feed, and the expectation matches their text exactly.
  const std::string m = "PendingQManager: ";
  EXPECT_THAT(
      log.Starting("PendingQManager:"),
      ElementsAre(
          LogLine{"debug", m + "Running on pool P :\n"},
          LogLine{"debug", m + "Incoming task: {ID:0} on pool P\n"},
          LogLine{"debug", m + "Immediately processing the task. len=0 Incoming=0 of pool P\n"},
          LogLine{"debug", m + "Moved task out of pending to taskQ. task=&{0} Outgoing=1 and "
                               "pending is 0 of pool P"},
          LogLine{"debug", m + "Incoming task: {ID:1} on pool P\n"},
          LogLine{"debug", m + "Immediately processing the task. len=0 Incoming=1 of pool P\n"},
          LogLine{"debug", m + "Incoming task: {ID:2} on pool P\n"},
          LogLine{"debug", m + "Queued the task in pending. len=1 Incoming=2 of pool P\n"},
          LogLine{"debug", m + "Incoming task: {ID:3} on pool P\n"},
          LogLine{"debug", m + "Queued the task in pending. len=2 Incoming=3 of pool P\n"},
          LogLine{"debug", m + "Moved task out of pending to taskQ. task=&{1} Outgoing=2 and "
                               "pending is 2 of pool P"},
          LogLine{
              "debug",
              m + "Schduling next task out of pending to taskQ. task=&{2} inq length=1 of pool P"},
          LogLine{"debug", m + "Moved task out of pending to taskQ. task=&{2} Outgoing=3 and "
                               "pending is 1 of pool P"},
          LogLine{
              "debug",
              m + "Schduling next task out of pending to taskQ. task=&{3} inq length=0 of pool P"},
          LogLine{"debug", m + "Moved task out of pending to taskQ. task=&{3} Outgoing=4 and "
                               "pending is 0 of pool P"},
          LogLine{"info",
                  "PendingQManager:: Input channel got closed, exiting. In tasks: 4, Out tasks: 4 "
                  "on pool P"}));

  // Selecting on P#1 catches both the pool's "Running: P#1" line and the worker's own lines.
  // Durations are normalised before the comparison.
  std::vector<LogLine> worker = elapsedChecked(log.Containing("P#1"));
  EXPECT_THAT(worker, ElementsAre(LogLine{"debug", "Running: P#1\n"},
                                  LogLine{"debug", "P#1: Received task:&{0} *task={0}\n"},
                                  LogLine{"debug", "P#1: Elapsed time:<d>\n"},
                                  LogLine{"debug", "P#1: Received task:&{1} *task={1}\n"},
                                  LogLine{"debug", "P#1: Elapsed time:<d>\n"},
                                  LogLine{"debug", "P#1: Received task:&{2} *task={2}\n"},
                                  LogLine{"debug", "P#1: Elapsed time:<d>\n"},
                                  LogLine{"debug", "P#1: Received task:&{3} *task={3}\n"},
                                  LogLine{"debug", "P#1: Elapsed time:<d>\n"},
                                  LogLine{"error", "P#1: taskQ closed. Out!\n"},
                                  LogLine{"error", "P#1: Total jobs processed 4\n"}));

  // With manager and worker lines removed, only the pool's own start and stop lines remain.
  EXPECT_THAT(without(log.Lines(), {"PendingQManager:", "P#1"}),
              ElementsAre(LogLine{"debug", "Started all (1) workers..\n"},
                          LogLine{"info", "Started PendingQManager.. P"},
                          LogLine{"info", "Received stop request"},
                          LogLine{"debug", "Everyone stopped!!"}));
}

// Stop runs on its own thread because it waits for the task in hand. The gate opens only after the
// DATALOSS line shows that Stop has begun and discarded the queue.
TEST(WorkerPool, StopDropsPendingTasksAndWaitsForTheTaskInHand) {
  LogCapture log;
  Recorder rec;
  std::promise<void> open;
  WorkerPool p(1);
  p.Do("P");
  ASSERT_TRUE(p.Submit(std::make_shared<Job>(0, &rec, open.get_future().share())));
  rec.WaitStarted(0);
  // 1 is held for the busy worker, 2 and 3 wait in the pending queue.
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(p.Submit(std::make_shared<Job>(id, &rec)));
  // This log line is the signal that both remaining jobs are queued, so the pending count read
  // next is stable.
  log.WaitFor("Queued the task in pending. len=2");
  EXPECT_EQ(p.GetPendingTaskCount(), 2);

  std::vector<int> finishedWhenStopReturned;
  std::thread stopper([&] {
    p.Stop();
    // Read as soon as Stop returns, to show that job 0 had already finished by then.
    finishedWhenStopReturned = rec.FinishedIds();
  });
  log.WaitFor("DATALOSS");
  open.set_value();
  stopper.join();

  // Job 1, held by the manager rather than queued, never runs either. Only the two queued jobs are
  // counted in the DATALOSS line.
  EXPECT_THAT(finishedWhenStopReturned, ElementsAre(0));
  EXPECT_THAT(rec.FinishedIds(), ElementsAre(0));
  EXPECT_EQ(p.GetPendingTaskCount(), 0);
  EXPECT_THAT(
      log.Starting("DATALOSS"),
      ElementsAre(LogLine{
          "error", "DATALOSS: 2 tasks pending in the in-memory queue of P. But, shutting down.."}));
  // The prefix "P#1: T" picks out the worker's total line, which counts only job 0.
  EXPECT_THAT(log.Starting("P#1: T"),
              ElementsAre(LogLine{"error", "P#1: Total jobs processed 1\n"}));
}

// Zero and negative counts behave alike: no worker starts and nothing is handed over. The first
// task is held by the manager and the other three are reported as lost.
TEST(WorkerPool, WithoutWorkersNothingRunsAndAllButTheHeldTaskAreLost) {
  for (const std::int64_t workers : {0, -3}) {
    SCOPED_TRACE(workers);
    LogCapture log;
    Recorder rec;
    WorkerPool p(workers);
    p.Do("P");
    for (int id = 0; id < 4; ++id) ASSERT_TRUE(p.Submit(std::make_shared<Job>(id, &rec)));
    p.Stop();

    EXPECT_THAT(rec.FinishedIds(), IsEmpty());
    EXPECT_EQ(log.Count("Running:"), 0);
    EXPECT_EQ(log.Count("Moved task"), 0);
    // The count is echoed as configured, so the start line reads -3 for a negative value.
    EXPECT_EQ(log.Count(gofmt::Sprintf("Started all (%v) workers..\n", workers)), 1);
    EXPECT_THAT(
        log.Starting("DATALOSS"),
        ElementsAre(LogLine{
            "error",
            "DATALOSS: 3 tasks pending in the in-memory queue of P. But, shutting down.."}));
  }
}

// Each of the three Stop calls logs the request, but the shutdown work runs once: one manager exit
// and one exit for each of the two workers.
TEST(WorkerPool, StopRunsTheShutdownOnce) {
  LogCapture log;
  WorkerPool p(2);
  p.Do("P");
  std::thread a([&] { p.Stop(); });
  std::thread b([&] { p.Stop(); });
  a.join();
  b.join();
  p.Stop();  // the token came back: this one does not wait forever

  EXPECT_TRUE(p.shutdownCompleted());
  EXPECT_EQ(log.Count("Received stop request"), 3);
  EXPECT_EQ(log.Count("Everyone stopped!!"), 1);
  EXPECT_EQ(log.Count("Input channel got closed"), 1);
  EXPECT_EQ(log.Count("taskQ closed. Out!"), 2);
}

// With 1ms ticks and no count ever changing, neither the manager nor the workers write a
// keep-alive line while idle.
TEST(WorkerPool, IdlePoolWritesNoKeepAliveLines) {
  LogCapture log;
  WorkerPool p(2, KeepAlive{.manager = 1ms, .worker = 1ms});
  p.Do("P");
  std::this_thread::sleep_for(30ms);  // many ticks of both
  p.Stop();
  EXPECT_EQ(log.Count("Waiting for work"), 0);
  EXPECT_EQ(log.Count("Total jobs processed:"), 0);
}

// After one task, a keep-alive report appears only when its counts differ from the previous
// report, so 30ms of further ticks add nothing.
TEST(WorkerPool, KeepAliveLinesFollowChangedCountsOnly) {
  LogCapture log;
  Recorder rec;
  WorkerPool p(1, KeepAlive{.manager = 1ms, .worker = 1ms});
  p.Do("P");
  ASSERT_TRUE(p.Submit(std::make_shared<Job>(0, &rec)));
  log.WaitFor("P#1: Total jobs processed: 1");
  log.WaitFor("inTaskCnt: 1, outTaskCnt: 1,");
  std::this_thread::sleep_for(30ms);  // many more ticks, no more changes
  p.Stop();

  EXPECT_THAT(log.Starting("P#1: Total jobs processed:"),
              ElementsAre(LogLine{"debug", "P#1: Total jobs processed: 1\n"}));
  const std::vector<LogLine> manager = log.Starting("PendingQManager: Waiting for work");
  ASSERT_FALSE(manager.empty());
  EXPECT_EQ(manager.back(), (LogLine{"debug",
                                     "PendingQManager: Waiting for work in the InternalQ..., "
                                     "inTaskCnt: 1, outTaskCnt: 1, pending in q 0 on pool P"}));
  // A tick between intake and hand-over may report 1/0 first; no report repeats.
  EXPECT_LE(manager.size(), 2u);
  EXPECT_EQ(std::set<std::string>({manager.front().msg, manager.back().msg}).size(),
            manager.size());
}

// Submit returns false before Do, for a null task, and after Stop. No refused task reaches the
// manager's log.
TEST(WorkerPool, SubmitIsRefusedOutsideARunningPool) {
  LogCapture log;
  Recorder rec;
  WorkerPool p(1);
  EXPECT_FALSE(p.Submit(std::make_shared<Job>(0, &rec)));  // before Do
  p.Do("P");
  EXPECT_FALSE(p.Submit(nullptr));
  p.Stop();
  EXPECT_FALSE(p.Submit(std::make_shared<Job>(1, &rec)));  // after Stop
  EXPECT_THAT(rec.FinishedIds(), IsEmpty());
  EXPECT_EQ(log.Count("Incoming task"), 0);
}

// After two Abort calls, Submit is refused and Stop still completes. The shutdown runs once,
// without the closed-input path.
TEST(WorkerPool, AbortRaisesTheStopSignalForManagerAndWorkers) {
  LogCapture log;
  Recorder rec;
  WorkerPool p(2);
  p.Do("P");
  p.Abort();
  p.Abort();
  log.WaitFor("Received kill request");
  EXPECT_FALSE(p.Submit(std::make_shared<Job>(0, &rec)));
  p.Stop();

  EXPECT_THAT(
      log.Starting("PendingQManager: "),
      ElementsAre(LogLine{"debug", "PendingQManager: Running on pool P :\n"},
                  LogLine{"info", "PendingQManager: Received kill request! Out!! on pool P\n"},
                  LogLine{"info", "PendingQManager: Total jobs Incoming: 0 on pool P\n"},
                  LogLine{"info", "PendingQManager: Total jobs Outgoing: 0 on pool P\n"}));
  // Workers are numbered from 1, and each logs its total before the kill line.
  for (const std::string w : {"P#1:", "P#2:"}) {
    EXPECT_THAT(log.Starting(w),
                ElementsAre(LogLine{"info", w + " Total jobs processed 0\n"},
                            LogLine{"info", w + " kill channel! Bailing out...\n"}));
  }
  EXPECT_EQ(log.Count("Input channel got closed"), 0);
  EXPECT_EQ(log.Count("Everyone stopped!!"), 1);
}

// The threadsafe style re-executes the test binary for the child. Logging is reset and sent to
// stderr so the fatal line can be matched against the child's output.
TEST(WorkerPoolDeathTest, DoAfterShutdownEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        clog::ResetForTesting();
        clog::SetOutputForTesting(STDERR_FILENO);
        WorkerPool p(1);
        p.Do("P");
        p.Stop();
        p.Do("P");
      },
      ::testing::ExitedWithCode(1),
      "level=\"fatal\" msg=\"WorkerPool in Shutdown progress/complete mode. Cant start now\"");
}

}  // namespace
}  // namespace pool
