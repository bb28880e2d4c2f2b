#include "platform/exec/exec.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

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

struct Pool {
  std::mutex mu;
  std::condition_variable work;
  std::deque<Task> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
};

// Never destroyed: parked threads may still wait on it while the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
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

void* WorkerMain(void* arg) {
  Task task = std::move(*std::unique_ptr<Task>(static_cast<Task*>(arg)));
  Pool& p = ThePool();
  for (;;) {
    RunTask(task);
    std::unique_lock lk(p.mu);
    ++p.idle;
    const auto parkedAt = std::chrono::steady_clock::now();
    // The timeout is read again on every wake-up, so that a new one applies to parked threads.
    while (p.queue.empty() && std::chrono::steady_clock::now() < parkedAt + p.idleTimeout) {
      p.work.wait_until(lk, parkedAt + p.idleTimeout);
    }
    --p.idle;
    if (p.queue.empty()) {
      --p.threads;
      return nullptr;
    }
    task = std::move(p.queue.front());
    p.queue.pop_front();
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
  // Every queued task has an idle thread promised to it; start one when none is left over.
  if (p.queue.size() < p.idle || p.threads >= kMaxThreads) {
    p.queue.push_back(std::move(f));
    p.work.notify_one();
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
  p.work.notify_one();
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
  return Stats{p.threads, p.idle, p.queue.size()};
}

void SetIdleTimeoutForTest(std::chrono::nanoseconds d) {
  Pool& p = ThePool();
  std::lock_guard lk(p.mu);
  p.idleTimeout = d;
  p.work.notify_all();
}

}  // namespace exec
