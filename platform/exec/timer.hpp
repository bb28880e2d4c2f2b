#pragma once
// One timer thread for the whole process: context deadlines and tickers are entries in its
// queue, not a thread each.

#include <chrono>
#include <cstdint>
#include <functional>

namespace exec {

using TimerId = std::uint64_t;

// Runs f once at `when`, on the timer thread. f must be short and must not block: every timer
// of the process fires from that one thread.
TimerId AfterAt(std::chrono::steady_clock::time_point when, std::function<void()> f);

// Removes a timer that has not fired. False when it has fired or is firing now.
bool StopTimer(TimerId id);

}  // namespace exec
