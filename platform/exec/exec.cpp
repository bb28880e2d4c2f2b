#include "platform/exec/exec.hpp"
#include "platform/lifetime/immortal.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace exec {
namespace {

// Stacks are reserved address space; only the pages a task touches cost memory, so thousands
// of parked tasks stay cheap. They must still be deep enough for recursive work such as
// decoding a service tree nested ten thousand levels (about 3 MiB), as a goroutine could.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackSize = 32 * 1024 * 1024;
#else
constexpr std::size_t kStackSize = 8 * 1024 * 1024;
#endif

using Task = std::function<void()>;

// A parked thread. Go hands a task straight to one of these and wakes that thread alone, so
// the woken thread meets no one on its way back to work: with one shared queue and condition
// variable, every wake-up fought the producers and the other workers for the queue's lock.
//
// The hand-over is a futex word rather than a mutex and condition variable: a woken condition
// variable waiter takes its mutex back marked as contended, so its unlock made a third system
// call on every hand-over (one wake, one wait, one needless wake).
struct Worker {
  static constexpr std::uint32_t kWaiting = 0, kHanded = 1, kRecheck = 2;
  std::atomic<std::uint32_t> state{kWaiting};
  Task task;            // written by Go before state becomes kHanded
  bool parked = false;  // under the pool's lock: in Pool::idle

