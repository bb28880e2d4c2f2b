#pragma once
// A fixed number of workers fed by one manager task. The manager takes every incoming task at
// once and keeps those no worker can take yet in an unbounded FIFO, so submitting never waits
// on the workers; tasks leave in the order they arrived.
//
//   pool::WorkerPool p(3);
//   p.Do("Brokers");                 // workers "Brokers#1" .. "Brokers#3" and the manager
//   p.Submit(std::make_shared<MyTask>(...));
//   p.Stop();                        // tasks still pending are dropped, and counted in the log

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/chan/chan.hpp"
#include "platform/exec/exec.hpp"
#include "vyr/shared/pool/task.hpp"
#include "vyr/shared/pool/work.hpp"
#include "vyr/shared/queueTunsafe/queue.hpp"

namespace pool {

inline constexpr std::chrono::seconds kManagerKeepAlive{30};

// Intervals of the keep-alive lines. Only tests shorten them.
struct KeepAlive {
  std::chrono::nanoseconds manager = kManagerKeepAlive;
  std::chrono::nanoseconds worker = kWorkerKeepAlive;
};

class WorkerPool {
 public:
  // Bits of state.
  static constexpr int kCreated = 1;
  static constexpr int kShutdownStarted = 2;
  static constexpr int kShutdownCompleted = 4;

  // A created pool, ready for Do: intake, hand-over queue and stop signal without room, the
  // sequencer holding its token, state kCreated. With numWorkers of zero or less no worker
  // will start, and no task will ever run.
  explicit WorkerPool(std::int64_t numWorkers, KeepAlive keepAlive = {});
  // Stops a pool that Do started and Stop did not.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers and the manager. Once per pool; after Stop it ends the process, being
  // a programming error.
  void Do(std::string_view name);

  // Closes the intake, waits for the manager and for every worker to finish the task in hand,
  // and drops the tasks still pending. Later and concurrent calls wait for the first, then
  // only log.
  void Stop();

  // Hands task to the manager; returns once the manager has taken it. False, doing nothing,
  // for a null task, before Do, once Stop has closed the intake, or after Abort.
  [[nodiscard]] bool Submit(TaskRef task);

  // Tasks waiting in the pending queue, not counting the one offered to the workers. A
  // snapshot: the manager changes it at any time.
  std::int64_t GetPendingTaskCount() const noexcept;

  // Raises the stop signal: the manager and the workers leave as soon as they see it, a
  // worker after the task in hand; pending tasks are dropped without a count. Does not wait;
  // Stop still has to be called to wait for them. Idempotent.
  void Abort();

  // The manager loop, run by the task that Do starts.
  void PendingQManager();

  // Bits 2 and 4 of state. Read them from the thread that called Stop, or after Stop returned.
  bool shutdownStarted() const noexcept { return (state & kShutdownStarted) != 0; }
  bool shutdownCompleted() const noexcept { return (state & kShutdownCompleted) != 0; }

 private:
  enum class Intake { kNotStarted, kOpen, kClosed };

  void setShutdownStarted() noexcept { state |= kShutdownStarted; }
  void setShutdownCompleted() noexcept { state |= kShutdownCompleted; }
  void openIntake();
  void closeIntake();

  exec::WaitGroup wg;  // the running workers and the manager
  TaskChan internalQ;  // intake; closing it starts the shutdown
  std::int64_t numWorkers;
  TaskChan taskQ;   // manager to workers; only the manager sends on it and closes it
  SignalChan kill;  // closed only by Abort
  int state = 0;    // changed only by the holder of the sequencer's token
  chan::Chan<int> shutdownSequencer;
  std::string name;
  queueTunsafe::Queue inQ;  // the manager's alone

  KeepAlive keepAlive_;
  std::atomic<std::int64_t> pending_{0};  // inQ's length, published for GetPendingTaskCount
  // Orders Submit's send against the close of the intake: a send on a closed channel would
  // end the process.
  std::mutex intakeMu_;
  Intake intake_ = Intake::kNotStarted;
  std::once_flag killOnce_;
};

}  // namespace pool
