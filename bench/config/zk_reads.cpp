// The tree reads of one getagtdashboardspecconfig request, bare: what czk::GetDashboardInfobyName
// asks ZooKeeper, in its order (an exists on the agent-configuration node, an exists on the
// agent's record, then the record's read), on ONE session shared by many threads, as the
// daemon shares its one session among its handler threads. No HTTP, token, JSON or logging:
// bench/config/config.sh sets the route's requests per second against this.
//
// The session is the daemon's: the TLS files and protocol bounds of czk::initTLS (VYR_ETC_DIR,
// or certs/ in the working directory), the servers of ZK_URI, and the digest credentials of
// ZK_DIGEST_USER (default vyruser) and ZK_DIGEST_PASSWORD.
//
// Usage: config_zk_reads NAME SECONDS [THREADS]   (NAME: a record below the agent-configuration
// node; 32 threads by default). Prints one line:
//   requests/s R  requests N  failed F  p50 P us  p99 Q us  cpu C us/request
// where a request is the three reads one after the other, and C the process's CPU time (user and
// system, all threads) per request during the run. Exit status 1 when the record cannot
// be read before the run; failures during the run are counted, not fatal.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/zk/zk.hpp"
#include "vyr/shared/czk/czk.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::vector<std::string> Servers(const std::string& uri) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = uri.find(',', from);
    out.push_back(uri.substr(from, comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// The reads of one request; false when one of them fails or the record is missing.
bool ReadRecord(zk::Conn& c, const std::string& record) {
  if (auto parent = c.Exists(czk::kAgentConfigPath); parent.err || !parent.exists) return false;
  if (auto node = c.Exists(record); node.err || !node.exists) return false;
  auto read = c.Get(record);
  return !read.err && !read.data.empty();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Tally {
  std::size_t requests = 0, failed = 0;
  std::vector<float> micros;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: config_zk_reads NAME SECONDS [THREADS]\n");
    return 2;
  }
  const std::string record = std::string(czk::kAgentConfigPath) + "/" + argv[1];
  const std::chrono::seconds length(std::max(1, std::atoi(argv[2])));
  const int threads = argc == 4 ? std::max(1, std::atoi(argv[3])) : 32;

  const std::string uri = Env("ZK_URI");
  const std::string password = Env("ZK_DIGEST_PASSWORD");
  std::string user = Env("ZK_DIGEST_USER");
  if (user.empty()) user = czk::kDefaultDigestUser;
  if (uri.empty() || password.empty()) {
    std::fprintf(stderr, "config_zk_reads: ZK_URI and ZK_DIGEST_PASSWORD must be set\n");
    return 1;
  }
  czk::TLSResult tls = czk::initTLS();
  if (tls.err) {
    std::fprintf(stderr, "config_zk_reads: TLS files: %s\n", tls.err->Error().c_str());
    return 1;
  }
  // The daemon's session settings (czk's set-up).
  zk::Options opts;
  opts.dialer = tls.dial;
  opts.sessionTimeout = std::chrono::seconds(1);
  opts.connectTimeout = std::chrono::seconds(5);
  auto [conn, err] = zk::Connect(Servers(uri), opts);
  if (err) {
    std::fprintf(stderr, "config_zk_reads: %s\n", err->Error().c_str());
    return 1;
  }
  if (auto aerr = conn->AddAuth("digest", user + ":" + password)) {
    std::fprintf(stderr, "config_zk_reads: auth: %s\n", aerr->Error().c_str());
    return 1;
  }
  zk::Conn& c = *conn;
  for (int i = 0; i < 100; ++i) {  // warm-up, and the record must be there
    if (!ReadRecord(c, record)) {
      std::fprintf(stderr, "config_zk_reads: cannot read %s\n", record.c_str());
      return 1;
    }
  }

  const double cpu0 = CpuSeconds();
  std::atomic<bool> stop{false};
  std::vector<Tally> per(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (auto& t : per) {
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        const bool ok = ReadRecord(c, record);
        t.micros.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
        ++t.requests;
        if (!ok) ++t.failed;
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const double cpu = CpuSeconds() - cpu0;

  Tally all;
  for (auto& t : per) {
    all.requests += t.requests;
    all.failed += t.failed;
    all.micros.insert(all.micros.end(), t.micros.begin(), t.micros.end());
  }
  std::sort(all.micros.begin(), all.micros.end());
  auto pct = [&](double p) {
    if (all.micros.empty()) return 0.0;
    return static_cast<double>(
        all.micros[static_cast<std::size_t>(p * static_cast<double>(all.micros.size() - 1))]);
  };
  std::printf(
      "requests/s %.0f  requests %zu  failed %zu  p50 %.0f us  p99 %.0f us  cpu %.1f us/request\n",
      static_cast<double>(all.requests) / seconds, all.requests, all.failed, pct(0.50), pct(0.99),
      all.requests != 0 ? cpu * 1e6 / static_cast<double>(all.requests) : 0.0);
  c.Close();
  return 0;
}
