// The daemon as a whole: liveness over HTTP, stop signals, graceful shutdown, exit status,
// readiness reports to systemd.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/client.hpp"
#include "tests/support/daemon.hpp"
#include "tests/support/seed.hpp"

namespace {

using testsupport::Conn;
using testsupport::Daemon;
using testsupport::FindLine;
using testsupport::Reply;
using namespace std::chrono_literals;

// The daemon's environment against the local stack, listening on a free port.
struct DaemonRun {
  testsupport::DaemonSetup seed = testsupport::SeedDaemon(VYR_DASHCTL_BIN);
  std::uint16_t port = testsupport::FreePort();

  ~DaemonRun() { std::filesystem::remove_all(seed.dir); }

  std::map<std::string, std::string> Env() const {
    auto env = seed.env;
    env["DASHBOARD_ADDR"] = "127.0.0.1:" + std::to_string(port);
    return env;
  }
  std::unique_ptr<Daemon> Start() const {
    return std::make_unique<Daemon>(VYR_DASHBOARD_BIN, Env(), seed.workDir);
  }
};

struct Running {
  DaemonRun setup;
  std::uint16_t port = setup.port;
  std::unique_ptr<Daemon> owned = setup.Start();
  Daemon& daemon = *owned;

  Running() { EXPECT_TRUE(daemon.WaitForLine("Starting VYR dashboard")) << daemon.Output(); }
};

// The reply to one request on a connection of its own.
Reply exchange(std::uint16_t port, std::string_view request) {
  Conn conn(port, 20s);
  conn.Send(request);
  return conn.ReadResponse();
}

TEST(Shell, LivenessAnswersPostAndRefusesOtherMethods) {
  Running r;
  EXPECT_EQ(exchange(r.port,
                     "POST /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\n"
                     "Content-Length: 0\r\n\r\n")
                .statusLine,
            "HTTP/1.1 200 OK");
  const Reply refused =
      exchange(r.port, "GET /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(refused.Header("Content-Length"), "0");
  r.daemon.Signal(SIGTERM);
  EXPECT_EQ(r.daemon.Wait(), 0) << r.daemon.Output();
}

// SIGTERM while a request is being received: the request is still answered, then the pool
// stops, the process ends with status 0, and a second signal changes nothing.
TEST(Shell, SigtermDrainsTheRequestInFlightThenStopsThePool) {
  Running r;
  Conn conn(r.port, 20s);
  ASSERT_TRUE(conn.Connected());
  ASSERT_TRUE(conn.Send(
      "POST /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(conn.WaitUntilRead()) << "the daemon never read the request";
  r.daemon.Signal(SIGTERM);
  ASSERT_TRUE(r.daemon.WaitForLine("Brinewater Data Service going down...")) << r.daemon.Output();
  r.daemon.Signal(SIGINT);
  // Listening has stopped once serving has ended; the request in flight is still served.
  ASSERT_TRUE(r.daemon.WaitForLine("Error while starting HTTP server err:http: Server closed"))
      << r.daemon.Output();
  EXPECT_FALSE(Conn(r.port).Connected()) << "a connection was accepted after the signal";
  conn.Send("cd");
  const Reply answer = conn.ReadResponse();
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");

  ASSERT_EQ(r.daemon.Wait(), 0) << r.daemon.Output();
  const auto lines = r.daemon.Lines();
  const int received = FindLine(lines, R"(msg="Received SIGINT..")");
  const int down = FindLine(lines, R"(msg="Brinewater Data Service going down...")", received);
  const int closed =
      FindLine(lines, R"(msg="Error while starting HTTP server err:http: Server closed")", down);
  const int stopped = FindLine(lines, R"(msg="Dashboard Brokers Pool stopped")", closed);
  EXPECT_TRUE(received >= 0 && down > received && closed > down && stopped > closed)
      << r.daemon.Output();
  EXPECT_EQ(FindLine(lines, "Received SIGINT..", received + 1), -1) << r.daemon.Output();
}

// A liveness request, answered 200 on a connection of its own.
bool alive(std::uint16_t port) {
  return exchange(port,
                  "POST /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n")
             .statusLine == "HTTP/1.1 200 OK";
}

// A request whose body is half sent, holding a graceful stop open until it is finished.
struct HeldRequest {
  Conn conn;
  explicit HeldRequest(std::uint16_t port) : conn(port, 20s) {
    EXPECT_TRUE(conn.Send(
        "POST /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab"));
    EXPECT_TRUE(conn.WaitUntilRead()) << "the daemon never read the request";
  }
  Reply Finish() {
    conn.Send("cd");
    return conn.ReadResponse();
  }
};

int countLines(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// SIGHUP never ends the daemon: not during start-up, not while serving, not during a stop.
// Each one writes one line (with plain HTTP there is nothing to reload), and the stop under
// way still answers its request and ends with status 0.
TEST(Shell, SighupNeverStopsTheDaemon) {
  DaemonRun setup;
  auto daemon = setup.Start();
  ASSERT_TRUE(daemon->WaitForLine("Registered signal handlers")) << daemon->Output();
  daemon->Signal(SIGHUP);  // start-up
  ASSERT_TRUE(daemon->WaitForLine("Starting VYR dashboard")) << daemon->Output();
  EXPECT_TRUE(alive(setup.port)) << daemon->Output();

  daemon->Signal(SIGHUP);  // serving
  ASSERT_TRUE(Conn(setup.port, 20s).Connected());
  for (int i = 0; i < 100 && countLines(daemon->Lines(), "Received SIGHUP") < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(alive(setup.port)) << daemon->Output();

  HeldRequest held(setup.port);
  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->WaitForLine("Brinewater Data Service going down...")) << daemon->Output();
  daemon->Signal(SIGHUP);  // stopping
  for (int i = 0; i < 100 && countLines(daemon->Lines(), "Received SIGHUP") < 3; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(held.Finish().statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
  EXPECT_EQ(
      countLines(daemon->Lines(), "Received SIGHUP: nothing to reload (no TLS listener serving)"),
      3)
      << daemon->Output();
}

// With DASHBOARD_FORCE_STOP=on a second stop signal ends a stop held open by a slow request at
// once, with status 1 and one line; the request gets no answer. (Without the setting the
// second signal changes nothing: SigtermDrainsTheRequestInFlightThenStopsThePool.)
TEST(Shell, ForceStopLetsASecondSignalEndAStopAtOnce) {
  DaemonRun setup;
  auto env = setup.Env();
  env["DASHBOARD_FORCE_STOP"] = "on";
  Daemon daemon(VYR_DASHBOARD_BIN, env, setup.seed.workDir);
  ASSERT_TRUE(daemon.WaitForLine("Starting VYR dashboard")) << daemon.Output();
  ASSERT_TRUE(Conn(setup.port, 20s).Connected());
  HeldRequest held(setup.port);
  daemon.Signal(SIGTERM);
  ASSERT_TRUE(daemon.WaitForLine("Brinewater Data Service going down...")) << daemon.Output();
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(5s), 1) << daemon.Output();
  EXPECT_EQ(
      countLines(daemon.Lines(), "Received a second stop signal while stopping: exiting at once"),
      1)
      << daemon.Output();
  EXPECT_FALSE(held.Finish().complete);
}

// The entries of a process's environment block as the kernel shows it.
std::vector<std::string> environOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// Whether a core file appeared in dir (the kernel's "core" pattern writes it to the working
// directory of the process that dumped).
bool coreIn(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("core", 0) == 0) return true;
  }
  return false;
}

// Aborts a process that the kernel would dump (RLIMIT_CORE raised): whether it left a core.
bool dumpsOnAbort(Daemon& process, const std::string& dir) {
  process.Signal(SIGABRT);
  EXPECT_EQ(process.Wait(), 128 + SIGABRT);
  const bool dumped = coreIn(dir);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("core", 0) == 0) std::filesystem::remove(entry);
  }
  return dumped;
}

// The daemon leaves no core dump; the passwords come from a file (DB_PASS_FILE) and a systemd
// credential (ZK_DIGEST_PASSWORD in $CREDENTIALS_DIRECTORY), and a password given in the
// environment is gone from it once read. A password given two ways stops the start.
TEST(Shell, SecretsStayOutOfDumpsAndTheEnvironment) {
  DaemonRun setup;
  const std::string dbPass = setup.seed.env.at("DB_PASS");
  const std::string zkPass = setup.seed.env.at("ZK_DIGEST_PASSWORD");
  const std::string creds = setup.seed.dir + "/credentials";
  std::filesystem::create_directories(creds);
  std::ofstream(creds + "/ZK_DIGEST_PASSWORD") << zkPass << "\n";
  std::ofstream(setup.seed.dir + "/db_pass") << dbPass << "\n";
  {
    auto env = setup.Env();
    env["DB_PASS"] = "";
    env["DB_PASS_FILE"] = setup.seed.dir + "/db_pass";
    env["ZK_DIGEST_PASSWORD"] = "";
    env["CREDENTIALS_DIRECTORY"] = creds;
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    rlimit before{};
    getrlimit(RLIMIT_CORE, &before);
    setrlimit(RLIMIT_CORE, &unlimited);  // inherited: only the daemon itself can refuse a dump
    Daemon daemon(VYR_DASHBOARD_BIN, env, setup.seed.workDir);
    Daemon control("/bin/sleep", {}, setup.seed.workDir, {"60"});
    setrlimit(RLIMIT_CORE, &before);
    ASSERT_TRUE(daemon.WaitForLine("Starting VYR dashboard")) << daemon.Output();
    EXPECT_TRUE(alive(setup.port));
    if (dumpsOnAbort(control, setup.seed.workDir)) {
      EXPECT_FALSE(dumpsOnAbort(daemon, setup.seed.workDir)) << "the daemon left a core dump";
    } else {
      std::printf("no core files here (kernel.core_pattern): dumpability not checked\n");
      daemon.Signal(SIGTERM);
      EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
    }
  }
  {
    Daemon daemon(VYR_DASHBOARD_BIN, setup.Env(), setup.seed.workDir);
    ASSERT_TRUE(daemon.WaitForLine("Starting VYR dashboard")) << daemon.Output();
    const std::vector<std::string> environ = environOf(daemon.Pid());
    const auto has = [&](const std::string& entry) {
      return std::find(environ.begin(), environ.end(), entry) != environ.end();
    };
    EXPECT_TRUE(has("ZK_URI=" + setup.seed.env.at("ZK_URI"))) << "environ unreadable";
    EXPECT_FALSE(has("ZK_DIGEST_PASSWORD=" + zkPass));
    EXPECT_FALSE(has("DB_PASS=" + dbPass));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  }
  auto both = setup.Env();
  both["DB_PASS_FILE"] = setup.seed.dir + "/db_pass";
  Daemon twice(VYR_DASHBOARD_BIN, both, setup.seed.workDir);
  EXPECT_EQ(twice.Wait(), 1) << twice.Output();
  EXPECT_EQ(twice.Output(),
            "vyr-dashboard: DB_PASS is given more than one way (DB_PASS, DB_PASS_FILE): give it "
            "one way only\n");
}

// A datagram socket in the place of systemd's notification socket (NOTIFY_SOCKET).
class NotifySocket {
 public:
  NotifySocket() {
    addr_.sun_family = AF_UNIX;
    const std::string path = std::filesystem::temp_directory_path() /
                             ("vyr-notify-" + std::to_string(getpid()) + ".sock");
    std::filesystem::remove(path);
    path.copy(addr_.sun_path, sizeof addr_.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0) {
      ADD_FAILURE() << "cannot bind " << path;
    }
  }
  ~NotifySocket() {
    close(fd_);
    unlink(addr_.sun_path);
  }
  std::string Path() const { return addr_.sun_path; }
  // The next message, waiting up to timeout for it; nothing on time-out.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Every message still queued.
  std::vector<std::string> Drain() const {
    std::vector<std::string> all;
    while (auto m = Receive(0ms)) all.push_back(*m);
    return all;
  }

 private:
  sockaddr_un addr_{};
  int fd_ = -1;
};

// READY=1 comes once the API's port accepts, STOPPING=1 when a stop signal arrives; nothing
// else is sent. A start that fails sends neither.
TEST(Shell, ReportsReadinessAndStoppingToSystemd) {
  using Messages = std::vector<std::string>;
  {
    NotifySocket notify;
    DaemonRun setup;
    auto env = setup.Env();
    env["NOTIFY_SOCKET"] = notify.Path();
    Daemon daemon(VYR_DASHBOARD_BIN, env, setup.seed.workDir);
    EXPECT_EQ(notify.Receive(60s), "READY=1") << daemon.Output();
    EXPECT_TRUE(Conn(setup.port).Connected()) << "READY=1 before the port accepts";
    EXPECT_EQ(notify.Drain(), Messages{});
    daemon.Signal(SIGTERM);
    EXPECT_EQ(notify.Receive(30s), "STOPPING=1") << daemon.Output();
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
    EXPECT_EQ(notify.Drain(), Messages{});
  }
  {
    NotifySocket notify;
    DaemonRun setup;
    const testsupport::Listener holder(setup.port);
    ASSERT_TRUE(holder.Listening());
    auto env = setup.Env();
    env["NOTIFY_SOCKET"] = notify.Path();
    Daemon daemon(VYR_DASHBOARD_BIN, env, setup.seed.workDir);
    EXPECT_EQ(daemon.Wait(), 1) << daemon.Output();
    EXPECT_EQ(notify.Drain(), Messages{});
  }
}

// The scheduling policies of the daemon's handler threads (named "exec"), from /proc.
std::vector<int> handlerThreadPolicies(pid_t pid) {
  std::vector<int> policies;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "exec") continue;
    std::ifstream statFile(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // The fields after the command name in parentheses start at field 3; the policy is 41.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 41; ++i) rest >> field;
    policies.push_back(std::stoi(field));
  }
  return policies;
}

TEST(Shell, HandlerThreadsRunUnderTheChosenSchedulingPolicy) {
  constexpr int kOther = 0, kBatch = 3;
  const struct {
    const char* setting;  // empty: unset
    int policy;
    bool warns;
  } cases[] = {{"", kBatch, false},
               {"batch", kBatch, false},
               {"Normal", kOther, false},
               {"rt", kBatch, true}};
  for (const auto& c : cases) {
    DaemonRun setup;
    auto env = setup.Env();
    env["DASHBOARD_SCHED"] = c.setting;
    Daemon daemon(VYR_DASHBOARD_BIN, env, setup.seed.workDir);
    ASSERT_TRUE(daemon.WaitForLine("Starting VYR dashboard")) << daemon.Output();
    const std::vector<int> policies = handlerThreadPolicies(daemon.Pid());
    EXPECT_FALSE(policies.empty());
    for (int policy : policies) EXPECT_EQ(policy, c.policy) << "DASHBOARD_SCHED=" << c.setting;
    EXPECT_EQ(FindLine(daemon.Lines(), "is neither batch nor normal: using batch") >= 0, c.warns)
        << daemon.Output();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  }
}

TEST(Shell, PortInUseIsAFailedStart) {
  DaemonRun setup;
  const testsupport::Listener holder(setup.port);
  ASSERT_TRUE(holder.Listening());

  auto daemon = setup.Start();
  EXPECT_EQ(daemon->Wait(), 1) << daemon->Output();
  EXPECT_GE(FindLine(daemon->Lines(),
                     "msg=\"Error while starting HTTP server err:listen tcp 127.0.0.1:" +
                         std::to_string(setup.port) + ": bind: address already in use\""),
            0)
      << daemon->Output();
}

// The agent client is built before anything else starts: a certificate file missing from the
// working directory's certs/ is the fatal line and status 1, whatever VYR_ETC_DIR holds;
// VYR_NOHTTPS exactly "true" or "TRUE" reads none of them.
TEST(Shell, AgentClientSetUp) {
  const struct {
    const char* removed;  // under the working directory; null: none
    const char* noHTTPS;  // empty: unset
    bool starts;
    bool warnsPlain;
  } cases[] = {
      {"certs/servercert.pem", "", false, false},
      {"certs/serverkey.pem", "True", false, false},
      {"certs/serverkey.pem", "TRUE", true, true},
      {nullptr, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.removed ? c.removed : "(none)") + " VYR_NOHTTPS=" + c.noHTTPS);
    DaemonRun setup;
    if (c.removed != nullptr) std::filesystem::remove(setup.seed.workDir + "/" + c.removed);
    auto env = setup.Env();
    env["VYR_NOHTTPS"] = c.noHTTPS;
    Daemon daemon(VYR_DASHBOARD_BIN, env, setup.seed.workDir);
    if (c.starts) {
      ASSERT_TRUE(daemon.WaitForLine("Starting VYR dashboard")) << daemon.Output();
      daemon.Signal(SIGTERM);
      EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
    } else {
      EXPECT_EQ(daemon.Wait(), 1) << daemon.Output();
      const int fatal = FindLine(daemon.Lines(), "msg=\"Failed to initialize HTTPs client.\"");
      EXPECT_GE(fatal, 0) << daemon.Output();
      EXPECT_NE(daemon.Lines()[std::max(fatal, 0)].find("level=\"fatal\""), std::string::npos)
          << daemon.Output();
      EXPECT_EQ(FindLine(daemon.Lines(), "Registered signal handlers"), -1) << daemon.Output();
    }
    EXPECT_EQ(FindLine(daemon.Lines(),
                       "msg=\"All communications switched from secure(https) to insecure(http)\"") >= 0,
              c.warnsPlain)
        << daemon.Output();
  }
}

