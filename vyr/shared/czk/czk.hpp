#pragma once
// The service's client of the configuration tree (ZooKeeper): one process-wide connection over
// mutual TLS and digest authentication, the fixed skeleton of the tree, the configuration
// parameters, and the log level followed through a watch. Nothing here logs: the logging
// facade itself takes its level from here.
//
// Settings (see Settings below): ZK_URI, ZK_DIGEST_USER, ZK_DIGEST_PASSWORD; and etcdir's
// VYR_ETC_DIR for the certificates of initTLS.
//
// The connection is made lazily by whichever operation needs it first; a mutex around the
// set-up makes two tasks that need it at the same moment share one set-up. Once made it lasts
// for the life of the process: the client re-establishes lost connections and sessions itself.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/chan/chan.hpp"
#include "platform/errors/errors.hpp"
#include "platform/zk/zk.hpp"

namespace czk {

// Paths of the tree.
inline constexpr std::string_view kRootPath = "/hollowmere";
inline constexpr std::string_view kVyrPath = "/hollowmere/vyr";
inline constexpr std::string_view kConfigPath = "/hollowmere/vyr/config";
inline constexpr std::string_view kLogLevelPath = "/hollowmere/vyr/config/loglevel";
inline constexpr std::string_view kRecoveryPath = "/hollowmere/vyr/config/recovery";
inline constexpr std::string_view kMediaVolumePath = "/hollowmere/vyr/config/mediavolume";
inline constexpr std::string_view kMediaVolPathPath =
    "/hollowmere/vyr/config/mediavolume/mediavolpath";
inline constexpr std::string_view kMediaServerNamePath =
    "/hollowmere/vyr/config/mediavolume/servername";
inline constexpr std::string_view kAgentConfigPath = "/hollowmere/vyr/config/agentconfig";

inline constexpr std::string_view kDefaultDigestUser = "vyruser";

// Connection and skeleton.

// The connection's settings. The daemon's main reads them once and hands them over
// (Configure); until then (a tool, a test) the set-up reads them from the environment.
struct Settings {
  std::string uri;   // ZK_URI: servers "host[:port],...", default port 2181
  std::string user;  // ZK_DIGEST_USER; empty: kDefaultDigestUser
  // ZK_DIGEST_PASSWORD (main takes it with os::TakeSecretSetting): required, never logged nor
  // put in an error text.
  std::optional<std::string> password;
};

// The settings as the environment gives them now.
[[nodiscard]] Settings SettingsFromEnv();

// Holds settings for every later set-up, in place of the environment.
void Configure(Settings settings);

// Sets up the shared connection unless one exists: ZK_URI, the client (three attempts, 3 s
// apart), the digest authentication, the skeleton. A failure leaves no connection.
[[nodiscard]] errors::error InitCZK();
// Creates path with data and the digest ACL unless it exists; an existing node is unchanged.
[[nodiscard]] errors::error initzNode(std::string_view path, std::string_view data);
// Makes sure the connection and the agent-configuration parent exist.
[[nodiscard]] errors::error czkSanityCheck();
// Creates a persistent node with the digest ACL.
[[nodiscard]] errors::error czkCreateNode(std::string_view path, std::string_view data);

// Configuration parameters: nodes below /hollowmere/vyr/config, each with a default.

struct ConfigParam {
  std::string_view name;  // lower case
  std::string_view defaultValue;
};
// The parameters GetConfigParam and SetConfigParam accept.
std::span<const ConfigParam> ConfigParams() noexcept;

struct ParamResult {
  std::string value{};
  errors::error err{};
};
// The parameter's value; the first read creates its node with the default. The name is
// matched in lower case; an unknown one fails with "Invalid config parameter".
[[nodiscard]] ParamResult GetConfigParam(std::string_view name);
// Writes the value on the version just seen (a concurrent change fails the write).
[[nodiscard]] errors::error SetConfigParam(std::string_view name, std::string_view value);
// Creates the parameter's node with defaultValue if it does not exist.
[[nodiscard]] errors::error initConfigParam(std::string_view name, std::string_view defaultValue);

// The log level.

struct LogLevelResult {
  std::string level{};
  // Every later text of the node, also an unchanged one. No room: each hand-over waits for
  // the reader.
  chan::Chan<std::string> updates = chan::Chan<std::string>::Nil();
  errors::error err{};
};
// Reads the log-level node and starts a watcher task that follows it for the life of the
// process. A failed re-read does not end it: a deleted node is waited for with an exists
// watch, and any other failure (connection down) is retried every kWatchRetryPause.
[[nodiscard]] LogLevelResult GetLogLevelW();
inline constexpr std::chrono::milliseconds kWatchRetryPause{1000};

// Makes the logging facade take its level from the tree: its first call connects and reads
// the log level. The daemon calls this first thing in main.
void InstallLogLevelSource();

// TLS and files.

struct TLSResult {
  zk::TLSDialConfig config{};
  zk::Dialer dial{};  // holds the files as loaded
  errors::error err{};
};
// The client TLS configuration of every server connection: the CA, certificate and key files
// (etcdir's list, each the relative path if it exists, else the one under $VYR_ETC_DIR, else
// the relative one: etcdir::Find) and the protocol bounds of the "server" TLS settings, loaded
// once into a dialler.
[[nodiscard]] TLSResult initTLS();
// True unless the file's status cannot be had because it does not exist.
[[nodiscard]] bool doesFileExists(std::string_view path);

// Test hooks, for tests only.

struct Timing {
  std::chrono::milliseconds setupPause{3000};  // after each failed client creation
  int setupAttempts = 3;
  std::chrono::milliseconds watchRetryPause = kWatchRetryPause;
};
void SetTimingForTesting(const Timing& timing);

// Replaces zk::Connect in the set-up (to hand out fake connections or watch the dials).
using ConnectFunc = std::function<std::pair<std::shared_ptr<zk::Conn>, errors::error>(
    const std::vector<std::string>& servers, zk::Options opts)>;
void SetConnectForTesting(ConnectFunc connect);

// Installs conn as the shared connection without a set-up, after adding the digest
// authentication of user and password to it; nodes are then created with their ACL.
[[nodiscard]] errors::error SetConnForTesting(std::shared_ptr<zk::Conn> conn,
                                              std::string_view user = kDefaultDigestUser,
                                              std::string_view password = "test");
// The shared connection, or null when there is none.
std::shared_ptr<zk::Conn> ConnForTesting();

// Closes and forgets the connection, stops the log-level watchers, and restores the timings
// and zk::Connect.
void ResetForTesting();

}  // namespace czk
