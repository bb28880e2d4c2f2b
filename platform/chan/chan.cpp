/*
 * Implements the non-template part of the channels: the one process-wide lock, queue helpers that
 * complete and wake a parked waiter, Select::Run, and the Ticker. Run, under the lock, fires one
 * randomly picked ready case, or parks a waiter on every case's queue and sleeps until a peer's
 * wakeFront marks it done. A Ticker keeps its own State, which timer callbacks reach only through
 * weak pointers, and arms one timer per tick; the running flag and the generation counter void
 * callbacks armed before a Stop or Reset.
 */
#include "platform/chan/chan.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/exec/timer.hpp"
#include "platform/lifetime/immortal.hpp"

namespace chan {
namespace detail {

std::mutex& lock() {
  static lifetime::Immortal<std::mutex> mu;  // detached threads may still use it at exit
  return *mu;
}

void panic(std::string_view what) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

Entry* firstLive(std::deque<Entry>& q) {
  while (!q.empty() && q.front().waiter->done) q.pop_front();
  return q.empty() ? nullptr : &q.front();
}

void wakeFront(std::deque<Entry>& q, bool closed) {
  // Copied before pop_front, which would destroy the entry a reference would point at.
  const Entry e = q.front();
  q.pop_front();
  e.waiter->done = true;
  e.waiter->chosen = e.caseIndex;
  e.waiter->closed = closed;
  // Under the lock: the waiter's condition variable lives on its stack and goes away as soon
  // as it sees done.
  e.waiter->cv.notify_one();
}

void removeWaiter(std::deque<Entry>& q, const Waiter* w) {
  std::erase_if(q, [w](const Entry& e) { return e.waiter == w; });
}

}  // namespace detail

namespace {

// n must be positive; Run calls it only with a non-empty ready list.
std::size_t randomBelow(std::size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

int Select::Run(bool block) {
  std::unique_lock lk(detail::lock());
  std::vector<int> ready;
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    if (cases_[i]->Ready()) ready.push_back(static_cast<int>(i));
  }
  if (!ready.empty()) {
    // A uniform pick keeps a case added early from starving the later ones.
    const int i = ready[randomBelow(ready.size())];
    cases_[i]->Fire();
    return i;
  }
  if (!block) return kDefault;

  detail::Waiter w;
  for (std::size_t i = 0; i < cases_.size(); ++i) cases_[i]->Park(&w, static_cast<int>(i));
  // Cases on nil channels park nothing, so a Select over nil channels alone never wakes. The
  // predicate also absorbs spurious wake-ups.
  w.cv.wait(lk, [&] { return w.done; });
  // Entries point at w on this stack frame, so every queue must drop them before Run returns.
  for (auto& c : cases_) c->Unpark(&w);
  // A close that wakes a send case makes it panic; a receive case already has nullopt written by
  // Close.
  if (w.closed) cases_[w.chosen]->WokenByClose();
  return w.chosen;
}

struct Ticker::State {
  std::mutex mu;
  Chan<Time> c;
  std::chrono::nanoseconds interval{};
  std::chrono::steady_clock::time_point next;
  exec::TimerId timer = 0;
  bool running = false;
  unsigned generation = 0;  // a tick already leaving the timer thread for an older Reset is void

  explicit State(Chan<Time> ch) : c(std::move(ch)) {}
};

namespace {

void arm(const std::shared_ptr<Ticker::State>& s);

void tick(const std::weak_ptr<Ticker::State>& weak, unsigned generation) {
  const auto s = weak.lock();
  if (!s) return;
  std::lock_guard lk(s->mu);
  if (!s->running || s->generation != generation) return;
  s->c.TrySend(std::chrono::system_clock::now());
  // A late tick does not make up for the ones it missed: the next one stays on the grid.
  const auto now = std::chrono::steady_clock::now();
  s->next += s->interval;
  // The next tick is kept on the grid. With a 10 ms interval, next at 100 and now at 135, next
  // first becomes 110, then adds 10 * ((135 - 110) / 10 + 1) = 30 and lands on 140.
  if (s->next <= now) s->next += s->interval * ((now - s->next) / s->interval + 1);
  arm(s);
}

void arm(const std::shared_ptr<Ticker::State>& s) {  // under s->mu
  // The callback holds only a weak pointer, so a pending timer does not keep the State alive. It
  // also captures the generation current when it was armed.
  s->timer = exec::AfterAt(s->next, [weak = std::weak_ptr<Ticker::State>(s),
                                     generation = s->generation] { tick(weak, generation); });
}

void start(const std::shared_ptr<Ticker::State>& s, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    detail::panic("non-positive interval for NewTicker");
  }
  std::lock_guard lk(s->mu);
  // A callback of the old timer that already left the timer thread is voided by the generation
  // bump below.
  if (s->running) exec::StopTimer(s->timer);
  ++s->generation;
  s->running = true;
  s->interval = interval;
  s->next = std::chrono::steady_clock::now() + interval;
  arm(s);
}

}  // namespace

// c_ is declared before s_, so it exists when State copies the handle; both refer to the same
// one-slot channel.
Ticker::Ticker(std::chrono::nanoseconds interval) : c_(1), s_(std::make_shared<State>(c_)) {
  start(s_, interval);
}

void Ticker::Stop() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  if (!s_->running) return;
  s_->running = false;
  // This runs with mu held, so a tick blocked on mu afterwards finds running false and sends
  // nothing.
  exec::StopTimer(s_->timer);
}

void Ticker::Reset(std::chrono::nanoseconds interval) {
  start(s_, interval);
}

}  // namespace chan
