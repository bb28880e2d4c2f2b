#include "platform/exec/timer.hpp"
#include "platform/errors/escape.hpp"
#include "platform/lifetime/immortal.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace exec {
namespace {

using Clock = std::chrono::steady_clock;

struct Timers {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> due;
  std::unordered_map<TimerId, Clock::time_point> when;
  TimerId next = 1;
  bool started = false;

  void Loop() {
    std::unique_lock lk(mu);
    for (;;) {
      if (due.empty()) {
        changed.wait(lk);
        continue;
      }
      auto first = due.begin();
      if (const Clock::time_point when = first->first.first; when > Clock::now()) {
        // A copy: the entry may be stopped, and freed, while the lock is released.
        changed.wait_until(lk, when);
        continue;
      }
      std::function<void()> f = std::move(first->second);
      when.erase(first->first.second);
      due.erase(first);
      lk.unlock();
      f();
      f = nullptr;
      lk.lock();
    }
  }
};

// Never destroyed, and its thread is detached: it parks on this state while the process exits.
Timers& theTimers() {
  static lifetime::Immortal<Timers> timers;
  return *timers;
}

}  // namespace

TimerId AfterAt(std::chrono::steady_clock::time_point when, std::function<void()> f) {
  Timers& t = theTimers();
  std::lock_guard lk(t.mu);
  if (!t.started) {
    // A callback that throws is reported and the loop goes on: every deadline of the process
    // depends on this one thread.
    std::thread([&t] {
      for (;;) (void)errors::RunCatching("exec timer", [&t] { t.Loop(); });
    }).detach();
    t.started = true;
  }
  const TimerId id = t.next++;
  const auto it = t.due.emplace(std::make_pair(when, id), std::move(f)).first;
  t.when.emplace(id, when);
  if (it == t.due.begin()) t.changed.notify_one();  // earlier than what the thread sleeps for
  return id;
}

bool StopTimer(TimerId id) {
  Timers& t = theTimers();
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lk(t.mu);
  auto w = t.when.find(id);
  if (w == t.when.end()) return false;
  auto it = t.due.find(std::make_pair(w->second, id));
  dropped = std::move(it->second);
  t.due.erase(it);
  t.when.erase(w);
  return true;
}

}  // namespace exec
