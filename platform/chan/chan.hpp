#pragma once
// Go channels for blocking code: hand-over without room, buffered queues, close seen by every
// receiver, Select over several channels with a random pick among the ready cases, tickers.
//
// Design: one process-wide lock guards every channel. A blocked operation puts a waiter entry
// on the queue of each channel it waits for (several, for a Select) and parks on its own
// condition variable; the peer that completes it hands the value over directly and wakes it.
// One lock makes a Select over several channels atomic without any lock ordering; the traffic
// here (a worker pool, a few tickers) is far too low for contention on it to matter.
//
// Misuse that Go answers with a panic (send on or close of a closed channel, close of a nil
// channel) prints "panic: ..." and aborts the process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace chan {

namespace detail {

// One blocked Select (a plain Send or Recv is a Select of one case).
struct Waiter {
  std::condition_variable cv;
  bool done = false;    // a peer completed one of its cases, or a close woke it
  int chosen = -1;      // the case that completed
  bool closed = false;  // woken by a close: a receive got nothing, a send must panic
};

// A waiter's place in one channel's queue. elem points at the value to send (T*) in a send
// queue, at the destination (std::optional<T>*) in a receive queue.
struct Entry {
  Waiter* waiter;
  int caseIndex;
  void* elem;
};

std::mutex& lock();
[[noreturn]] void panic(std::string_view what);

// The first entry whose waiter is still blocked, dropping those already completed elsewhere.
Entry* firstLive(std::deque<Entry>& q);
// Takes the front entry off q and wakes its waiter for that entry's case.
void wakeFront(std::deque<Entry>& q, bool closed);
void removeWaiter(std::deque<Entry>& q, const Waiter* w);

template <class T>
struct State {
  explicit State(std::size_t c) : cap(c) {}
  const std::size_t cap;
  std::deque<T> buf;
  bool closed = false;
  std::deque<Entry> recvq;
  std::deque<Entry> sendq;

  // The operations below run under lock().
  bool CanRecv() { return !buf.empty() || closed || firstLive(sendq) != nullptr; }
  bool CanSend() { return closed || firstLive(recvq) != nullptr || buf.size() < cap; }

  std::optional<T> Recv() {  // requires CanRecv()
    if (!buf.empty()) {
      std::optional<T> v(std::move(buf.front()));
      buf.pop_front();
      if (Entry* s = firstLive(sendq)) {  // a sender waits for the room just made
        buf.push_back(std::move(*static_cast<T*>(s->elem)));
        wakeFront(sendq, false);
      }
      return v;
    }
    if (Entry* s = firstLive(sendq)) {
      std::optional<T> v(std::move(*static_cast<T*>(s->elem)));
      wakeFront(sendq, false);
      return v;
    }
    return std::nullopt;  // closed and drained
  }

  void Send(T& v) {  // requires CanSend()
    if (closed) panic("send on closed channel");
    if (Entry* r = firstLive(recvq)) {
      *static_cast<std::optional<T>*>(r->elem) = std::move(v);
      wakeFront(recvq, false);
      return;
    }
    buf.push_back(std::move(v));
  }

  void Close() {
    if (closed) panic("close of closed channel");
    closed = true;
    while (Entry* r = firstLive(recvq)) {
      *static_cast<std::optional<T>*>(r->elem) = std::nullopt;
      wakeFront(recvq, true);
    }
    while (firstLive(sendq) != nullptr) wakeFront(sendq, true);
  }
};

class Case {
 public:
  virtual ~Case() = default;
  virtual bool Ready() = 0;
  virtual void Fire() = 0;
  virtual void Park(Waiter* w, int index) = 0;
  virtual void Unpark(const Waiter* w) = 0;
  virtual void WokenByClose() {}
};

}  // namespace detail

class Select;

// A channel handle. Copies refer to the same channel, as Go channel values do. Nil() is Go's
// nil channel: sends and receives on it block forever, and a Select never picks it.
template <class T>
class Chan {
 public:
  // capacity 0: a send completes only when a receiver takes the value.
  explicit Chan(std::size_t capacity) : s_(std::make_shared<detail::State<T>>(capacity)) {}
  static Chan Nil() { return Chan(); }

  void Send(T v) const;
  // The next value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const;
  // False, leaving the channel alone, when the send would block.
  bool TrySend(T v) const;
  // False when a receive would block; otherwise *out gets the value, or nullopt when the
  // channel is closed and drained.
  bool TryRecv(std::optional<T>* out) const;
  void Close() const;

  std::size_t Len() const;
  std::size_t Cap() const { return s_ ? s_->cap : 0; }
  bool IsNil() const { return s_ == nullptr; }
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  friend class Select;
  Chan() = default;
  std::shared_ptr<detail::State<T>> s_;
};

