/*
 * Keeps one process-wide session with the configuration tree and builds configuration operations
 * on it. detail::connected creates the session lazily: the first caller runs setUp under setupMu,
 * which takes settings from Configure or the environment, connects over TLS with retries,
 * authenticates with digest credentials and creates the skeleton nodes; later callers reuse the
 * stored session. Named configuration parameters live below kConfigPath, and each node is created
 * with its default on first access. GetLogLevelW starts a detached task that follows the log-level
 * node and hands every new text over a channel, which clog reads through TreeLevelSource. The
 * testing hooks replace the timing, the connect function or the session, and ResetForTesting
 * closes the stop channel that ends every watcher.
 */
#include "vyr/shared/czk/czk.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/exec/exec.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/lifetime/immortal.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/net/net.hpp"
#include "platform/os/os.hpp"
#include "platform/ossl/ossl.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/internal.hpp"
#include "vyr/shared/etcdir/etcdir.hpp"
#include "vyr/shared/tlscipher/tls-config.hpp"

namespace czk {
namespace {

using detail::Session;
using detail::SessionPtr;

// TCP connection plus TLS handshake to one server; loopback and LAN servers answer in
// milliseconds, and a dead address should not hold the set-up for long.
constexpr std::chrono::milliseconds kConnectTimeout{5000};

// The parameter names that GetConfigParam and SetConfigParam accept, each with the value a missing
// node is created with. Names match after ASCII capitals are lowered, so "LogLevel" finds
// "loglevel".
constexpr std::array<ConfigParam, 28> kConfigParams{{
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"osuri", ""},
    {"ossecuremode", "yes"},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"vyrkey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
}};

// The skeleton made at connection set-up, parents first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSkeleton{{
    {kRootPath, ""},
    {kVyrPath, ""},
    {kConfigPath, ""},
    {kLogLevelPath, "error"},
    {kRecoveryPath, ""},
    {kMediaVolumePath, ""},
    {kMediaVolPathPath, ""},
    {kMediaServerNamePath, ""},
}};

// Process-wide state; never destroyed, so that the detached watcher never meets a destroyed
// object at exit.
struct State {
  std::mutex setupMu;  // one set-up at a time: concurrent first users share it
  std::mutex mu;       // guards the fields below
  SessionPtr session;
  Timing timing;
  ConnectFunc connect;
  chan::Chan<int> stop{0};  // closed by ResetForTesting: the watchers end
  std::optional<Settings> settings;  // Configure's
};

State& state() {
  static lifetime::Immortal<State> s;  // watchers may still run at exit
  return *s;
}

// Copies the shared pointer under mu, so the caller keeps the session alive even if
// ResetForTesting drops it meanwhile.
SessionPtr current() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.session;
}

// Splits at every comma and trims nothing: "a:1,b:2" gives {"a:1", "b:2"}, and a trailing comma
// adds a final empty entry.
std::vector<std::string> splitServers(std::string_view uri) {
  std::vector<std::string> servers;
  for (;;) {
    const std::size_t comma = uri.find(',');
    servers.emplace_back(uri.substr(0, comma));
    if (comma == std::string_view::npos) return servers;
    uri.remove_prefix(comma + 1);
  }
}

// Every server connection goes through here. The TLS files are loaded anew on each dial (once),
// so a renewed certificate takes effect at the next reconnection.
std::pair<std::unique_ptr<zk::Stream>, errors::error> dialTLS(std::string_view address,
                                                              std::string_view serverName,
                                                              std::chrono::milliseconds timeout) {
  // An address that SplitHostPort cannot split fails before any TLS file is read.
  if (errors::error err = net::SplitHostPort(address).err) return {nullptr, err};
  TLSResult tls = initTLS();
  if (tls.err) return {nullptr, tls.err};
  return tls.dial(address, serverName, timeout);
}

metrics::Gauge& sessionConnected = metrics::Default().NewGauge(
    "vyr_dashboard_zk_session_connected",
    "1 while the session with the configuration tree is connected, else 0.");
metrics::Counter& reconnects = metrics::Default().NewCounter(
    "vyr_dashboard_zk_reconnects_total",
    "Connections to the configuration tree made after the first (the same session or a new one).");

