// A client of bench/agents/fanout.sh: the agents' health check through the vyr2agent package,
// every agent at once, in one of two ways:
//   fanout_vyr2agent FIRST COUNT PORT          RunHealth from a caller thread per agent, as
//                                              request handlers that wait call it
//   fanout_vyr2agent --start FIRST COUNT PORT  StartRunHealth from one thread, the results
//                                              taken on the client's thread: no thread per call
// Runs in a directory laid out as the daemon's (certs/rootCAs/SSCert.pem, certs/servercert.pem,
// certs/serverkey.pem): the client is the package's own, built by InitClient. Rounds as in
// fanout_round.hpp; the connection counts are the client's Stats().

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/agents/fanout_round.hpp"
#include "platform/context/context.hpp"
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"

namespace {

// Waits while *word holds seen, and wakes every waiter: plain futex calls, because
// std::atomic::wait spins and yields first, 500 threads at a time, which would count as the
// client's CPU time.
void Wait(std::atomic<unsigned>& word, unsigned seen) {
  while (word.load() == seen) {
    syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
  }
}

void WakeAll(std::atomic<unsigned>& word) {
  syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

// What one round's calls report, from whatever threads they end on.
struct Tally {
  std::atomic<int> left{0};
  std::atomic<int> ok{0};
  std::atomic<unsigned> finished{0};  // set by the last call, with `end`
  fanout::Clock::time_point end;
  std::mutex errMu;
  std::string firstError;

  void Begin(int calls) {
    firstError.clear();
    ok = 0;
    left = calls;
    finished = 0;
  }

  void Add(const vyr2agent::RunHealthResult& r) {
    if (!r.err && r.resp.Health == "healthy") {
      ok.fetch_add(1, std::memory_order_relaxed);
    } else {
      std::lock_guard lock(errMu);
      if (firstError.empty()) {
        firstError = r.err ? errors::Text(r.err) : "health \"" + r.resp.Health + "\"";
      }
    }
    if (left.fetch_sub(1) == 1) {
      end = fanout::Clock::now();
      finished = 1;
      WakeAll(finished);
    }
  }

  fanout::Outcome Result() {  // waits for the last call
    Wait(finished, 0);
    fanout::Outcome o;
    o.ok = ok.load();
    o.end = end;
    o.firstError = firstError;
    return o;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool started = argc == 5 && std::string_view(argv[1]) == "--start";
  if (argc != 4 && !started) {
    std::fprintf(stderr, "usage: fanout_vyr2agent [--start] FIRST COUNT PORT\n");
    return 2;
  }
  char** args = argv + (started ? 2 : 1);
  const std::vector<std::string> agents = fanout::Agents(args[0], std::atoi(args[1]), args[2]);
  if (agents.empty()) {
    std::fprintf(stderr, "fanout_vyr2agent: bad FIRST or COUNT\n");
    return 2;
  }
  if (errors::error err = vyr2agent::InitClient()) {
    std::fprintf(stderr, "fanout_vyr2agent: %s\n", errors::Text(err).c_str());
    return 1;
  }
  const int calls = static_cast<int>(agents.size());
  std::vector<std::string> ids;
  for (int i = 0; i < calls; ++i) ids.push_back("agent-" + std::to_string(i));
  Tally tally;

  // The callers park on `round` between rounds (RunHealth only).
  std::atomic<unsigned> round{0};
  std::vector<std::thread> callers;
  if (!started) {
    callers.reserve(agents.size());
    for (int i = 0; i < calls; ++i) {
      callers.emplace_back([&, i] {
        unsigned seen = 0;
        for (;;) {
          Wait(round, seen);
          seen = round.load();
          if (seen == ~0u) return;
          tally.Add(vyr2agent::RunHealth(context::Background(), agents[i], ids[i], seen));
        }
      });
    }
  }

  const char* name = started ? "fanout_vyr2agent --start" : "fanout_vyr2agent";
  const int rc = fanout::Serve(name, calls, [&](unsigned n) {
    const httpclient::ClientStats before = vyr2agent::Stats();
    tally.Begin(calls);
    if (started) {
      for (int i = 0; i < calls; ++i) {
        vyr2agent::StartRunHealth(context::Background(), agents[i], ids[i], n,
                                  [&](vyr2agent::RunHealthResult r) { tally.Add(r); });
      }
    } else {
      round = n;
      WakeAll(round);
    }
    fanout::Outcome o = tally.Result();
    const httpclient::ClientStats after = vyr2agent::Stats();
    o.connections = after.connections - before.connections;
    o.handshakes = after.handshakes - before.handshakes;
    o.resumed = after.resumed - before.resumed;
    return o;
  });
  round = ~0u;
  WakeAll(round);
  for (auto& t : callers) t.join();
  return rc;
}
