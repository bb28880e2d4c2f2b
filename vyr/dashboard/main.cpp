// Entry point of the agent dashboard daemon: start-up order, stop signals, shutdown.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/chan/chan.hpp"
#include "platform/errors/escape.hpp"
#include "platform/exec/exec.hpp"
#include "platform/http/http.hpp"
#include "platform/lifetime/immortal.hpp"
#include "platform/os/memory.hpp"
#include "vyr/dashboard/api/darest/start.hpp"
#include "vyr/dashboard/dacal/init.hpp"
#include "vyr/dashboard/db/datastore.hpp"
#include "vyr/dashboard/listener/mgmthandler.hpp"
#include "vyr/dashboard/settings.hpp"
#include "vyr/microservices/common/crypt/credenc.hpp"
#include "vyr/microservices/common/crypt/credkeymgmt.hpp"
#include "vyr/microservices/common/crypt/crypt.hpp"
#include "vyr/microservices/common/crypt/settings.hpp"
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "vyr/shared/etcdir/etcdir.hpp"
#include "vyr/version.hpp"

namespace {

constexpr const char* kUsage = "Usage: vyr-dashboard [--help | --version]\n";

// Kept in step with /etc/default/vyr-dashboard (packaging/vyr-dashboard.default), which gives
// each setting's meaning in full.
constexpr const char* kHelp =
    "Usage: vyr-dashboard [--help | --version]\n"
    "\n"
    "The storage suite's agent dashboard daemon: an HTTP JSON API over the agents' inventory\n"
    "(MySQL/MariaDB or MS SQL) and configuration (ZooKeeper over mutual TLS). It runs in the\n"
    "foreground, logs to standard output and stops gracefully on SIGINT or SIGTERM; SIGHUP\n"
    "reloads the API's TLS files. Exit status: 0 after a stop, 1 when a start-up step fails\n"
    "(or a forced stop, see DASHBOARD_FORCE_STOP), 2 for a usage error.\n"
    "\n"
    "Settings, from the environment (under systemd: /etc/default/vyr-dashboard, which\n"
    "describes each one):\n"
    "  ZK_URI                   ZooKeeper servers, host[:port],... (required; port 2181)\n"
    "  ZK_DIGEST_USER           digest user of the configuration tree (vyruser)\n"
    "  ZK_DIGEST_PASSWORD       its password (required); or ZK_DIGEST_PASSWORD_FILE, a file\n"
    "                           holding it, or the systemd credential ZK_DIGEST_PASSWORD\n"
    "  VYR_ETC_DIR              directory of tls.config and certs/ (/etc/opt/veltra/vyr)\n"
    "  UUID                     this server's id, naming its product key in the tree\n"
    "  DB_URI, DB_USER, DB_PASS the database when the tree names none (host:port is MySQL,\n"
    "                           a bare server name MS SQL); DB_PASS_FILE or the systemd\n"
    "                           credential DB_PASS instead of DB_PASS\n"
    "  DASHBOARD_ADDR           API listen address, [host]:port (:8080)\n"
    "  DASHBOARD_TLS_CERT, DASHBOARD_TLS_KEY\n"
    "                           serve the API over TLS with this certificate and key\n"
    "  DASHBOARD_TLS_CLIENT_CA  require client certificates issued by this CA\n"
    "  DASHBOARD_METRICS_ADDR   Prometheus metrics listen address (unset: none)\n"
    "  DASHBOARD_MAX_CONNS, DASHBOARD_MAX_CONNS_PER_PEER\n"
    "                           open API connections, in all and per address (16384, 4096)\n"
    "  DASHBOARD_UNCHECKED_BODY_BYTES\n"
    "                           bytes of bodies held before their token is checked (128 MiB)\n"
    "  DASHBOARD_THREADS        worker pool size (5)\n"
    "  DASHBOARD_SCHED          batch or normal scheduling of handler threads (batch)\n"
    "  DASHBOARD_DB_TIMEOUT     time limit of each database statement, on the server too\n"
    "                           (60s; 0: none)\n"
    "  DASHBOARD_FORCE_STOP     on: a second stop signal ends a stop at once, status 1 (off)\n"
    "  VYR_NOHTTPS              true or TRUE: plain HTTP to the agents\n"
    "  DASHBOARD_AGENT_NETWORKS networks and ports agents may be at, CIDR[:PORT[-PORT]],...\n"
    "                           (unset: any; link-local and multicast never)\n"
    "  DASHBOARD_AGENT_CALLS    agent calls in flight at once (1024)\n"
    "  DASHBOARD_AGENT_CONNECT_TIMEOUT\n"
    "                           time limit of opening an agent connection (10s)\n"
    "  DASHBOARD_AGENT_ANSWER_MAX\n"
    "                           largest agent answer read, in bytes (65536)\n"
    "  DASHBOARD_LISTINGS       health listings running their agents at once (8)\n"
    "\n"
    "Files, relative to the working directory: certs/rootCAs/SSCert.pem, certs/servercert.pem\n"
    "and certs/serverkey.pem (the agents' and ZooKeeper's TLS), .creds/.encVYRKey (the\n"
    "wrapped product key when the tree holds none). Key pair: $VYR_ETC_DIR/certs/\n"
    "epublickey.pem and eprivatekey.pem.\n";

// --help and --version answer before any start-up step, so they need no configuration.
// Returns the exit status when the arguments ask for anything but serving.
std::optional<int> handleArguments(int argc, char** argv) {
  if (argc == 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("vyr-dashboard %.*s", static_cast<int>(vyr::kVersion.size()), vyr::kVersion.data());
    if (!vyr::kCommit.empty()) {
      std::printf(" (commit %.*s)", static_cast<int>(vyr::kCommit.size()), vyr::kCommit.data());
    }
    std::putchar('\n');
    return 0;
  }
  const bool known = arg == "--help" || arg == "-h" || arg == "--version";
  std::fprintf(stderr, "vyr-dashboard: %s \"%s\"\n%s",
               known ? "unexpected argument" : "unknown argument", known ? argv[2] : argv[1],
               kUsage);
  return 2;
}

// What the shutdown sequence reaches: the session, once created, and whether a stop began.
struct Process {
  std::mutex mu;
  std::shared_ptr<dacal::CAL> cal;
  bool stopping = false;
  std::thread signalTask;
};

Process& process() {
  static lifetime::Immortal<Process> p;  // the signal task may still use it at exit
  return *p;
}

// The signals the daemon takes itself: blocked in every thread, taken by sigwait.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// SIGHUP: what can change safely while serving is read again, the API listener's TLS files;
// one line tells what came of it.
void reload() {
  const darest::TLSReload tls = darest::ReloadTLS();
  if (!tls.listener) {
    clog::Info("Received SIGHUP: nothing to reload (no TLS listener serving)");
  } else if (tls.err) {
    clog::Errorf("Received SIGHUP: the TLS listener keeps its certificate, key and client CAs: %s",
                 tls.err);
  } else {
    clog::Info("Received SIGHUP: the TLS listener's certificate, key and client CAs reloaded");
  }
}

// Stop signals reach us as values on a one-slot queue instead of ending the process; a
// signal that finds the slot full is dropped (as with Go's signal.Notify). A later stop signal
// changes nothing unless forceStop (DASHBOARD_FORCE_STOP=on) says it ends the process at once.
// SIGHUP reloads and never stops.
chan::Chan<int> stopSignals(bool forceStop) {
  chan::Chan<int> queue(1);
  std::thread([queue, forceStop] {
    const sigset_t set = handledSignals();
    int stops = 0;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        (void)errors::RunCatching("signal queue", reload);
        continue;
      }
      if (++stops > 1 && forceStop) {
        clog::Error("Received a second stop signal while stopping: exiting at once");
        std::_Exit(1);
      }
      queue.TrySend(sig);
    }
  }).detach();
  return queue;
}

