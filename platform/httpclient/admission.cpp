/*
 * Admission keeps calls waiting in order of arrival and holds a count of turns at connecting.
 * Admit ends waiting calls past their limit, drops stale turns, then starts calls while caps
 * allow. Next tells the caller when to call Admit again.
 */
#include "platform/httpclient/admission.hpp"

#include <algorithm>
#include <string>

namespace httpclient {

void Admission::Queue(std::shared_ptr<Exchange> x) {
  queued_.push_back(std::move(x));
  Count(options_.metrics.waiting, 1);
}

bool Admission::Dequeue(const std::shared_ptr<Exchange>& x) {
  // std::erase removes every equal entry and returns how many; with none, the waiting gauge stays
  // untouched.
  if (std::erase(queued_, x) == 0) return false;
  Count(options_.metrics.waiting, -1);
  return true;
}

bool Admission::Waiting(const std::shared_ptr<Exchange>& x) const {
  return std::find(queued_.begin(), queued_.end(), x) != queued_.end();
}

void Admission::Admit(std::size_t inFlight, const Handler& start, const Handler& expired) {
  // A waiting call whose time limit has passed ends as a call cut by the limit would; the
  // queue is in order of arrival, and every call has the same limit.
  Clock::time_point now = Clock::now();
  while (!queued_.empty() && now - queued_.front()->queuedAt >= options_.timeout) {
    std::shared_ptr<Exchange> x = std::move(queued_.front());
    queued_.pop_front();
    Count(options_.metrics.waiting, -1);
    x->response =
        Response{0,
                 {},
                 URLError(x->request.url,
                          "timed out after " + std::to_string(options_.timeout.count()) +
                              " milliseconds waiting for a free slot among the calls in flight"),
                 false};
    expired(x);
  }
  // A turn older than the grace stops counting, connected or not.
  now = Clock::now();
  while (!turns_.empty()) {
    auto& [since, weak] = turns_.front();
    std::shared_ptr<Exchange> x = weak.lock();
    // Turns are appended in start order, so the first one still connecting within its grace ends
    // the scan; expired or connected ones are dropped.
    if (x && x->connecting && now - since < options_.connectGrace) break;
    if (x) NotConnecting(*x);
    turns_.pop_front();
  }
  // inFlight is a local copy, so the increment below keeps the cap honest: with maxInFlight 2 and
  // 1 in flight, one call starts.
  while (!queued_.empty() &&
         (options_.maxConnecting <= 0 || connecting_ < options_.maxConnecting) &&
         (options_.maxInFlight <= 0 || static_cast<long>(inFlight) < options_.maxInFlight)) {
    std::shared_ptr<Exchange> x = std::move(queued_.front());
    queued_.pop_front();
    Count(options_.metrics.waiting, -1);
    x->connecting = true;
    x->admission = this;
    ++connecting_;
    turns_.emplace_back(now, x);
    start(x);
    ++inFlight;
  }
}

void Admission::NotConnecting(Exchange& x) {
  // Both finish and abandon call this; the flag keeps connecting_ from dropping twice for one
  // call.
  if (!x.connecting) return;
  x.connecting = false;
  --connecting_;
}

std::optional<Clock::time_point> Admission::Next() const {
  if (queued_.empty()) return std::nullopt;
  Clock::time_point next = queued_.front()->queuedAt + options_.timeout;
  // The earlier deadline wins: a turn started 100 ms ago with a 250 ms grace beats a 300 s time
  // limit.
  if (!turns_.empty()) next = std::min(next, turns_.front().first + options_.connectGrace);
  return next;
}

}  // namespace httpclient
