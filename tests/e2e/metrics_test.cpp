// The metrics endpoint of the real daemon: known traffic (liveness, counts with and without a
// token, a health run and a configuration push against fake agents, an unknown path) is scraped
// back with exact counts from a text that must parse; with DASHBOARD_METRICS_ADDR unset the
// daemon listens on its API port alone, and an address it cannot listen on ends the start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/agent_daemon.hpp"
#include "tests/support/client.hpp"
#include "tests/support/prometheus.hpp"
#include "tests/support/tree_records.hpp"
#include "vyr/shared/czk/agentinfo.hpp"

namespace {

using testsupport::AgentDaemon;
using testsupport::Reply;
using namespace std::chrono_literals;

using Env = std::map<std::string, std::string>;
constexpr int kFirst = AgentDaemon::kFirstAgent;

// Each call opens a fresh connection and sends Connection: close, so the whole reply is read up to
// the close. A connection that fails returns a default-constructed Reply, and the caller's status
// check fails on it.
Reply request(std::uint16_t port, std::string_view method, std::string_view target) {
  testsupport::Conn conn(port, 2s);
  if (!conn.Connected()) return {};
  conn.Send(std::string(method) + " " + std::string(target) +
            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return testsupport::ParseReply(conn.ReadToClose().first);
}

// The TCP ports the process listens on (IPv4 and IPv6), from its descriptors' socket inodes
// and the kernel's socket tables.
std::set<int> listeningPorts(pid_t pid) {
  // Socket inodes taken from this process's descriptor links. They are matched against the inode
  // column of the kernel's TCP tables, so other processes' listeners are left out.
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fdDir.c_str())) {
    while (const dirent* e = readdir(dir)) {
      char target[128] = {};
      const std::string link = fdDir + "/" + e->d_name;
      // readlink does not write a terminating NUL. The view's length comes from n instead, and a
      // failed readlink (n of -1) gives an empty view that matches nothing.
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      const std::string_view t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      // Strips the "socket:[" prefix and the closing bracket. For "socket:[4711]", of size 13,
      // substr(8, 4) gives "4711".
      if (t.starts_with("socket:[")) inodes.emplace(t.substr(8, t.size() - 9));
    }
    closedir(dir);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table is column titles, not a socket.
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Fields split on whitespace. The inode is the tenth column, so every column before it has
      // to be read in order.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.contains(inode)) {  // LISTEN
        // The local address ends in the port in hex after the last colon. "0100007F:1F90" gives
        // 0x1F90, which is 8080. The tcp6 address is hex with no colons, so rfind finds the same
        // separator there.
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// An AgentDaemon whose metrics listener is on loopback at the given port. The port is kept so
// Scrape can reach that listener.
struct MetricsDaemon : AgentDaemon {
  explicit MetricsDaemon(std::uint16_t metricsPort)
      : AgentDaemon(std::map<std::string, std::string>{{"DASHBOARD_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}}),
        metricsPort(metricsPort) {}
  std::uint16_t metricsPort;

  // Checks the status, the Prometheus text-format content type and a clean parse. The parsed
  // scrape is returned even when one of these fails, so later expectations still report their own
  // values.
  testsupport::Scrape Scrape() const {
    const Reply r = request(metricsPort, "GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    testsupport::Scrape s = testsupport::ParseScrape(r.body);
    EXPECT_EQ(s.error, "") << r.body;
    return s;
  }
};

// The global and default records that a push completes an agent's record from, written as the
// suite leaves them; this process reaches the tree as the daemon does.
void putSuiteRecords(const AgentDaemon& d) {
  testsupport::ReachTreeOf(d.seed.env);
  // czkSetConfig returns null on success. Anything else stops the test before a push could read a
  // missing record.
  ASSERT_EQ(czk::czkSetConfig(czk::kAgtGlobalInfo, testsupport::kSuiteGlobalRecord), nullptr);
  ASSERT_EQ(czk::czkSetConfig(czk::kAgtDefaultInfo, testsupport::kSuiteDefaultRecord), nullptr);
}

// The labels are written in this order, code then route. A sample key has to match the scraped
// text exactly for Count and the map comparison to find it.
std::string requests(std::string_view route, int code) {
  return "vyr_dashboard_http_requests_total{code=\"" + std::to_string(code) + "\",route=\"" +
         std::string(route) + "\"}";
}

TEST(Metrics, KnownTrafficIsCountedExactly) {
  MetricsDaemon d(testsupport::FreePort());
  // Scraping before the start line could reach a listener that is not yet up.
  ASSERT_TRUE(d.daemon->WaitForLine("Starting VYR dashboard")) << d.daemon->Output();
  putSuiteRecords(d);

  // Before any request: every family there, nothing counted.
  const testsupport::Scrape before = d.Scrape();
  // Every family must already have TYPE and HELP lines before any traffic, even the ones with no
  // samples yet.
  for (const char* family :
       {"vyr_dashboard_http_requests_total", "vyr_dashboard_http_request_duration_seconds",
        "vyr_dashboard_health_runs_total", "vyr_dashboard_health_run_duration_seconds",
        "vyr_dashboard_agent_calls_in_flight", "vyr_dashboard_agent_calls_total",
        "vyr_dashboard_config_pushes_total", "vyr_dashboard_db_open_connections",
        "vyr_dashboard_db_idle_connections", "vyr_dashboard_db_connection_waits_total",
        "vyr_dashboard_zk_session_connected", "vyr_dashboard_zk_reconnects_total",
        "process_cpu_seconds_total", "process_resident_memory_bytes",
        "process_virtual_memory_bytes", "process_threads", "process_open_fds",
        "process_start_time_seconds", "vyr_dashboard_agent_calls_waiting",
        "vyr_dashboard_agent_destinations_refused_total", "vyr_dashboard_agent_host_changes_total",
        "vyr_dashboard_health_listings_without_turn_total"}) {
    EXPECT_TRUE(before.types.contains(family) && before.helps.contains(family)) << family;
  }
  // A family is typed counter exactly when its name ends in _total, in both directions.
  for (const auto& [name, type] : before.types) {
    EXPECT_EQ(type == "counter", name.ends_with("_total")) << name;
  }
  EXPECT_EQ(before.Count(requests("DashboardHealthCheck", 200)), 0);
  EXPECT_EQ(before.Count("vyr_dashboard_agent_calls_total{outcome=\"ok\"}"), 0);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testsupport::Post(d.port, "/api/v1/dashboard/isalive", "", {}).status, 200);
  }
  // Checked after traffic, so both listeners are up. No other port may be open.
  EXPECT_EQ(listeningPorts(d.daemon->Pid()), (std::set<int>{d.port, d.metricsPort}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(d.Call("readadmin", "/api/v1/dashboard/getagentcount", "{}").status, 200);
  }
  // Without a token the count route answers 401 and is still counted under its own route name.
  EXPECT_EQ(testsupport::Post(d.port, "/api/v1/dashboard/getagentcount", "{}", {}).status, 401);
  // An unknown path is labelled "none", so arbitrary paths cannot create new series.
  EXPECT_EQ(testsupport::Post(d.port, "/api/v1/dashboard/nosuchroute", "{}", {}).status, 404);
  // One agent, one health run against it, one configuration push to it.
  ASSERT_EQ(d.Register("metrics-a1", d.Addr(kFirst)).status, 200);
  testsupport::Database db;
  // runhealth and the push name the agent by the id the store gave it at registration.
  const std::string id = db.IdOf("metrics-a1");
  const Reply run =
      d.Call("readadmin", "/api/v1/dashboard/runhealth", R"({"agentid":")" + id + "\"}");
  EXPECT_EQ(run.status, 200) << run.body;
  // The push's fdn is the record name 127.0.1.<kFirst>, the fake agent's address.
  const std::string record = "127.0.1." + std::to_string(kFirst);
  const Reply push = d.Call("executeadmin", "/api/v1/dashboard/setagtdashboardspecconfig",
                            R"({"version":1,"fdn":")" + record + R"(","id":")" + id +
                                R"(","agtport":"8200","loglvl":"error"})");
  EXPECT_EQ(push.status, 200) << push.body;
  // The record the push wrote is deleted again.
  EXPECT_EQ(czk::czkDeleteConfig(record), nullptr);  // the tree as the other suites expect it

  const testsupport::Scrape s = d.Scrape();
  // Comparing whole maps means no request series other than these may appear, not even with a
  // count of zero.
  const std::map<std::string, double> counted = {{requests("DashboardHealthCheck", 200), 3},
                                                 {requests("AgentCount", 200), 2},
                                                 {requests("AgentCount", 401), 1},
                                                 {requests("none", 404), 1},
                                                 {requests("RegisterDashboardAgent", 200), 1},
                                                 {requests("RunHealth", 200), 1},
                                                 {requests("SetAgentDashboardSpecConfig", 200), 1}};
  std::map<std::string, double> seen;
  for (const auto& [key, v] : s.samples) {
    if (key.starts_with("vyr_dashboard_http_requests_total")) seen[key] = v;
  }
  EXPECT_EQ(seen, counted);
  const std::string duration = "vyr_dashboard_http_request_duration_seconds_count{route=";
  EXPECT_EQ(s.Count(duration + "\"DashboardHealthCheck\"}"), 3);
  // Three, because the two calls with a token and the one without share the AgentCount route's
  // histogram.
  EXPECT_EQ(s.Count(duration + "\"AgentCount\"}"), 3);
  EXPECT_EQ(s.Count(duration + "\"none\"}"), 1);
  // A route never called has a zero count.
  EXPECT_EQ(s.Count(duration + "\"ListAgent\"}"), 0);

  EXPECT_EQ(s.Count("vyr_dashboard_health_runs_total{outcome=\"completed\"}"), 1);
  EXPECT_EQ(s.Count("vyr_dashboard_health_runs_total{outcome=\"failed\"}"), 0);
  EXPECT_EQ(s.Count("vyr_dashboard_health_runs_total{outcome=\"waited\"}"), 0);
  EXPECT_EQ(s.Count("vyr_dashboard_health_run_duration_seconds_count"), 1);
  EXPECT_EQ(s.Count("vyr_dashboard_config_pushes_total{outcome=\"ok\"}"), 1);
  EXPECT_EQ(s.Count("vyr_dashboard_config_pushes_total{outcome=\"failed\"}"), 0);
  // The health check and the push: both answered 200 by the fake agent.
  EXPECT_EQ(s.Count("vyr_dashboard_agent_calls_total{outcome=\"ok\"}"), 2);
  EXPECT_EQ(s.Count("vyr_dashboard_agent_calls_total{outcome=\"failed\"}"), 0);
  // Both agent calls have finished, so the in-flight gauge is back to zero.
  EXPECT_EQ(s.Count("vyr_dashboard_agent_calls_in_flight"), 0);

  EXPECT_GE(s.Count("vyr_dashboard_db_open_connections"), 1);
  // Idle connections are a subset of open ones.
  EXPECT_LE(s.Count("vyr_dashboard_db_idle_connections"),
            s.Count("vyr_dashboard_db_open_connections"));
  EXPECT_EQ(s.Count("vyr_dashboard_zk_session_connected"), 1);
  EXPECT_EQ(s.Count("vyr_dashboard_zk_reconnects_total"), 0);
  // More than 1 MiB resident, a bound any running daemon passes.
  EXPECT_GT(s.Count("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(s.Count("process_threads"), 1);
  const double now = static_cast<double>(std::time(nullptr));
  // Start time lies within the last ten minutes. The extra second allows for rounding against
  // time(nullptr).
  EXPECT_GT(s.Count("process_start_time_seconds"), now - 600);
  EXPECT_LE(s.Count("process_start_time_seconds"), now + 1);

  // The metrics address serves /metrics alone; the API never sees those requests.
  EXPECT_EQ(request(d.metricsPort, "POST", "/metrics").status, 405);
  EXPECT_EQ(request(d.metricsPort, "GET", "/").status, 404);
  EXPECT_EQ(request(d.metricsPort, "POST", "/api/v1/dashboard/isalive").status, 404);
  // Still one, so the 404s from the metrics port above were not counted as API requests.
  EXPECT_EQ(d.Scrape().Count(requests("none", 404)), 1);

  // An agent moved to another host by a registration is counted; one that stays is not.
  EXPECT_EQ(d.Scrape().Count("vyr_dashboard_agent_host_changes_total"), 0);
  // Registering again at the same address is not a host change.
  ASSERT_EQ(d.Register("metrics-a1", d.Addr(kFirst)).status, 200);
  // The same name at the next fake agent's address is a move, counted once.
  ASSERT_EQ(d.Register("metrics-a1", d.Addr(kFirst + 1)).status, 200);
  EXPECT_EQ(d.Scrape().Count("vyr_dashboard_agent_host_changes_total"), 1);

  // The daemon must exit with status 0 when stopped.
  EXPECT_EQ(d.Stop(), 0) << d.daemon->Output();
}

TEST(Metrics, UnsetNothingListensBesidesTheAPI) {
  // Set but empty, which counts as unset.
  AgentDaemon d(Env{{"DASHBOARD_METRICS_ADDR", ""}});
  ASSERT_TRUE(d.daemon->WaitForLine("Starting VYR dashboard")) << d.daemon->Output();
  ASSERT_EQ(testsupport::Post(d.port, "/api/v1/dashboard/isalive", "", {}).status, 200);
  // Only the API port is open, checked after a request proves the daemon is serving.
  EXPECT_EQ(listeningPorts(d.daemon->Pid()), std::set<int>{d.port});
  EXPECT_EQ(d.Stop(), 0) << d.daemon->Output();
}

TEST(Metrics, AnAddressThatCannotBeListenedOnEndsTheStart) {
  testsupport::Listener taken;
  ASSERT_TRUE(taken.Listening());
  const std::string inUse = "127.0.0.1:" + std::to_string(taken.Port());
  // One address has no port and the other is held by a listener here. Both must end the start.
  for (const std::string& addr : {std::string("127.0.0.1"), inUse}) {
    AgentDaemon d(Env{{"DASHBOARD_METRICS_ADDR", addr}});
    // The daemon exits with status 1 without being stopped.
    EXPECT_EQ(d.daemon->Wait(), 1) << d.daemon->Output();
    const std::vector<std::string> lines = d.daemon->Lines();
    // The failure is logged on a line that names the configured address.
    const int at = testsupport::FindLine(lines, "metrics address " + addr + ": listen tcp");
    ASSERT_GE(at, 0) << d.daemon->Output();
    EXPECT_NE(lines[at].find("Error while starting HTTP server"), std::string::npos) << lines[at];
  }
}

}  // namespace