void stopService() {
  clog::Info("Brinewater Data Service going down...");
  std::shared_ptr<dacal::CAL> cal;
  {
    std::lock_guard lock(process().mu);
    process().stopping = true;
    cal = process().cal;
    // Under the lock that the readiness report takes: systemd never hears READY=1 after this.
    sd_notify(0, "STOPPING=1");
  }
  darest::Shutdown();
  // A stop during start-up finds no session yet; start-up then ends without creating one.
  if (cal) cal->Stop();
}

void installSignalHandling(bool forceStop) {
  chan::Chan<int> signals = stopSignals(forceStop);
  clog::Debug("Registered signal handlers (Interrupt only for now)..");
  process().signalTask = std::thread([signals] {
    (void)errors::RunCatching("signal task", [&] {
      if (signals.Recv()) {
        clog::Info("Received SIGINT..");
        stopService();
      }
    });
  });
}

bool isStopping() {
  std::lock_guard lock(process().mu);
  return process().stopping;
}

// The start-up steps before serving. Returns the exit status to end with, or nothing to go
// on serving: a failed step ends the process with 1 (a supervisor must see a failed start),
// a stop signal that came during start-up with 0.
std::optional<int> startUp(const db::Settings& dbSettings) {
  clog::LogFields{.module = "ENCRYPT", .action = "CRYPT"}.Debug("Init Public Keys");
  if (auto [key, err] = vcrypt::ReadPublicFromKeyFiles(""); err) {
    clog::Errorf("Error while initialising public key %s", err);
    return 1;
  }
  if (isStopping()) return 0;

  clog::Debug("Init VYR Keys");
  if (errors::error err = vcrypt::InitVYRKeys()) {
    clog::Errorf("Error while initialising VYR key %s", err);
    return 1;
  }
  if (isStopping()) return 0;

  clog::Debug("Init DB");
  if (errors::error err = db::Instance()->Init(dbSettings)) {
    clog::Errorf("Error while initialising db %s", err);
    return 1;
  }
  if (isStopping()) return 0;
  return std::nullopt;
}

