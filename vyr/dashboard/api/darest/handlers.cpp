#include "vyr/dashboard/api/darest/handlers.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "vyr/dashboard/listener/mgmthandler.hpp"
#include "vyr/dashboard/model/model.hpp"
#include "vyr/microservices/common/api/rest/middleware.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace darest {
namespace {

// Every handler keeps one outcome and reports it on its way out; the adapter chain then
// writes the error reply.
void report(const http::Request& r, ctserr::Error outcome) {
  if (outcome) rest::SetRestHandlerError(r, std::move(outcome));
}

// A JSON success reply; body is the value and its newline.
void writeJSON(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(http::StatusOK);
  w.Write(body);
}

// Decodes the whole body as req; a failure is logged and becomes the outcome.
template <class T>
ctserr::Error decodeBody(const http::Request& r, T& req) {
  // The server hands over the whole body, already read: there is no read error to meet here.
  if (errors::error err = json::Unmarshal(r.Body, req)) {
    constexpr std::string_view kMessage =
        "Error unmarshalling input data for dashboard agent details";
    clog::Error(kMessage);
    return ctserr::New(ctserr::ErrUnmarshallingFailed, kMessage, std::move(err));
  }
  return nullptr;
}

ctserr::Error registerAgent(http::ResponseWriter& w, const http::Request& r) {
  clog::Debug("Register Dashboard Agent");
  model::RegisterAgentReq req;
  if (ctserr::Error err = decodeBody(r, req)) return err;
  if (ctserr::Error err = listener::RegisterAgent(req.Name, req.Iscluster, req.Host, req.Fdn,
                                                  req.Capabilities.Vec())) {
    return err;
  }
  w.WriteHeader(http::StatusOK);
  clog::Info("Successfully registered agent");
  return nullptr;
}

ctserr::Error runHealth(http::ResponseWriter& w, const http::Request& r) {
  model::RunHealthReq req;
  if (ctserr::Error err = decodeBody(r, req)) return err;
  auto [ctx, cancel] = context::WithTimeout(r.Context(), listener::kRunLimit);
  auto [resp, err] = listener::RunHealth(ctx, req.AgentID);
  cancel();
  if (err) return err;
  auto [body, encodeErr] = json::Encode(resp);
  if (encodeErr) {
    const std::string msg =
        gofmt::Sprintf("Error while encoding dashboard run health json  %v", resp);
    clog::Error(msg);
    return ctserr::New(ctserr::ErrInternalError, msg, std::move(encodeErr));
  }
  writeJSON(w, body);
  clog::Debugf("Successfully ran health for %s", req.AgentID);
  return nullptr;
}

ctserr::Error getAllAgents(http::ResponseWriter& w, const http::Request& r) {
  model::GetAllAgentReq req;
  if (ctserr::Error err = decodeBody(r, req)) return err;
  auto [resp, err] = listener::GetAllAgents(r.Context(), req.SearchQuery, req.Limit, req.Offset);
  if (err) return err;
  auto [body, encodeErr] = json::Encode(resp);
  if (encodeErr) {
    const std::string msg =
        gofmt::Sprintf("Error while encoding dashboard agents %v: %v", resp, encodeErr);
    clog::Error(msg);
    return ctserr::New(ctserr::ErrInternalError, msg, std::move(encodeErr));
  }
  writeJSON(w, body);
  clog::Debug("Successfully sent all agents ");
  return nullptr;
}

ctserr::Error agentCount(http::ResponseWriter& w) {
  auto [resp, err] = listener::GetAgentCount();
  if (err) return err;
  auto [body, encodeErr] = json::Encode(resp);
  if (encodeErr) {
    const std::string msg = gofmt::Sprintf("Error while encoding agent count json %v", resp);
    clog::Error(msg);
    return ctserr::New(ctserr::ErrInternalError, msg, std::move(encodeErr));
  }
  writeJSON(w, body);
  return nullptr;
}

ctserr::Error listAgents(http::ResponseWriter& w) {
  auto [list, err] = listener::ListAgent();
  if (err) return err;
  auto [body, encodeErr] = json::Encode(list);
  if (encodeErr) {
    const std::string msg = gofmt::Sprintf("Error while encoding list agents json  %v", list);
    clog::Error(msg);
    return ctserr::New(ctserr::ErrInternalError, msg, std::move(encodeErr));
  }
  writeJSON(w, body);
  return nullptr;
}

}  // namespace

void DashboardHealthHandler::ServeHTTP(http::ResponseWriter& w, http::Request&) {
  clog::LogFields{.module = "DREST", .action = "INIT"}.Debug("Recieved health check ");
  w.WriteHeader(http::StatusOK);
}

void RegisterAgentHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  report(r, registerAgent(w, r));
}

void GetNumberOfAgentsHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  report(r, agentCount(w));
}

void ListAgentsHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  report(r, listAgents(w));
}

void GetAllAgentsHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  report(r, getAllAgents(w, r));
}

void RunHealthHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  report(r, runHealth(w, r));
}

// The handlers below are not routed yet; each gets its body with its route.

void SetDashboardGlobalConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void GetDashboardGlobalConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void SetDashboardConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void GetAllDashboardConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void GetDashboardConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

void DelDashboardConfigHandler::ServeHTTP(http::ResponseWriter&, http::Request&) {}

}  // namespace darest