// A start-up step that fails ends the process with status 1 after its one error line.
TEST(Shell, MissingPublicKeyIsAFailedStart) {
  DaemonRun setup;
  std::filesystem::remove(setup.seed.etcDir + "/certs/epublickey.pem");
  auto daemon = setup.Start();
  EXPECT_EQ(daemon->Wait(), 1) << daemon->Output();
  EXPECT_GE(FindLine(daemon->Lines(), "msg=\"Error while initialising public key "), 0)
      << daemon->Output();
  EXPECT_EQ(FindLine(daemon->Lines(), "Init VYR Keys"), -1) << daemon->Output();
}

// No product key in the tree and no key file: the key step fails, nothing is served.
TEST(Shell, MissingProductKeyIsAFailedStart) {
  DaemonRun setup;
  testsupport::SetTreeParam(setup.seed, "vyrkey", "");
  auto daemon = setup.Start();
  EXPECT_EQ(daemon->Wait(), 1) << daemon->Output();
  EXPECT_GE(FindLine(daemon->Lines(),
                     "msg=\"Error while initialising VYR key ErrInternalError: Failed to get the "
                     "vyrKey, ErrConfigNotFound: Failed to get vyrKey from Zookeeper/file"),
            0)
      << daemon->Output();
  EXPECT_EQ(FindLine(daemon->Lines(), "Init DB"), -1) << daemon->Output();
  EXPECT_EQ(FindLine(daemon->Lines(), "Starting VYR dashboard"), -1) << daemon->Output();
}