// Under systemd (Type=notify) the service counts as started once the API's listener is bound,
// not when the process starts: units ordered after it then find the port accepting. Without
// NOTIFY_SOCKET sd_notify does nothing.
void notifyReadyOnceListening() {
  std::thread([] {
    (void)errors::RunCatching("readiness report", [] {
      if (darest::WaitListening() == 0) return;  // the server did not listen
      std::lock_guard lock(process().mu);
      if (!process().stopping) sd_notify(0, "READY=1");
    });
  }).detach();
}

// Serves until shutdown. Returns the exit status: 0 after a requested shutdown, 1 when the
// server could not be started.
int serve(const dashboard::Settings& settings) {
  clog::Debug("Init Rest");
  std::shared_ptr<dacal::CAL> cal;
  {
    std::lock_guard lock(process().mu);
    if (process().stopping) return 0;
    cal = dacal::NewCAL(settings.cal);
    process().cal = cal;
  }
  auto rest = darest::NewHTTPRest(cal, settings.rest);
  notifyReadyOnceListening();
  errors::error err = rest->Do();
  clog::Errorf("Error while starting HTTP server err:%s", err);
  std::lock_guard lock(process().mu);
  if (err == http::ErrServerClosed() && process().stopping) return 0;
  return 1;
}

// The soft file limit is raised to the hard one (as the Go runtime does): each client
// connection and each open agent or database connection takes a descriptor.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = handleArguments(argc, argv)) return *status;
  // No core dump and no ptrace by other processes of the user: the memory holds the product
  // key (the token key too) and the passwords.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Every setting, before any thread starts (getenv and unsetenv are not thread-safe); the
  // passwords leave the environment here (/proc/PID/environ included) and stay in memory.
  const dashboard::ReadResult read = dashboard::ReadSettings();
  if (read.err) {
    std::fprintf(stderr, "vyr-dashboard: %s\n", errors::Text(read.err).c_str());
    return 1;
  }
  const dashboard::Settings& settings = read.settings;
  etcdir::Set(settings.etcDir);
  czk::Configure(settings.zk);
  vcrypt::Configure(settings.crypt);
  os::TuneAllocator();
  // Block the stop signals and SIGHUP before any thread starts, so that every thread inherits
  // the mask and only the signal queue's sigwait sees them: a SIGHUP that comes during
  // start-up waits there instead of ending the process.
  const sigset_t handled = handledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();

  // Set before any task starts: a task that never ends keeps the policy it began with.
  exec::SetBatchScheduling(settings.batchScheduling);
  // The log level lives in the configuration tree: the first log call connects to it.
  czk::InstallLogLevelSource();
  // What escapes a thread's own code is written to the log (one error line), not to stderr.
  errors::SetEscapeLog([](std::string_view line) { clog::Error(line); });
  for (const std::string& warning : settings.warnings) clog::Warn(warning);
  // The agent client, before the stop signals are taken: a client that cannot be built ends
  // the process with status 1.
  vyr2agent::Init(settings.agents);
  listener::Init(settings.listener);
  installSignalHandling(settings.forceStop);

  const std::optional<int> failed = startUp(settings.db);
  const int status = failed ? *failed : serve(settings);

  // A shutdown under way finishes first (requests answered, pool stopped).
  std::thread signalTask;
  {
    std::lock_guard lock(process().mu);
    if (process().stopping) signalTask = std::move(process().signalTask);
  }
  if (signalTask.joinable()) signalTask.join();
  std::_Exit(status);
}
