#pragma once
// An elastic executor for blocking tasks, standing in for goroutines. Handler code blocks on
// the database, ZooKeeper or an agent; a fixed pool would let such tasks starve each other (a
// fan-out whose tasks wait on one another would deadlock), so a task always gets a thread: an
// idle one when there is one, a new one otherwise. Threads idle for a while retire.
//
// Threads are detached and the executor's state is never destroyed, so threads still parked at
// process exit are harmless. A task still running at exit must not touch objects that static
// destruction tears down; the daemon drains its tasks before it returns from main.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace exec {

// Above this many threads a task waits in a FIFO queue for a thread to come free; Go() itself
// never blocks. Only a runaway process gets there.
inline constexpr std::size_t kMaxThreads = 10000;

// Runs f on a pooled thread. A task that throws ends the process, as an unrecovered panic would.
void Go(std::function<void()> f);

// A completion counter for a fan-out of tasks: Add before starting them, Done as each ends,
// Wait for the count to reach zero (Go's sync.WaitGroup).
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // A counter below zero is a programming error and ends the process.
  void Add(int delta);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  long count_ = 0;
};

struct Stats {
  std::size_t threads = 0;  // alive, busy or idle
  std::size_t idle = 0;     // parked, waiting for a task
  std::size_t queued = 0;   // tasks not yet taken by a thread
};
Stats CurrentStats();

// Runs tasks under Linux's batch scheduling policy (SCHED_BATCH) from their next start on, or
// back under the normal one. Tasks here are short bursts of work between waits on the network
// (a client, the database, an agent); under the normal policy each wake-up preempts whatever
// runs on that CPU, and on a host shared with the database that is mostly a statement half
// done, which then pays for the switch and the lost cache. A batch thread that wakes waits for
// the running task to block or use up its slice instead. On a CPU with nothing to run it
// starts at once, so the policy changes nothing until the CPUs are all busy. Off by default.
void SetBatchScheduling(bool on);

// How long a thread stays parked before it retires (30 s by default); parked threads follow a
// change at once. Tests shorten it.
void SetIdleTimeoutForTest(std::chrono::nanoseconds d);

// Lowers (or restores) the thread cap of kMaxThreads, so that a test can fill the executor.
void SetMaxThreadsForTest(std::size_t n);

}  // namespace exec