// One connection's session events, for the metrics; runs on the client's thread.
std::function<void(const zk::Event&)> sessionObserver() {
  // Each connection gets its own lambda and so its own connectedBefore. The first HasSession event
  // only sets the gauge; every later one also counts a reconnection, and any other state sets the
  // gauge to 0.
  return [connectedBefore = false](const zk::Event& e) mutable {
    const bool up = e.state == zk::State::HasSession;
    sessionConnected.Set(up ? 1 : 0);
    if (up && std::exchange(connectedBefore, true)) reconnects.Inc();
  };
}

// The settings are copied under mu and used after the lock is released, so a Configure call during
// set-up affects only the next set-up.
std::pair<SessionPtr, errors::error> setUp() {
  std::optional<Settings> configured;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    configured = s.settings;
  }
  const Settings settings = configured ? std::move(*configured) : SettingsFromEnv();
  const std::string& uri = settings.uri;
  // Checked in order: an empty uri, then an empty or unset password; an empty user falls back to
  // kDefaultDigestUser.
  if (uri.empty()) return {nullptr, ctserr::New(ctserr::ErrConfigReadFailed, "Invalid ZK details")};
  const std::string password = settings.password.value_or("");
  if (password.empty()) {
    return {nullptr, errors::New("ZK_DIGEST_PASSWORD is not set: the configuration tree's "
                                 "digest password is required")};
  }
  const std::string user = settings.user.empty() ? std::string(kDefaultDigestUser) : settings.user;

  Timing timing;
  ConnectFunc connect;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    timing = s.timing;
    // Without a test hook, zk::Connect makes the connection.
    connect = s.connect ? s.connect : ConnectFunc(zk::Connect);
  }
  const std::vector<std::string> servers = splitServers(uri);
  zk::Options opts;
  opts.sessionTimeout = std::chrono::seconds(1);
  opts.dialer = dialTLS;
  opts.connectTimeout = kConnectTimeout;
  opts.onSessionEvent = sessionObserver();

  std::shared_ptr<zk::Conn> conn;
  errors::error err;
  // Runs at least once even when setupAttempts is zero or negative, and a connect that returns
  // neither a connection nor an error counts as a failure. The pause follows every failed attempt,
  // the last one included, so 3 attempts with a 2 s pause spend 6 s pausing before the error is
  // returned.
  for (int attempt = 0; attempt < std::max(timing.setupAttempts, 1); ++attempt) {
    std::tie(conn, err) = connect(servers, opts);
    if (!err && conn) break;
    if (!err) err = errors::New("zk: could not create the client");
    conn.reset();
    std::this_thread::sleep_for(timing.setupPause);
  }
  if (err) return {nullptr, err};

  // The session's ACL grants every permission to the digest user, and every node created through
  // detail uses this ACL.
  auto session = std::make_shared<Session>(
      Session{.conn = conn, .acl = zk::DigestACL(zk::PermAll, user, password)});
  // Authentication comes before the skeleton is created. Any failure here closes the connection,
  // and nothing is stored, so the next caller starts a fresh set-up.
  err = conn->AddAuth("digest", user + ":" + password);
  for (const auto& [path, data] : kSkeleton) {
    if (err) break;
    err = detail::initNode(*session, path, data);
  }
  if (err) {
    conn->Close();
    return {nullptr, err};
  }
  return {session, nullptr};
}

// Lowers only ASCII A to Z by adding 32, then compares with each row; an unknown name gives
// nullptr.
const ConfigParam* findParam(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (const ConfigParam& p : kConfigParams) {
    if (p.name == lower) return &p;
  }
  return nullptr;
}

std::string paramPath(std::string_view name) {
  return std::string(kConfigPath) + "/" + std::string(name);
}

// The parameter's session and row, its node created with the default when missing.
struct ParamTarget {
  detail::SessionPtr session{};
  const ConfigParam* param = nullptr;
  errors::error err{};
};
// Every parameter access first creates the node with its default when it is missing, so a
// parameter never written reads as its default. The path uses the table's lowercase name, not the
// caller's spelling.
ParamTarget paramTarget(std::string_view name) {
  auto [session, err] = detail::connected();
  if (err) return {.err = err};
  const ConfigParam* param = findParam(name);
  if (param == nullptr) return {.err = errors::New("Invalid config parameter")};
  err = detail::initNode(*session, paramPath(param->name), param->defaultValue);
  if (err) return {.err = err};
  return {session, param, nullptr};
}

