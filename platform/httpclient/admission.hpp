#pragma once
// Which waiting calls may start: fewer than Options::maxConnecting opening their connection
// and fewer than Options::maxInFlight in flight. A started call holds a turn at connecting
// until it has its connection or the grace has passed; a waiting call whose time limit has
// passed ends without starting. Client thread only.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/httpclient/exchange.hpp"

namespace httpclient {

class Admission {
 public:
  explicit Admission(const Options& options) : options_(options) {}

  void Queue(std::shared_ptr<Exchange> x);
  // Takes a call out of the queue; false when it was not waiting.
  bool Dequeue(const std::shared_ptr<Exchange>& x);
  [[nodiscard]] bool Waiting(const std::shared_ptr<Exchange>& x) const;
  [[nodiscard]] bool Empty() const { return queued_.empty(); }
  [[nodiscard]] std::shared_ptr<Exchange> Oldest() const { return queued_.front(); }

  using Handler = std::function<void(const std::shared_ptr<Exchange>&)>;
  // Hands each waiting call past its time limit to expired (its response set), then starts
  // calls while turns and slots are free: inFlight is the number in flight now, and start
  // adds one.
  void Admit(std::size_t inFlight, const Handler& start, const Handler& expired);

  // Gives the call's turn back, if it holds one: it has connected, or ended.
  void NotConnecting(Exchange& x);

  // When Admit has work next without a call ending: the oldest turn's end of grace, the
  // oldest waiting call's time limit; none while no call waits.
  [[nodiscard]] std::optional<Clock::time_point> Next() const;

 private:
  const Options& options_;
  std::deque<std::shared_ptr<Exchange>> queued_;
  // The calls holding a turn, oldest first, with their turn's start (some may have connected
  // or ended since).
  std::deque<std::pair<Clock::time_point, std::weak_ptr<Exchange>>> turns_;
  long connecting_ = 0;
};

}  // namespace httpclient