// A database that cannot be reached is a failed start, after the key steps.
TEST(Shell, UnreachableDatabaseIsAFailedStart) {
  DaemonRun setup;
  auto env = setup.Env();
  env["DB_URI"] = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  Daemon daemon(VYR_DASHBOARD_BIN, env, setup.seed.workDir);
  EXPECT_EQ(daemon.Wait(), 1) << daemon.Output();
  EXPECT_GE(FindLine(daemon.Lines(),
                     "msg=\"Error while initialising db ErrInitDBFailed: "
                     "Unable to create Database QELDashboard, "),
            0)
      << daemon.Output();
  EXPECT_EQ(FindLine(daemon.Lines(), "Starting VYR dashboard"), -1) << daemon.Output();
}

// A stop signal during start-up ends the process cleanly, whatever step it reaches.
TEST(Shell, StopSignalDuringStartUpExitsCleanly) {
  DaemonRun setup;
  auto daemon = setup.Start();
  ASSERT_TRUE(daemon->WaitForLine("Registered signal handlers")) << daemon->Output();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
  EXPECT_GE(FindLine(daemon->Lines(), "Brinewater Data Service going down..."), 0)
      << daemon->Output();
}

// The log level follows the tree: at "error" the start-up's debug and info lines are gone.
TEST(Shell, LogLevelComesFromTheTree) {
  DaemonRun setup;
  testsupport::SetTreeParam(setup.seed, "loglevel", "error");
  auto daemon = setup.Start();
  // No line tells that start-up is over at this level: the port accepting does.
  ASSERT_TRUE(Conn(setup.port, 20s).Connected()) << daemon->Output();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
  EXPECT_EQ(FindLine(daemon->Lines(), "Starting VYR dashboard"), -1) << daemon->Output();
  EXPECT_GE(FindLine(daemon->Lines(), "Error while starting HTTP server err:http: Server closed"),
            0)
      << daemon->Output();
}

}  // namespace