// Log-level watcher.

// False when stopped. Waits while the watch only reports session states.
bool waitForChange(const zk::Watch& watch, const chan::Chan<int>& stop) {
  // Selects between the watch and stop, and returns false when stop wins. A watch that yields no
  // event counts as a change, so the caller reads again.
  for (;;) {
    std::optional<zk::Event> event;
    chan::Select sel;
    const int fired = sel.Recv(watch, &event);
    sel.Recv(stop);
    if (sel.Wait() != fired) return false;
    if (!event || event->Type != zk::EventType::Session) return true;
  }
}

// The period is clamped to at least 1 ms so the ticker always gets a positive duration. Returns
// true when the tick came first and false when stop fired.
bool pause(std::chrono::milliseconds d, const chan::Chan<int>& stop) {
  chan::Ticker ticker(std::max(d, std::chrono::milliseconds(1)));
  chan::Select sel;
  const int tick = sel.Recv(ticker.C());
  sel.Recv(stop);
  return sel.Wait() == tick;
}

// Blocks until the reader takes the text or stop fires; updates has no buffer, so the watcher
// never runs ahead of the reader.
bool handOver(const chan::Chan<std::string>& updates, std::string text,
              const chan::Chan<int>& stop) {
  chan::Select sel;
  const int sent = sel.Send(updates, std::move(text));
  sel.Recv(stop);
  return sel.Wait() == sent;
}

// Read under mu on every retry, so a test can change the pause while a watcher is running.
std::chrono::milliseconds watchRetryPause() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.timing.watchRetryPause;
}

// Reads the node and sets a new watch. A failed read leaves no watch, so it does not give
// up: a deleted node is waited for with an exists watch, any other failure (connection
// down) is retried after a pause. False when stopped.
bool readAgain(zk::Conn& conn, const chan::Chan<int>& stop, zk::GetWResult& read) {
  for (;;) {
    read = conn.GetW(kLogLevelPath);
    if (!read.err) return true;
    // Only NoNode leads to the exists watch; an ExistsW failure falls through to the pause like
    // any other error.
    if (zk::CodeOf(read.err) == zk::Code::NoNode) {
      zk::ExistsWResult node = conn.ExistsW(kLogLevelPath);
      if (!node.err) {
        // Back already, or wait until it is created (or the watch ends with the session).
        if (node.exists) continue;
        if (!waitForChange(node.watch, stop)) return false;
        continue;
      }
    }
    if (!pause(watchRetryPause(), stop)) return false;
  }
}

// Each turn replaces watch with the one set by the latest read, and the loop ends only when stop
// fires.
void watchLogLevel(std::shared_ptr<zk::Conn> conn, zk::Watch watch, chan::Chan<std::string> updates,
                   chan::Chan<int> stop) {
  zk::GetWResult read;
  while (waitForChange(watch, stop) && readAgain(*conn, stop, read)) {
    watch = read.watch;
    if (!handOver(updates, std::move(read.data), stop)) break;
  }
  // Only a test reset gets here: the reader learns that nothing more will come.
  updates.Close();
}

// Adapts the updates channel to clog's queue: Next waits for the next text the watcher hands over.
class TreeLevels final : public clog::LevelQueue {
 public:
  explicit TreeLevels(chan::Chan<std::string> updates) : updates_(std::move(updates)) {}
  std::optional<std::string> Next() override { return updates_.Recv(); }

 private:
  chan::Chan<std::string> updates_;
};

class TreeLevelSource final : public clog::LevelSource {
 public:
  // Every call opens a new watch and starts another watcher task; the current level comes back
  // with the reply.
  clog::LevelFetch GetLogLevelW() override {
    LogLevelResult r = czk::GetLogLevelW();
    if (r.err) return clog::LevelFetch{.err = r.err};
    return clog::LevelFetch{.level = std::move(r.level),
                            .updates = std::make_shared<TreeLevels>(std::move(r.updates))};
  }
};

}  // namespace

