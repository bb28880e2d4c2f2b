#pragma once
// The agent client: the agents' health check and configuration update, over HTTPS with the
// one client certificate of this server, or over plain HTTP when VYR_NOHTTPS says so. One
// process-wide client serves every call; it is set up once at program load (Init) and only
// read afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/record/record.hpp"
#include "vyr/dashboard/model/model.hpp"
#include "vyr/shared/czk/agentinfo.hpp"

namespace vyr2agent {

inline constexpr std::string_view kDefaultAgentPort = "8000";
inline constexpr std::string_view kHealthPath = "/api/v1/coreagent/gethealth";
inline constexpr std::string_view kConfigPath = "/api/v1/updateagentconfig";
// The whole exchange with an agent, in both modes.
inline constexpr std::chrono::seconds kClientTimeout{300};
// Default bounds of the calls (Settings changes them):
// - an answer body larger than this fails as a reading failure instead of filling memory; a
//   health report of a few dozen services takes a few KiB (DASHBOARD_AGENT_ANSWER_MAX);
inline constexpr std::size_t kMaxAnswer = 64 << 10;
// - calls in flight at once, process-wide; the others wait their turn within their own
//   context and time limit (DASHBOARD_AGENT_CALLS);
inline constexpr long kMaxCallsInFlight = 1024;
// - opening a connection, TLS handshake included (DASHBOARD_AGENT_CONNECT_TIMEOUT).
inline constexpr std::chrono::seconds kConnectTimeout{10};

// The body of the health check.
struct RunHealthReq {
  std::uint32_t RunID = 0;

  static constexpr std::string_view recordName = "vyr2agent.RunHealthReq";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("RunID", "runId", &RunHealthReq::RunID));
  }
  bool operator==(const RunHealthReq&) const = default;
};

// The agent's answer to the health check.
struct RunHealthResp {
  record::Slice<model::ServiceHealth> ServiceHealth;
  std::string Health;

  static constexpr std::string_view recordName = "vyr2agent.RunHealthResp";
  static constexpr auto recordFields() {
    return std::make_tuple(
        record::field("ServiceHealth", "serviceHealth", &RunHealthResp::ServiceHealth),
        record::field("Health", "health", &RunHealthResp::Health));
  }
  bool operator==(const RunHealthResp&) const = default;
};

// The package's settings. The daemon's main reads them once (SettingsFromEnv) and hands them
// to Init; a tool calls Init() to read them itself.
struct Settings {
  bool noHTTPS = false;  // VYR_NOHTTPS exactly "true" or "TRUE": plain HTTP
  long maxInFlight = kMaxCallsInFlight;                      // DASHBOARD_AGENT_CALLS
  std::chrono::milliseconds connectTimeout = kConnectTimeout;  // DASHBOARD_AGENT_CONNECT_TIMEOUT
  std::size_t maxAnswer = kMaxAnswer;                        // DASHBOARD_AGENT_ANSWER_MAX
  // DASHBOARD_AGENT_NETWORKS (see platform/net/networks.hpp); empty: any address. Init parses it.
  std::string networks;
};

// The settings from the environment. A bound that is no count or positive duration keeps its
// default, with the warning text for it appended to warnings.
[[nodiscard]] Settings SettingsFromEnv(std::vector<std::string>& warnings);

// The package set-up: settings.noHTTPS gives plain HTTP (with a warning line and no file
// read); otherwise InitClient, whose failure ends the process with the fatal line "Failed to
// initialize HTTPs client." and status 1. Runs before signal handling. A list of networks
// that does not parse ends the process the same way, before anything else: falling back to
// any address would widen what the operator meant to narrow.
void Init(const Settings& settings);

// Init with SettingsFromEnv, its warnings logged first: the set-up of a tool.
void Init();

// Builds the HTTPS client from certs/rootCAs/SSCert.pem, certs/servercert.pem and
// certs/serverkey.pem (relative to the working directory) and the "server" TLS settings, and
// makes it the client of every later call.
[[nodiscard]] errors::error InitClient();

// The agent's base address: the scheme, the host, and ":8000" when the host has no colon.
std::string GetAgentURI(std::string_view host);

struct RunHealthResult {
  model::RunHealthResp resp;
  errors::error err;
};

// Asks the agent at host for its health. Bound to ctx: when it ends, the call fails at once.
// On success the result carries agentID, the agent's answer and lastrun 0.
[[nodiscard]] RunHealthResult RunHealth(const context::Ctx& ctx, std::string_view host,
                                        std::string_view agentID, std::uint32_t runID);

// RunHealth without the wait: done gets the result when the call ends. It runs on the agent
// client's thread (on the caller's when the call fails before it is sent): it must be short
// and must not block, so hand the result to another thread. Hundreds of such calls in flight
// cost no thread each.
void StartRunHealth(const context::Ctx& ctx, std::string_view host, std::string_view agentID,
                    std::uint32_t runID, std::function<void(RunHealthResult)> done);

// Pushes config to the agent at host; only the client's time limit applies. An answer from
// 300 to 599 gives a PeerServiceErrorT with the agent's status and body.
[[nodiscard]] errors::error SetAgentConfig(std::string_view host, const czk::AgtVyrInfo& config);

// SetAgentConfig without the wait: connected (when set) is called once the call has its
// connection, done with SetAgentConfig's result. Both run on the agent client's thread (done
// on the caller's when the call fails before it is sent): keep them short, never blocking.
void StartSetAgentConfig(std::string_view host, const czk::AgtVyrInfo& config,
                         std::function<void()> connected, std::function<void(errors::error)> done);

// The client's counters: connections opened, TLS handshakes and resumed sessions.
httpclient::ClientStats Stats();

}  // namespace vyr2agent
