/*
 * A fixed-size worker pool. Do starts numWorkers worker tasks, each given taskQ and kill, plus one
 * manager task. Submit hands tasks to the manager over internalQ. The manager keeps one task on
 * offer on taskQ, queues the rest in inQ and publishes inQ's length into pending_. Stop closes the
 * intake and waits on wg for every task. Closing internalQ makes the manager drop its pending
 * tasks and close taskQ. Abort closes kill, which ends the manager at once and releases blocked
 * senders. Do must run before Submit accepts anything.
 */
#include "vyr/shared/pool/pool.hpp"

#include <any>
#include <optional>
#include <utility>

#include "vyr/shared/clog/clog.hpp"

namespace pool {
namespace {

constexpr std::string_view kManager = "PendingQManager:";

clog::LogFields tag(std::string_view action) {
  return clog::LogFields{.module = "THREADPOOL", .action = action};
}

}  // namespace

WorkerPool::WorkerPool(std::int64_t numWorkers, KeepAlive keepAlive)
    : internalQ(0),
      numWorkers(numWorkers),
      taskQ(0),
      kill(0),
      state(kCreated),
      shutdownSequencer(1),
      keepAlive_(keepAlive) {
  // The single token lets the first Stop proceed, while any other Stop waits until the token is
  // returned.
  shutdownSequencer.Send(1);
}

WorkerPool::~WorkerPool() {
  bool started;
  {
    std::lock_guard lock(intakeMu_);
    // intake_ leaves kNotStarted only through Do's openIntake, so a pool that was never started
    // has no tasks to wait for.
    started = intake_ != Intake::kNotStarted;
  }
  // The tasks refer to this pool: they must be gone before it is.
  if (started && !shutdownCompleted()) Stop();
}

void WorkerPool::Do(std::string_view poolName) {
  // Drops anything left in the queue and resets the published count before any task starts.
  inQ.Init();
  pending_.store(0, std::memory_order_relaxed);
  if (shutdownStarted() || shutdownCompleted()) {
    clog::Fatal("WorkerPool in Shutdown progress/complete mode. Cant start now");
  }
  // Set before any task starts, since the manager's lines print it.
  name = poolName;
  for (std::int64_t n = 1; n <= numWorkers; ++n) {
    // Add runs before the task is launched, so Stop's wg.Wait cannot miss a task that has not run
    // yet.
    wg.Add(1);
    exec::Go([this, workerName = name + "#" + std::to_string(n), taskQ = taskQ, kill = kill,
              interval = keepAlive_.worker] {
      Work(workerName, taskQ, kill, interval);
      wg.Done();
    });
  }
  tag("INIT").Debugf("Started all (%v) workers..\n", numWorkers);
  wg.Add(1);
  // Submit refuses tasks until this point, when every worker has been launched.
  openIntake();
  exec::Go([this] {
    PendingQManager();
    wg.Done();
  });
  tag("INIT").Infof("Started PendingQManager.. %s", name);
}

void WorkerPool::Stop() {
  tag("STOP").Info("Received stop request");
  // Taking the token serialises concurrent Stops, so a later Stop sees shutdownCompleted and only
  // hands the token back.
  const std::optional<int> token = shutdownSequencer.Recv();
  if (!shutdownCompleted()) {
    setShutdownStarted();
    // Closing internalQ under the intake lock sends the manager down its closed-input branch, and
    // later Submits see kClosed and return false.
    closeIntake();
    wg.Wait();
    setShutdownCompleted();
    tag("STOP").Debug("Everyone stopped!!");
  }
  shutdownSequencer.Send(token.value_or(1));
}

bool WorkerPool::Submit(TaskRef task) {
  if (!task) return false;
  // Held across the send: the manager always takes the intake within a few steps, and the
  // stop signal releases a sender whose manager has left.
  std::lock_guard lock(intakeMu_);
  if (intake_ != Intake::kOpen) return false;
  chan::Select sel;
  const int sent = sel.Send(internalQ, std::move(task));
  // Waiting on kill too lets Abort release a sender the manager no longer reads; the result is
  // true only if the send itself was chosen.
  sel.Recv(kill);
  return sel.Wait() == sent;
}

std::int64_t WorkerPool::GetPendingTaskCount() const noexcept {
  return pending_.load(std::memory_order_relaxed);
}

void WorkerPool::Abort() {
  // Abort may be called any number of times, but kill is closed only once.
  std::call_once(killOnce_, [this] { kill.Close(); });
}

void WorkerPool::openIntake() {
  std::lock_guard lock(intakeMu_);
  intake_ = Intake::kOpen;
}

void WorkerPool::closeIntake() {
  std::lock_guard lock(intakeMu_);
  intake_ = Intake::kClosed;
  internalQ.Close();
}

void WorkerPool::PendingQManager() {
  tag("INIT").Debugf("%s Running on pool %s :\n", kManager, name);
  chan::Ticker ticker(keepAlive_.manager);
  TaskRef held;  // the task offered to the workers, if any
  std::int64_t inTaskCnt = 0;
  std::int64_t outTaskCnt = 0;
  std::int64_t lastIn = 0;
  std::int64_t lastOut = 0;
  // Only inQ is counted, not the held task. For example, three submits with no free worker leave
  // one held and two queued, so pending_ is 2.
  const auto publish = [&] { pending_.store(inQ.Len(), std::memory_order_relaxed); };

  for (;;) {
    std::optional<TaskRef> incoming;
    chan::Select sel;
    // A nil channel is never ready: with nothing held there is no hand-over to wait for.
    const int out = sel.Send(held ? taskQ : TaskChan::Nil(), held);
    const int tick = sel.Recv(ticker.C());
    const int killed = sel.Recv(kill);
    sel.Recv(internalQ, &incoming);
    const int chosen = sel.Wait();

    // A worker took the held task, so the next one comes from inQ. If inQ is empty held is
    // cleared, which makes the send case nil.
    if (chosen == out) {
      ++outTaskCnt;
      tag("DEQUEUE").Debugf(
          "%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s",
          kManager, held, outTaskCnt, inQ.Len(), name);
      if (inQ.Len() > 0) {
        held = std::any_cast<TaskRef>(inQ.DequeueTUnsafe());
        publish();
        tag("DEQUEUE").Debugf(
            "%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s",
            kManager, held, inQ.Len(), name);
      } else {
        held.reset();
      }
    } else if (chosen == tick) {
      // Logs only when the counts changed since the last tick, so an idle pool stays quiet.
      if (inTaskCnt != lastIn || outTaskCnt != lastOut) {
        tag("KEEPALIVE")
            .Debugf(
                "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending "
                "in q %d on pool %s",
                kManager, inTaskCnt, outTaskCnt, inQ.Len(), name);
        lastIn = inTaskCnt;
        lastOut = outTaskCnt;
      }
    } else if (chosen == killed) {
      tag("STOP").Infof("%s Received kill request! Out!! on pool %s\n", kManager, name);
      tag("STOP").Infof("%s Total jobs Incoming: %v on pool %s\n", kManager, inTaskCnt, name);
      tag("STOP").Infof("%s Total jobs Outgoing: %v on pool %s\n", kManager, outTaskCnt, name);
      // On kill the queued and held tasks are dropped, and taskQ is left open.
      inQ.Init();
      publish();
      return;
    } else if (!incoming) {
      tag("STOP").Infof(
          "%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s", kManager,
          inTaskCnt, outTaskCnt, name);
      if (inQ.Len() > 0) {
        tag("STOP").Errorf(
            "DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
            inQ.Len(), name);
      }
      inQ.Init();
      publish();
      taskQ.Close();
      return;
    } else {
      TaskRef& task = *incoming;
      tag("ENQUEUE").Debugf("%s Incoming task: %+v on pool %s\n", kManager, *task, name);
      // While a task is held, new ones go into inQ; otherwise the new task becomes held and is
      // offered on the next pass.
      if (held) {
        inQ.EnqueueTUnsafe(std::move(task));
        publish();
        tag("ENQUEUE").Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n",
                              kManager, inQ.Len(), inTaskCnt, name);
      } else {
        held = std::move(task);
        tag("ENQUEUE").Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n",
                              kManager, inQ.Len(), inTaskCnt, name);
      }
      ++inTaskCnt;
    }
  }
}

}  // namespace pool