namespace detail {

template <class T>
class RecvCase final : public Case {
 public:
  RecvCase(std::shared_ptr<State<T>> s, std::optional<T>* out)
      : s_(std::move(s)), out_(out ? out : &sink_) {}
  bool Ready() override { return s_ && s_->CanRecv(); }
  void Fire() override { *out_ = s_->Recv(); }
  void Park(Waiter* w, int index) override {
    if (s_) s_->recvq.push_back(Entry{w, index, out_});
  }
  void Unpark(const Waiter* w) override {
    if (s_) removeWaiter(s_->recvq, w);
  }

 private:
  std::shared_ptr<State<T>> s_;
  std::optional<T> sink_;
  std::optional<T>* out_;
};

template <class T>
class SendCase final : public Case {
 public:
  SendCase(std::shared_ptr<State<T>> s, T v) : s_(std::move(s)), v_(std::move(v)) {}
  bool Ready() override { return s_ && s_->CanSend(); }
  void Fire() override { s_->Send(v_); }
  void Park(Waiter* w, int index) override {
    if (s_) s_->sendq.push_back(Entry{w, index, &v_});
  }
  void Unpark(const Waiter* w) override {
    if (s_) removeWaiter(s_->sendq, w);
  }
  void WokenByClose() override { panic("send on closed channel"); }

 private:
  std::shared_ptr<State<T>> s_;
  T v_;
};

}  // namespace detail

// Waits on several channel operations at once (Go's select). Add the cases, then Wait()
// (blocking) or Try() (with a default case);
// both return the index of the case that proceeded, in the order the cases were added. When
// several cases are ready at once, one is picked uniformly at random. A Select runs once.
//
//   std::optional<Task*> task;
//   chan::Select sel;
//   const int out = sel.Send(held ? taskQ : chan::Chan<Task*>::Nil(), held);
//   const int tick = sel.Recv(ticker.C());
//   const int in = sel.Recv(internalQ, &task);  // task is nullopt when internalQ closed
//   const int chosen = sel.Wait();
class Select {
 public:
  static constexpr int kDefault = -1;

  template <class T>
  int Recv(const Chan<T>& ch, std::optional<T>* out = nullptr) {
    return Add(std::make_unique<detail::RecvCase<T>>(ch.s_, out));
  }
  template <class T>
  int Send(const Chan<T>& ch, T value) {
    return Add(std::make_unique<detail::SendCase<T>>(ch.s_, std::move(value)));
  }

  // Blocks until a case proceeds (forever when every channel is nil).
  int Wait() { return Run(true); }
  // kDefault when no case is ready.
  int Try() { return Run(false); }

 private:
  int Add(std::unique_ptr<detail::Case> c) {
    cases_.push_back(std::move(c));
    return static_cast<int>(cases_.size()) - 1;
  }
  int Run(bool block);

  std::vector<std::unique_ptr<detail::Case>> cases_;
};

template <class T>
void Chan<T>::Send(T v) const {
  Select s;
  s.Send(*this, std::move(v));
  s.Wait();
}

template <class T>
std::optional<T> Chan<T>::Recv() const {
  std::optional<T> out;
  Select s;
  s.Recv(*this, &out);
  s.Wait();
  return out;
}

template <class T>
bool Chan<T>::TrySend(T v) const {
  std::lock_guard lk(detail::lock());
  if (!s_ || !s_->CanSend()) return false;
  s_->Send(v);
  return true;
}

template <class T>
bool Chan<T>::TryRecv(std::optional<T>* out) const {
  std::lock_guard lk(detail::lock());
  if (!s_ || !s_->CanRecv()) return false;
  *out = s_->Recv();
  return true;
}

template <class T>
void Chan<T>::Close() const {
  std::lock_guard lk(detail::lock());
  if (!s_) detail::panic("close of nil channel");
  s_->Close();
}

template <class T>
std::size_t Chan<T>::Len() const {
  std::lock_guard lk(detail::lock());
  return s_ ? s_->buf.size() : 0;
}

// C() receives the time every interval (Go's time.Ticker). The channel has one slot; ticks
// that find it full are dropped, so a slow reader sees the latest rhythm, not a backlog. Ticks
// come from the process's one timer thread.
class Ticker {
 public:
  using Time = std::chrono::system_clock::time_point;

  // A non-positive interval is a programming error and ends the process.
  explicit Ticker(std::chrono::nanoseconds interval);
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<Time>& C() const { return c_; }
  // No tick is sent after Stop returns. The channel stays open.
  void Stop();
  // Stops, then ticks every interval from now on.
  void Reset(std::chrono::nanoseconds interval);

  struct State;

 private:
  Chan<Time> c_;
  std::shared_ptr<State> s_;
};

}  // namespace chan
