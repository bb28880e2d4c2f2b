#pragma once
// The service's request handlers: one function per route, and the handler record that serves
// it. A function either writes its own reply and returns nullptr, or writes nothing and
// returns the outcome, which is reported through rest::SetRestHandlerError and answered by
// the adapter chain. A route is one row in routes.cpp naming its function here.

#include <memory>

#include "platform/http/http.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace dacal {
struct CAL;
}

namespace darest {

using RouteFunc = ctserr::Error (*)(http::ResponseWriter& w, const http::Request& r);

// Serves r with fn and reports fn's outcome, if any, for the adapter chain to answer.
void Serve(RouteFunc fn, http::ResponseWriter& w, http::Request& r);

// A handler record: the application session, and the route function it serves with.
template <RouteFunc Fn>
struct RouteHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) { Serve(Fn, w, r); }
};

// Liveness: 200 with no body; the body is not read and no token is needed. Its route runs
// inline on the network thread, so it must never block: no database, tree, agent or file I/O
// (its one debug line is written only at debug level, where the route is not inline).
ctserr::Error dashboardHealth(http::ResponseWriter& w, const http::Request& r);
// Registration: the body is a model::RegisterAgentReq; 200 with no body once stored.
ctserr::Error registerAgent(http::ResponseWriter& w, const http::Request& r);
// Health listing: the body is a model::GetAllAgentReq; every agent of the page is run, then
// 200 with a model::GetAllAgentResp.
ctserr::Error getAllAgents(http::ResponseWriter& w, const http::Request& r);
// Single run: the body is a model::RunHealthReq; the run gets 14.5 s from the decoded body;
// 200 with a model::RunHealthResp.
ctserr::Error runHealth(http::ResponseWriter& w, const http::Request& r);
// Count: the body is not read; 200 with a model::AgentCountResp.
ctserr::Error agentCount(http::ResponseWriter& w, const http::Request& r);
// List: the body is not read; 200 with a list of model::ListAgent (null when empty).
ctserr::Error listAgents(http::ResponseWriter& w, const http::Request& r);
// The dashboard configuration in the tree. Setting the default answers its own two failures
// in plain text and never returns an outcome.
ctserr::Error setDefaultConfig(http::ResponseWriter& w, const http::Request& r);
ctserr::Error getDefaultConfig(http::ResponseWriter& w, const http::Request& r);
ctserr::Error setAgentConfig(http::ResponseWriter& w, const http::Request& r);
ctserr::Error getAllAgentConfigs(http::ResponseWriter& w, const http::Request& r);
ctserr::Error getAgentConfig(http::ResponseWriter& w, const http::Request& r);
ctserr::Error deleteAgentConfig(http::ResponseWriter& w, const http::Request& r);

// The handler records of the front's fields (start.hpp).
using DashboardHealthHandler = RouteHandler<&dashboardHealth>;
using RegisterAgentHandler = RouteHandler<&registerAgent>;
using GetAllAgentsHandler = RouteHandler<&getAllAgents>;
using RunHealthHandler = RouteHandler<&runHealth>;
using GetNumberOfAgentsHandler = RouteHandler<&agentCount>;
using ListAgentsHandler = RouteHandler<&listAgents>;
using SetDashboardGlobalConfigHandler = RouteHandler<&setDefaultConfig>;
using GetDashboardGlobalConfigHandler = RouteHandler<&getDefaultConfig>;
using SetDashboardConfigHandler = RouteHandler<&setAgentConfig>;
using GetAllDashboardConfigHandler = RouteHandler<&getAllAgentConfigs>;
using GetDashboardConfigHandler = RouteHandler<&getAgentConfig>;
using DelDashboardConfigHandler = RouteHandler<&deleteAgentConfig>;

}  // namespace darest