  void wake() { syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

  // Sleeps while state is kWaiting, until the absolute steady-clock deadline (none if null).
  void sleep(const timespec* deadline) {
    syscall(SYS_futex, &state, FUTEX_WAIT_BITSET_PRIVATE, kWaiting, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
  }
};

struct Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<Worker>> idle;  // most recently parked last
  std::deque<Task> queue;                     // tasks waiting for a thread (beyond kMaxThreads)
  std::size_t threads = 0;
  std::size_t maxThreads = kMaxThreads;
  std::atomic<std::chrono::nanoseconds::rep> idleTimeout{
      std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
};

// Never destroyed: parked threads may still wait on it while the process exits.
Pool& thePool() {
  static lifetime::Immortal<Pool> pool;
  return *pool;
}

std::chrono::nanoseconds idleTimeoutOf(const Pool& p) {
  return std::chrono::nanoseconds(p.idleTimeout.load(std::memory_order_relaxed));
}

std::atomic<bool> batchScheduling{false};

// Puts the calling thread under the scheduling policy the executor asks for, when it changed
// since the thread's last task. A refusal (a sandbox that filters the call) leaves the thread
// as it was and is asked again on its next task.
void followSchedulingPolicy() {
  thread_local bool batch = sched_getscheduler(0) == SCHED_BATCH;
  const bool want = batchScheduling.load(std::memory_order_relaxed);
  if (want == batch) return;
  const sched_param none{};
  if (pthread_setschedparam(pthread_self(), want ? SCHED_BATCH : SCHED_OTHER, &none) == 0) {
    batch = want;
  }
}

void runTask(Task& task) noexcept {
  followSchedulingPolicy();
  try {
    task();
  } catch (const std::exception& e) {
    // The thread lives on for the next task: one failed task never ends the process.
    std::fprintf(stderr, "exec: task ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "exec: task ended by an exception\n");
  }
  task = nullptr;  // captured state goes before the thread parks
}

timespec toTimespec(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return timespec{static_cast<time_t>(ns.count() / 1'000'000'000),
                  static_cast<long>(ns.count() % 1'000'000'000)};
}

// Waits, parked, for a task (true) or until the idle time-out passes unclaimed (false: the
// thread has been counted out and must end).
bool awaitTask(Pool& p, const std::shared_ptr<Worker>& self, Task& task) {
  const auto parkedAt = std::chrono::steady_clock::now();
  auto take = [&] {
    task = std::move(self->task);
    self->state.store(Worker::kWaiting, std::memory_order_relaxed);
    return true;
  };
  for (;;) {
    // The time-out is read again on every wake-up, so that a new one applies to parked threads.
    const auto until = parkedAt + idleTimeoutOf(p);
    const timespec deadline = toTimespec(until);
    std::uint32_t st = self->state.load(std::memory_order_acquire);
    while (st == Worker::kWaiting && std::chrono::steady_clock::now() < until) {
      self->sleep(&deadline);
      st = self->state.load(std::memory_order_acquire);
    }
    if (st == Worker::kHanded) return take();
    if (st == Worker::kRecheck) {
      std::uint32_t expected = Worker::kRecheck;
      self->state.compare_exchange_strong(expected, Worker::kWaiting, std::memory_order_acq_rel);
      continue;  // a hand-over that came meanwhile is seen on the next round
    }
    {
      std::lock_guard lk(p.mu);
      if (self->parked) {
        std::erase(p.idle, self);
        self->parked = false;
        --p.threads;
        return false;
      }
    }
    // Go claimed this thread as it was about to retire: the task is on its way.
    while ((st = self->state.load(std::memory_order_acquire)) != Worker::kHanded) {
      self->sleep(nullptr);
    }
    return take();
  }
}

void* workerMain(void* arg) {
  // The thread takes the executor's policy (it inherited its creator's, and POSIX thread
  // attributes know no batch policy) and only then its name, so that every thread named
  // "exec" runs under the policy; naming a detached thread from outside could also race
  // with its end.
  followSchedulingPolicy();
  pthread_setname_np(pthread_self(), "exec");
  Task task = std::move(*std::unique_ptr<Task>(static_cast<Task*>(arg)));
  Pool& p = thePool();
  const auto self = std::make_shared<Worker>();
  for (;;) {
    runTask(task);
    {
      std::lock_guard lk(p.mu);
      if (!p.queue.empty()) {
        task = std::move(p.queue.front());
        p.queue.pop_front();
        continue;
      }
      self->parked = true;
      p.idle.push_back(self);
    }
    if (!awaitTask(p, self, task)) return nullptr;
  }
}

// Starts a detached thread running task; gives the task back when no thread can be made.
std::unique_ptr<Task> startThread(std::unique_ptr<Task> task) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return task;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, workerMain, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return task;
  task.release();  // the thread owns it now
  return nullptr;
}

}  // namespace

void Go(std::function<void()> f) {
  Pool& p = thePool();
  std::unique_lock lk(p.mu);
  if (!p.idle.empty()) {
    // The most recently parked thread: its stack is warm, and the others may retire.
    std::shared_ptr<Worker> w = std::move(p.idle.back());
    p.idle.pop_back();
    w->parked = false;
    lk.unlock();
    w->task = std::move(f);
    w->state.store(Worker::kHanded, std::memory_order_release);
    w->wake();
    return;
  }
  if (p.threads >= p.maxThreads) {
    p.queue.push_back(std::move(f));
    return;
  }
  ++p.threads;
  lk.unlock();
  std::unique_ptr<Task> back = startThread(std::make_unique<Task>(std::move(f)));
  if (!back) return;
  lk.lock();
  --p.threads;
  if (p.threads == 0) {
    std::fprintf(stderr, "exec: cannot start a thread\n");
    std::abort();
  }
  // Out of threads for now: the task waits for one of the running ones.
  p.queue.push_back(std::move(*back));
}

void WaitGroup::Add(int delta) {
  std::lock_guard lk(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fprintf(stderr, "panic: sync: negative WaitGroup counter\n");
    std::abort();
  }
  // Notified under the lock: a waiter may destroy the group as soon as Wait returns.
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  zero_.wait(lk, [&] { return count_ == 0; });
}

Stats CurrentStats() {
  Pool& p = thePool();
  std::lock_guard lk(p.mu);
  return Stats{p.threads, p.idle.size(), p.queue.size()};
}

void SetBatchScheduling(bool on) {
  batchScheduling.store(on, std::memory_order_relaxed);
}

void SetIdleTimeoutForTest(std::chrono::nanoseconds d) {
  Pool& p = thePool();
  std::lock_guard lk(p.mu);
  p.idleTimeout.store(d.count(), std::memory_order_relaxed);
  for (const auto& w : p.idle) {
    std::uint32_t expected = Worker::kWaiting;
    if (w->state.compare_exchange_strong(expected, Worker::kRecheck, std::memory_order_acq_rel)) {
      w->wake();
    }
  }
}

void SetMaxThreadsForTest(std::size_t n) {
  Pool& p = thePool();
  std::lock_guard lk(p.mu);
  p.maxThreads = n;
}

}  // namespace exec
