#include "vyr/dashboard/api/darest/handlers.hpp"

#include "vyr/shared/clog/clog.hpp"

namespace darest {

void DashboardHealthHandler::ServeHTTP(http::ResponseWriter& w, http::Request&) {
  clog::LogFields{.module = "DREST", .action = "INIT"}.Debug("Recieved health check ");
  w.WriteHeader(http::StatusOK);
}

// The handlers below are not routed yet; each gets its body with its route.

void RegisterAgentHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void GetAllAgentsHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void RunHealthHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void GetNumberOfAgentsHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void ListAgentsHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void SetDashboardGlobalConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void GetDashboardGlobalConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void SetDashboardConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void GetAllDashboardConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void GetDashboardConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void DelDashboardConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

}  // namespace darest
