#pragma once
// The service's HTTP front: one handler record per route, and the server on DASHBOARD_ADDR
// (":8080" by default) that serves the route table (routes.hpp) until shutdown.

#include <cstdint>
#include <memory>

#include "platform/errors/errors.hpp"
#include "vyr/dashboard/api/darest/handlers.hpp"

namespace darest {

struct HTTPRest {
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

// A front whose handlers all hold cal. The first one made in the process becomes the
// process-wide instance, from which the routes are built.
std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<dacal::CAL> cal);

// The process-wide instance; nullptr before the first NewHTTPRest.
[[nodiscard]] std::shared_ptr<HTTPRest> ProcessHTTPRest();

// Graceful shutdown of the server that Do started: no new connections, idle ones closed,
// returns when every request in progress has been answered. It also holds for a Do that
// has not started yet (a stop signal during start-up), which then serves nothing.
void Shutdown();

// Loads the TLS listener's certificate, key and client CAs again from the files it started
// with: connections accepted afterwards use them, open ones keep theirs. On an error (a file
// missing or broken, a key that does not match) the listener keeps what it had. listener is
// false, and nothing is read, while no TLS listener serves (plain HTTP, or before serving
// starts: the files are read then anyway).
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