namespace detail {

// The first check runs without setupMu, so callers that already have a session never wait behind a
// slow set-up. The second check, under setupMu, lets tasks queued behind a set-up reuse its
// session. A failed set-up stores nothing, so the next caller tries again.
std::pair<SessionPtr, errors::error> connected() {
  if (SessionPtr s = current()) return {s, nullptr};
  State& st = state();
  std::lock_guard setup(st.setupMu);
  if (SessionPtr s = current()) return {s, nullptr};  // made while this task waited
  auto [session, err] = setUp();
  if (err) return {nullptr, err};
  {
    std::lock_guard lock(st.mu);
    st.session = session;
  }
  return {session, nullptr};
}

// Makes sure kAgentConfigPath exists before any agent-record operation; both failures are
// ErrCreateFailed with the same message.
std::pair<SessionPtr, errors::error> sanityChecked() {
  auto [s, err] = connected();
  if (err) return {nullptr, err};
  constexpr std::string_view kMessage = "Error while creating root agent config object";
  zk::ExistsResult parent = s->conn->Exists(kAgentConfigPath);
  if (parent.err) return {nullptr, ctserr::New(ctserr::ErrCreateFailed, kMessage, parent.err)};
  if (!parent.exists) {
    if (errors::error cerr = createNode(*s, kAgentConfigPath, "")) {
      return {nullptr, ctserr::New(ctserr::ErrCreateFailed, kMessage, cerr)};
    }
  }
  return {s, nullptr};
}

// Creates the node only when it is missing and never overwrites existing content.
errors::error initNode(const Session& s, std::string_view path, std::string_view data) {
  zk::ExistsResult node = s.conn->Exists(path);
  if (node.err) return node.err;
  if (node.exists) return nullptr;
  errors::error err = s.conn->Create(path, data, zk::FlagPersistent, s.acl).err;
  // Another task or replica created it between the two calls: it exists, as wanted.
  if (zk::CodeOf(err) == zk::Code::NodeExists) return nullptr;
  return err;
}

// Unlike initNode, an existing node is an error here, wrapped as ErrConfigWriteFailed together
// with the path.
errors::error createNode(const Session& s, std::string_view path, std::string_view data) {
  zk::CreateResult r = s.conn->Create(path, data, zk::FlagPersistent, s.acl);
  if (r.err) {
    return ctserr::New(ctserr::ErrConfigWriteFailed,
                       gofmt::Sprintf("Error while creating object %s", path), r.err);
  }
  return nullptr;
}

}  // namespace detail

// Read by every set-up that has no Configure settings, so environment changes take effect at the
// next connection.
Settings SettingsFromEnv() {
  return {.uri = os::Getenv("ZK_URI"),
          .user = os::Getenv("ZK_DIGEST_USER"),
          .password = os::Getenv("ZK_DIGEST_PASSWORD")};
}

// Affects only later set-ups; a session that already exists keeps its settings.
void Configure(Settings settings) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.settings = std::move(settings);
}

// Connects now instead of at first use; returns nothing when a session already exists.
errors::error InitCZK() {
  return detail::connected().second;
}

errors::error initzNode(std::string_view path, std::string_view data) {
  auto [s, err] = detail::connected();
  if (err) return err;
  return detail::initNode(*s, path, data);
}

errors::error czkSanityCheck() {
  return detail::sanityChecked().second;
}

errors::error czkCreateNode(std::string_view path, std::string_view data) {
  auto [s, err] = detail::connected();
  if (err) return err;
  return detail::createNode(*s, path, data);
}

std::span<const ConfigParam> ConfigParams() noexcept {
  return kConfigParams;
}

// paramTarget has already created the node with its default, so a fresh parameter reads as that
// default.
ParamResult GetConfigParam(std::string_view name) {
  ParamTarget t = paramTarget(name);
  if (t.err) return {{}, t.err};
  zk::GetResult r = t.session->conn->Get(paramPath(t.param->name));
  if (r.err) return {{}, r.err};
  return {std::move(r.data), nullptr};
}

