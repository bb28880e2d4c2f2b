// Reads of a 2 KB node (the size of an agent record) over one ZooKeeper connection, from 1
// thread and from 32 at once: ops/s and latency percentiles. With pipelining, 32 threads get
// many times the throughput of one for about the same latency per read.
//
// Needs the stack's ZooKeeper: source the stack.env that dev/lib.sh's stack_up writes.
// ZK_BENCH_SECONDS sets the time per run (default 5).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/zk/zk.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns nullptr for a variable that is unset and also for one set to an empty string, so callers
// need to check only for nullptr.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Holds the totals for one worker thread, or the merged totals of all of them; micros is sorted
// only after Measure has merged every thread's list.
struct Run {
  std::size_t ops = 0, failed = 0;
  double seconds = 0;
  std::vector<double> micros;  // every read's latency
};

// Each thread writes only its own Run in per, so the counters need no atomics, yet all threads
// share the one connection c; per is read only after every join, and seconds also covers thread
// start-up and the joins.
Run Measure(zk::Conn& c, const std::string& path, const std::string& want, int threads,
            std::chrono::seconds length) {
  std::atomic<bool> stop{false};
  std::vector<Run> per(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop variable changes while earlier threads are still
    // starting.
    pool.emplace_back([&, t] {
      Run& r = per[static_cast<std::size_t>(t)];
      // Relaxed ordering is enough because stop only ends the loop, and join already orders the
      // writes to per before they are merged.
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        auto g = c.Get(path);
        // The latency is recorded before the result is checked, so failed reads also count in the
        // percentiles.
        r.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++r.ops;
        // A read fails when Get reports an error or returns bytes other than the record that was
        // written.
        if (g.err || g.data != want) ++r.failed;
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& th : pool) th.join();
  Run all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& r : per) {
    all.ops += r.ops;
    all.failed += r.failed;
    all.micros.insert(all.micros.end(), r.micros.begin(), r.micros.end());
  }
  // Sorting the merged list lets Percentile index into it directly and makes back() the maximum.
  std::sort(all.micros.begin(), all.micros.end());
  return all;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The index is truncated: with 1000 samples, p=0.99 gives 989.01, which becomes 989, and p=0.50
  // gives 499.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

int main() {
  const char* addr = Env("VYR_TEST_ZK_ADDR");
  const char* ca = Env("VYR_TEST_ZK_CA");
  const char* cert = Env("VYR_TEST_ZK_CERT");
  const char* key = Env("VYR_TEST_ZK_KEY");
  if (addr == nullptr || ca == nullptr || cert == nullptr || key == nullptr) {
    std::printf(
        "zk_bench: skipped: VYR_TEST_ZK_ADDR, _CA, _CERT and _KEY are not all set (start a stack"
        " with dev/lib.sh's stack_up and source its stack.env)\n");
    return 0;
  }
  const char* secs = Env("ZK_BENCH_SECONDS");
  // atoi returns 0 for non-numeric text, so that value and any negative one are raised to 1
  // second.
  const std::chrono::seconds length(secs != nullptr ? std::max(1, std::atoi(secs)) : 5);

  auto dialer = zk::TLSDialer({ca, cert, key, 0x0303, 0x0304});
  if (dialer.second) {
    std::fprintf(stderr, "zk_bench: %s\n", dialer.second->Error().c_str());
    return 1;
  }
  zk::Options opts;
  opts.dialer = dialer.first;
  opts.sessionTimeout = std::chrono::milliseconds(10000);
  auto conn = zk::Connect({addr}, opts);
  if (conn.second) {
    std::fprintf(stderr, "zk_bench: %s\n", conn.second->Error().c_str());
    return 1;
  }
  zk::Conn& c = *conn.first;
  // The node is created with a digest ACL for bench, so the session must carry that identity
  // first.
  if (auto err = c.AddAuth("digest", "bench:bench")) {
    std::fprintf(stderr, "zk_bench: auth: %s\n", err->Error().c_str());
    return 1;
  }
  // The pid in the path keeps two runs at the same time from creating the same node.
  const std::string path = "/zk-bench-" + std::to_string(getpid());
  std::string record(2048, ' ');
  // Fills the record with a repeating a to z pattern, so record[27] is 'b'.
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>('a' + i % 26);
  if (auto made =
          c.Create(path, record, zk::FlagPersistent, zk::DigestACL(zk::PermAll, "bench", "bench"));
      made.err) {
    std::fprintf(stderr, "zk_bench: create %s: %s\n", path.c_str(), made.err->Error().c_str());
    return 1;
  }
  (void)c.Get(path);  // warm-up

  std::printf("reads of a 2048-byte node over one TLS connection, %llds per run\n",
              static_cast<long long>(length.count()));
  std::printf("%8s %10s %10s %9s %9s %9s %7s\n", "threads", "reads", "reads/s", "p50 us", "p99 us",
              "max us", "failed");
  for (int threads : {1, 32}) {
    const Run r = Measure(c, path, record, threads, length);
    // Reads per second divides by the measured wall time, not by the requested length.
    std::printf("%8d %10zu %10.0f %9.0f %9.0f %9.0f %7zu\n", threads, r.ops,
                static_cast<double>(r.ops) / r.seconds, Percentile(r.micros, 0.50),
                Percentile(r.micros, 0.99), r.micros.empty() ? 0.0 : r.micros.back(), r.failed);
  }
  (void)c.Delete(path, -1);
  c.Close();
  return 0;
}
