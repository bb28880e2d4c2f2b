// The daemon as a whole: liveness over HTTP, stop signals, graceful shutdown, exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.hpp"
#include "tests/support/seed.hpp"

namespace {

using testsupport::Daemon;
using testsupport::FindLine;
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

int Dial(std::uint16_t port, int attempts = 200) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < attempts; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  close(fd);
  return -1;
}

void Send(int fd, std::string_view data) {
  ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Reads until the peer closes or a complete response with an empty body has arrived.
std::string ReadResponse(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string Exchange(std::uint16_t port, std::string_view request, int attempts = 200) {
  int fd = Dial(port, attempts);
  if (fd < 0) return "";
  Send(fd, request);
  std::string got = ReadResponse(fd);
  close(fd);
  return got;
}

TEST(Shell, LivenessAnswersPostAndRefusesOtherMethods) {
  Running r;
  EXPECT_TRUE(Exchange(r.port,
                       "POST /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\n"
                       "Content-Length: 0\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string refused =
      Exchange(r.port, "GET /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << refused;
  EXPECT_NE(refused.find("Content-Length: 0\r\n"), std::string::npos) << refused;
  r.daemon.Signal(SIGTERM);
  EXPECT_EQ(r.daemon.Wait(), 0) << r.daemon.Output();
}

// SIGTERM while a request is being received: the request is still answered, then the pool
// stops, the process ends with status 0, and a second signal changes nothing.
TEST(Shell, SigtermDrainsTheRequestInFlightThenStopsThePool) {
  Running r;
  int fd = Dial(r.port);
  ASSERT_GE(fd, 0);
  Send(fd, "POST /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(200ms);
  r.daemon.Signal(SIGTERM);
  ASSERT_TRUE(r.daemon.WaitForLine("Brinewater Data Service going down...")) << r.daemon.Output();
  r.daemon.Signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  // Listening has stopped; the request in flight is still served.
  EXPECT_EQ(Exchange(r.port, "POST /api/v1/dashboard/isalive HTTP/1.1\r\nHost: t\r\n\r\n", 1), "");
  Send(fd, "cd");
  const std::string answer = ReadResponse(fd);
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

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

// The scheduling policies of the daemon's handler threads (named "exec"), from /proc.
std::vector<int> HandlerThreadPolicies(pid_t pid) {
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
    const std::vector<int> policies = HandlerThreadPolicies(daemon.Pid());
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
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(setup.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  auto daemon = setup.Start();
  EXPECT_EQ(daemon->Wait(), 1) << daemon->Output();
  close(holder);
  EXPECT_GE(FindLine(daemon->Lines(),
                     "msg=\"Error while starting HTTP server err:listen tcp 127.0.0.1:" +
                         std::to_string(setup.port) + ": bind: address already in use\""),
            0)
      << daemon->Output();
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
  std::this_thread::sleep_for(1s);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
  EXPECT_EQ(FindLine(daemon->Lines(), "Starting VYR dashboard"), -1) << daemon->Output();
  EXPECT_GE(FindLine(daemon->Lines(), "Error while starting HTTP server err:http: Server closed"),
            0)
      << daemon->Output();
}

}  // namespace