// Sets on the version just seen, so a change between Exists and Set makes the write fail; the
// value itself is not checked.
errors::error SetConfigParam(std::string_view name, std::string_view value) {
  ParamTarget t = paramTarget(name);
  if (t.err) return t.err;
  const std::string path = paramPath(t.param->name);
  zk::ExistsResult node = t.session->conn->Exists(path);
  if (node.err) return node.err;
  return t.session->conn->Set(path, value, node.stat.Version).err;
}

// Unlike paramTarget, this accepts any name, not only the table's, and uses it as given.
errors::error initConfigParam(std::string_view name, std::string_view defaultValue) {
  auto [s, err] = detail::connected();
  if (err) return err;
  return detail::initNode(*s, paramPath(name), defaultValue);
}

// The first read sets the watch the task then waits on, so no change after this read is missed.
// stop is copied under mu, so a later ResetForTesting closes the very channel this watcher holds.
// Each call starts one more task, which runs until that reset.
LogLevelResult GetLogLevelW() {
  auto [s, err] = detail::connected();
  if (err) return {.err = err};
  zk::GetWResult read = s->conn->GetW(kLogLevelPath);
  if (read.err) return {.err = read.err};
  chan::Chan<std::string> updates(0);
  chan::Chan<int> stop = chan::Chan<int>::Nil();
  {
    State& st = state();
    std::lock_guard lock(st.mu);
    stop = st.stop;
  }
  exec::Go([conn = s->conn, watch = read.watch, updates, stop] {
    watchLogLevel(conn, watch, updates, stop);
  });
  return {std::move(read.data), updates, nullptr};
}

void InstallLogLevelSource() {
  clog::SetLevelSource(std::make_shared<TreeLevelSource>());
}

// The files are looked up under etcdir::Dir(), and the TLS version range comes from the "server"
// settings.
TLSResult initTLS() {
  const std::string root = etcdir::Dir();
  zk::TLSDialConfig cfg;
  cfg.caFile = etcdir::Find(etcdir::kCAFile, root);
  cfg.certFile = etcdir::Find(etcdir::kCertFile, root);
  cfg.keyFile = etcdir::Find(etcdir::kKeyFile, root);
  const tlscipher::TLSConfig versions = tlscipher::readTLSConfig("server");
  cfg.minVersion = versions.minVersion;
  cfg.maxVersion = versions.maxVersion;
  // Loading is the check: the CA file must be readable (one without certificates gives an
  // empty trust store, and then the handshake fails), the key pair must load and match.
  auto [dial, err] = zk::TLSDialer(cfg);
  if (err) return {{}, nullptr, err};
  return {std::move(cfg), std::move(dial), nullptr};
}

bool doesFileExists(std::string_view path) {
  return etcdir::Exists(path);
}

void SetTimingForTesting(const Timing& timing) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.timing = timing;
}

void SetConnectForTesting(ConnectFunc connect) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.connect = std::move(connect);
}

// Authenticates before storing the session, so a failed AddAuth leaves the current session
// unchanged.
errors::error SetConnForTesting(std::shared_ptr<zk::Conn> conn, std::string_view user,
                                std::string_view password) {
  std::string auth(user);
  auth += ':';
  auth += password;
  if (errors::error err = conn->AddAuth("digest", auth)) return err;
  auto session = std::make_shared<Session>(
      Session{.conn = std::move(conn), .acl = zk::DigestACL(zk::PermAll, user, password)});
  State& s = state();
  std::lock_guard lock(s.mu);
  s.session = std::move(session);
  return nullptr;
}

std::shared_ptr<zk::Conn> ConnForTesting() {
  SessionPtr s = current();
  return s ? s->conn : nullptr;
}

// Moves the session out under mu and closes its connection only after the lock is released, so a
// slow close does not hold mu. Closing stop ends every watcher started so far, and the fresh
// channel serves watchers started afterwards.
void ResetForTesting() {
  State& s = state();
  SessionPtr old;
  {
    std::lock_guard lock(s.mu);
    old = std::move(s.session);
    s.session.reset();
    s.timing = Timing{};
    s.connect = nullptr;
    s.stop.Close();
    s.stop = chan::Chan<int>(0);
  }
  if (old) old->conn->Close();
}

}  // namespace czk
