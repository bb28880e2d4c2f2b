#pragma once
// The service's HTTP front: one handler record per route, and the server on the settings'
// address (":8080" by default) that serves the route table (routes.hpp) until shutdown.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors/errors.hpp"
#include "vyr/dashboard/api/darest/handlers.hpp"

namespace darest {

// What one client may hold of the API listener. The defaults are far above what the suite's
// callers use (a benchmark keeps 1,000 connections open from one address).
struct ListenerLimits {
  std::size_t maxConns = 16384;         // DASHBOARD_MAX_CONNS
  std::size_t maxConnsPerPeer = 4096;   // DASHBOARD_MAX_CONNS_PER_PEER
  // Bytes of bodies read before their sender's token has been checked (forms that may carry
  // the token), in all: 12 forms of the largest URL-encoded size (DASHBOARD_UNCHECKED_BODY_BYTES).
  std::size_t uncheckedBodyBytes = 128 << 20;
};

// The front's settings, as main reads them once.
struct Settings {
  std::string addr = ":8080";  // DASHBOARD_ADDR
  std::string metricsAddr;     // DASHBOARD_METRICS_ADDR; empty: no metrics endpoint
  ListenerLimits limits;
  // DASHBOARD_TLS_CERT, DASHBOARD_TLS_KEY, DASHBOARD_TLS_CLIENT_CA; all unset: plain HTTP.
  std::optional<std::string> tlsCert, tlsKey, tlsClientCA;
};

struct HTTPRest {
  Settings settings;

  std::shared_ptr<dacal::CAL> CALSession;
  std::shared_ptr<DashboardHealthHandler> DashboardHealth;
  std::shared_ptr<RegisterAgentHandler> RegisterAgent;
  std::shared_ptr<GetAllAgentsHandler> GetAllAgents;
  std::shared_ptr<RunHealthHandler> RunHealth;
  std::shared_ptr<GetNumberOfAgentsHandler> GetNumberOfAgents;
  std::shared_ptr<ListAgentsHandler> ListAgents;
  std::shared_ptr<SetDashboardGlobalConfigHandler> SetDashboardGlobalConfig;
  std::shared_ptr<GetDashboardGlobalConfigHandler> GetDashboardGlobalConfig;
  std::shared_ptr<SetDashboardConfigHandler> SetDashboardConfig;
  std::shared_ptr<GetAllDashboardConfigHandler> GetAllDashboardConfig;
  std::shared_ptr<GetDashboardConfigHandler> GetDashboardConfig;
  std::shared_ptr<DelDashboardConfigHandler> DelDashboardConfig;

  // Builds the routes from the process-wide instance, then listens and serves. Returns at
  // once the route table's fault (nothing listens then) or the listen error when the address
  // cannot be bound, otherwise http::ErrServerClosed() once Shutdown has stopped the server,
  // or at once when Shutdown came first.
  [[nodiscard]] errors::error Do();
};

// A front whose handlers all hold cal, serving with settings. The first one made in the
// process becomes the process-wide instance, from which the routes are built.
std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<dacal::CAL> cal, Settings settings = {});

// The process-wide instance; nullptr before the first NewHTTPRest.
[[nodiscard]] std::shared_ptr<HTTPRest> ProcessHTTPRest();

// Graceful shutdown of the server that Do started: no new connections, idle ones closed,
// returns when every request in progress has been answered. It also holds for a Do that
// has not started yet (a stop signal during start-up), which then serves nothing.
void Shutdown();

// Loads the TLS listener's certificate, key and client CAs again from the files it started
// with: connections accepted afterwards use them, open ones keep theirs. On an error (a file
// missing or broken, a key that does not match) the listener keeps what it had. listener is
// false, and nothing is read, while no TLS listener serves (plain HTTP, or before Do starts:
// it reads the files then anyway). A reload that comes while Do starts waits until its server
// is set, so that a file replaced after Do read it is read again.
struct TLSReload {
  bool listener = false;
  errors::error err;
};
[[nodiscard]] TLSReload ReloadTLS();

// Forgets an earlier Shutdown, so that a test can serve again in the same process.
void ResetShutdownForTesting();

// Blocks until the server of the current (or next) Do listens and returns its port; 0 when
// that Do failed to listen.
std::uint16_t WaitListening();

}  // namespace darest
