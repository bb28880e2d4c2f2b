/*
 * Runs one worker: each turn waits on the keep-alive ticker, the stop signal and the hand-over
 * queue at once, then logs, leaves, or runs one task to completion before waiting again. The count
 * of finished tasks is only logged, on a tick when it changed and when the worker leaves.
 */
#include "vyr/shared/pool/work.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "vyr/shared/clog/clog.hpp"

namespace pool {

void Work(std::string_view workerName, TaskChan taskQ, SignalChan kill,
          std::chrono::nanoseconds keepAlive) {
  const clog::LogFields execute{.module = "THREADPOOL", .action = "EXECUTE"};
  const clog::LogFields keepalive{.module = "THREADPOOL", .action = "KEEPALIVE"};
  const clog::LogFields stop{.module = "THREADPOOL", .action = "STOP"};
  const std::string label = std::string(workerName) + ":";

  execute.Debugf("Running: %s\n", workerName);
  chan::Ticker ticker(keepAlive);
  std::int64_t processed = 0;
  std::int64_t reported = 0;
  for (;;) {
    // Stays empty when the hand-over queue was picked because it is closed, which is how a close
    // is told apart from a delivered task.
    std::optional<TaskRef> task;
    chan::Select sel;
    const int tick = sel.Recv(ticker.C());
    const int killed = sel.Recv(kill);
    sel.Recv(taskQ, &task);
    // The index returned matches one of the Recv calls above, so the branches below compare
    // against the indices those calls returned.
    const int chosen = sel.Wait();

    if (chosen == tick) {
      // Only a change is worth a line: an idle pool stays silent.
      if (processed != reported) {
        keepalive.Debugf("%s Total jobs processed: %v\n", label, processed);
        reported = processed;
      }
    } else if (chosen == killed) {
      stop.Infof("%s Total jobs processed %v\n", label, processed);
      stop.Infof("%s kill channel! Bailing out...\n", label);
      return;
    } else if (!task) {
      stop.Errorf("%s taskQ closed. Out!\n", label);
      stop.Errorf("%s Total jobs processed %v\n", label, processed);
      return;
    } else {
      const TaskRef& t = *task;
      execute.Debugf("%s Received task:%v *task=%v\n", label, t, *t);
      const auto start = std::chrono::steady_clock::now();
      // Runs on this worker's own task, so the worker takes no other task and sees no stop signal
      // until Execute returns.
      t->Execute({});
      const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;
      execute.Debugf("%s Elapsed time:%v\n", label, elapsed);
      ++processed;
    }
  }
}

}  // namespace pool
