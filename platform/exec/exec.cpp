#include "platform/exec/exec.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  Task task;             // handed over under mu
  bool handed = false;   // under mu
  bool recheck = false;  // under mu: the idle time-out changed
  bool parked = false;   // under the pool's lock: in Pool::idle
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
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

std::chrono::nanoseconds IdleTimeout(const Pool& p) {
  return std::chrono::nanoseconds(p.idleTimeout.load(std::memory_order_relaxed));
}

void RunTask(Task& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exec: task ended by an exception: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "exec: task ended by an exception\n");
    std::abort();
  }
  task = nullptr;  // captured state goes before the thread parks
}

// Waits, parked, for a task (true) or until the idle time-out passes unclaimed (false: the
// thread has been counted out and must end).
bool AwaitTask(Pool& p, const std::shared_ptr<Worker>& self, Task& task) {
  const auto parkedAt = std::chrono::steady_clock::now();
  std::unique_lock wl(self->mu);
  auto take = [&] {
    task = std::move(self->task);
    self->handed = false;
    return true;
  };
  for (;;) {
    // The time-out is read again on every wake-up, so that a new one applies to parked threads.
    self->cv.wait_until(wl, parkedAt + IdleTimeout(p),
                        [&] { return self->handed || self->recheck; });
    if (self->handed) return take();
    self->recheck = false;
    if (std::chrono::steady_clock::now() < parkedAt + IdleTimeout(p)) continue;
    wl.unlock();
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
    wl.lock();
    self->cv.wait(wl, [&] { return self->handed; });
    return take();
  }
}

void* WorkerMain(void* arg) {
  Task task = std::move(*std::unique_ptr<Task>(static_cast<Task*>(arg)));
  Pool& p = ThePool();
  const auto self = std::make_shared<Worker>();
  for (;;) {
    RunTask(task);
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
    if (!AwaitTask(p, self, task)) return nullptr;
  }
}

// Starts a detached thread running task; gives the task back when no thread can be made.
std::unique_ptr<Task> StartThread(std::unique_ptr<Task> task) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return task;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, WorkerMain, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return task;
  task.release();  // the thread owns it now
  pthread_setname_np(tid, "exec");
  return nullptr;
}

}  // namespace

void Go(std::function<void()> f) {
  Pool& p = ThePool();
  std::unique_lock lk(p.mu);
  if (!p.idle.empty()) {
    // The most recently parked thread: its stack is warm, and the others may retire.
    std::shared_ptr<Worker> w = std::move(p.idle.back());
    p.idle.pop_back();
    w->parked = false;
    lk.unlock();
    {
      std::lock_guard wl(w->mu);
      w->task = std::move(f);
      w->handed = true;
    }
    w->cv.notify_one();
    return;
  }
  if (p.threads >= p.maxThreads) {
    p.queue.push_back(std::move(f));
    return;
  }
  ++p.threads;
  lk.unlock();
  std::unique_ptr<Task> back = StartThread(std::make_unique<Task>(std::move(f)));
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
  Pool& p = ThePool();
  std::lock_guard lk(p.mu);
  return Stats{p.threads, p.idle.size(), p.queue.size()};
}

void SetIdleTimeoutForTest(std::chrono::nanoseconds d) {
  Pool& p = ThePool();
  std::lock_guard lk(p.mu);
  p.idleTimeout.store(d.count(), std::memory_order_relaxed);
  for (const auto& w : p.idle) {
    std::lock_guard wl(w->mu);
    w->recheck = true;
    w->cv.notify_one();
  }
}

void SetMaxThreadsForTest(std::size_t n) {
  Pool& p = ThePool();
  std::lock_guard lk(p.mu);
  p.maxThreads = n;
}

}  // namespace exec
