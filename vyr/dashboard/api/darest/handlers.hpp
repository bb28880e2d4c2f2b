#pragma once
// The service's request handlers, one record per route. Each holds the application session
// and answers with ServeHTTP; a failure is reported through rest::SetRestHandlerError and
// answered by the adapter chain.

#include <memory>

#include "platform/http/http.hpp"

namespace dacal {
struct CAL;
}

namespace darest {

// Liveness: 200 with no body; the body is not read and no token is needed. Its route runs
// inline on the network thread, so it must never block: no database, tree, agent or file I/O
// (its one debug line is written only at debug level, where the route is not inline).
struct DashboardHealthHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

// Registration: the body is a model::RegisterAgentReq; 200 with no body once stored.
struct RegisterAgentHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

// Health listing: the body is a model::GetAllAgentReq; every agent of the page is run, then
// 200 with a model::GetAllAgentResp.
struct GetAllAgentsHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

// Single run: the body is a model::RunHealthReq; the run gets 14.5 s from the decoded body;
// 200 with a model::RunHealthResp.
struct RunHealthHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

// Count: the body is not read; 200 with a model::AgentCountResp.
struct GetNumberOfAgentsHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

// List: the body is not read; 200 with a list of model::ListAgent (null when empty).
struct ListAgentsHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

struct SetDashboardGlobalConfigHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

struct GetDashboardGlobalConfigHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

struct SetDashboardConfigHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

struct GetAllDashboardConfigHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

struct GetDashboardConfigHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

struct DelDashboardConfigHandler {
  std::shared_ptr<dacal::CAL> CALSession;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
};

}  // namespace darest
