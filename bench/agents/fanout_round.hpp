#pragma once
// What the two clients of bench/agents/fanout.sh share: the agents' addresses, and the
// rounds, each measured inside the client's own process: wall time, CPU time of all its
// threads, resident memory before, after and at its peak. bench/agents/fanout.sh drives a
// client through standard input, one line per round, and reads one line back for each.

#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fanout {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kHealthPath = "/api/v1/coreagent/gethealth";

// COUNT IPv4 addresses from FIRST on, octets carrying over (127.0.1.1 + 500 ends at
// 127.0.2.244), each as "ADDRESS:PORT".
inline std::vector<std::string> Agents(const char* first, int count, const char* port) {
  in_addr a{};
  if (inet_pton(AF_INET, first, &a) != 1 || count <= 0) return {};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    in_addr next{htonl(ntohl(a.s_addr) + static_cast<std::uint32_t>(i))};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &next, text, sizeof text);
    out.push_back(std::string(text) + ":" + port);
  }
  return out;
}

// The user and system time of every thread of the process so far.
inline double CpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// A "Key:" line of /proc/self/status, in kB.
inline long StatusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0) {
      kb = std::strtol(line + n, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

// Sets VmHWM back to the current VmRSS, so that it reads as the peak of what follows.
inline void ResetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

struct Outcome {
  int ok = 0;                   // calls answered 200 with a healthy agent
  Clock::time_point end;        // when the last call ended
  std::uint64_t connections = 0, handshakes = 0, resumed = 0;
  std::string firstError;
};

// Answers each "round N" line of standard input with RUN(N)'s measurements on one line of
// standard output (N counts up from 1); returns at the end of the input. "ready" goes out
// first.
template <class Run>
int Serve(const char* name, int calls, Run run) {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    unsigned n = 0;
    if (std::sscanf(line, "round %u", &n) != 1) {
      std::fprintf(stderr, "%s: want \"round N\", got %s", name, line);
      return 2;
    }
    const long rssBefore = StatusKb("VmRSS:");
    ResetPeak();
    const double cpuBefore = CpuMs();
    const Clock::time_point start = Clock::now();
    const Outcome o = run(n);
    const double cpu = CpuMs() - cpuBefore;
    const long rssAfter = StatusKb("VmRSS:");
    const long peak = StatusKb("VmHWM:");
    if (o.ok != calls) {
      std::fprintf(stderr, "%s: round %u: %d of %d calls failed; the first: %s\n", name, n,
                   calls - o.ok, calls, o.firstError.c_str());
    }
    std::printf(
        "ok=%d wall_ms=%.1f cpu_ms=%.1f rss_before_kb=%ld rss_after_kb=%ld rss_peak_kb=%ld "
        "connections=%llu handshakes=%llu resumed=%llu\n",
        o.ok, std::chrono::duration<double, std::milli>(o.end - start).count(), cpu, rssBefore,
        rssAfter, peak, static_cast<unsigned long long>(o.connections),
        static_cast<unsigned long long>(o.handshakes), static_cast<unsigned long long>(o.resumed));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace fanout
