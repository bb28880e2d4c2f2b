#pragma once
// One worker of the pool: runs the tasks handed over on the pool's hand-over queue, one at a
// time, until that queue closes or the stop signal comes.

#include <chrono>
#include <string_view>

#include "platform/chan/chan.hpp"
#include "vyr/shared/pool/task.hpp"

namespace pool {

// The value of the stop signal, which carries nothing.
struct Signal {};

using TaskChan = chan::Chan<TaskRef>;
using SignalChan = chan::Chan<Signal>;

inline constexpr std::chrono::seconds kWorkerKeepAlive{60};

// The worker loop; workerName also labels its log lines. keepAlive is the interval of its
// keep-alive line; only tests change it.
void Work(std::string_view workerName, TaskChan taskQ, SignalChan kill,
          std::chrono::nanoseconds keepAlive = kWorkerKeepAlive);

}  // namespace pool
