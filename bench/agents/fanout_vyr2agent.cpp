// One client of bench/agents/fanout.sh: the agents' health check through vyr2agent::RunHealth,
// every agent at once from a caller thread of its own, as the daemon's request tasks call it.
//   fanout_vyr2agent FIRST COUNT PORT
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fanout_vyr2agent FIRST COUNT PORT\n");
    return 2;
  }
  const std::vector<std::string> agents =
      fanout::Agents(argv[1], std::atoi(argv[2]), argv[3]);
  if (agents.empty()) {
    std::fprintf(stderr, "fanout_vyr2agent: bad FIRST or COUNT\n");
    return 2;
  }
  if (errors::error err = vyr2agent::InitClient()) {
    std::fprintf(stderr, "fanout_vyr2agent: %s\n", errors::Text(err).c_str());
    return 1;
  }
  const int calls = static_cast<int>(agents.size());

  // The callers park on `round` between rounds; the last one of a round to end sets the end
  // time and wakes the main thread through `finished`.
  std::atomic<unsigned> round{0};
  std::atomic<int> left{0};
  std::atomic<unsigned> finished{0};
  std::atomic<int> ok{0};
  fanout::Outcome outcome;
  std::mutex errMu;
  std::vector<std::thread> callers;
  callers.reserve(agents.size());
  for (int i = 0; i < calls; ++i) {
    callers.emplace_back([&, i] {
      const std::string id = "agent-" + std::to_string(i);
      unsigned seen = 0;
      for (;;) {
        Wait(round, seen);
        seen = round.load();
        if (seen == ~0u) return;
        auto [resp, err] = vyr2agent::RunHealth(context::Background(), agents[i], id, seen);
        if (!err && resp.Health == "healthy") {
          ok.fetch_add(1, std::memory_order_relaxed);
        } else {
          std::lock_guard lock(errMu);
          if (outcome.firstError.empty()) {
            outcome.firstError = err ? errors::Text(err) : "health \"" + resp.Health + "\"";
          }
        }
        if (left.fetch_sub(1) == 1) {
          outcome.end = fanout::Clock::now();
          finished = 1;
          WakeAll(finished);
        }
      }
    });
  }

  const int rc = fanout::Serve("fanout_vyr2agent", calls, [&](unsigned n) {
    const vyr2agent::ClientStats before = vyr2agent::Stats();
    outcome.firstError.clear();
    ok = 0;
    left = calls;
    finished = 0;
    round = n;
    WakeAll(round);
    Wait(finished, 0);
    const vyr2agent::ClientStats after = vyr2agent::Stats();
    fanout::Outcome o = outcome;
    o.ok = ok.load();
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
