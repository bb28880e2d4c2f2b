#include "vyr/dashboard/api/darest/handlers.hpp"

#include <any>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.hpp"
#include "platform/errors/clip.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "platform/utf8/utf8.hpp"
#include "vyr/dashboard/listener/mgmthandler.hpp"
#include "vyr/dashboard/model/model.hpp"
#include "vyr/microservices/auth/cjwt/cjwtclient/middleware.hpp"
#include "vyr/microservices/common/api/rest/middleware.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/dashboard/api/darest/push.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/agentinfo.hpp"

namespace darest {
namespace {

// A JSON success reply; body is the value and its newline.
void writeJSON(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(http::StatusOK);
  w.Write(body);
}

// Writes value as the JSON reply. A value that does not encode writes nothing: the outcome is
// then failed(the encoding error), the route's own message and log line.
template <class T, class Failed>
ctserr::Error replyJSON(http::ResponseWriter& w, const T& value, Failed&& failed) {
  auto [body, err] = json::Encode(value);
  if (err) return failed(std::move(err));
  writeJSON(w, body);
  return nullptr;
}

// An encoding failure of the agent routes: logged at error level, answered as internal.
ctserr::Error encodeFailure(const std::string& msg, errors::error err) {
  clog::Error(msg);
  return ctserr::New(ctserr::ErrInternalError, msg, std::move(err));
}

// The longest texts the store and the tree take. A longer one is refused before either sees
// it: the store would fail on it (or cut it), and every error and log line about it would
// quote it.
constexpr std::size_t kAgentIDChars = 128;  // the run history's agent id column
constexpr std::size_t kNameChars = 128;     // an agent's name column
constexpr std::size_t kHostChars = 512;     // the host, fdn and capabilities columns
constexpr std::size_t kRecordNameBytes = 255;  // a configuration record's node name

// "<field> is longer than <max> characters" when value is, else nullptr.
errors::error tooLong(std::string_view field, std::string_view value, std::size_t max) {
  if (value.size() <= max || utf8::RuneCount(value) <= max) return nullptr;
  return errors::New(std::string(field) + " is longer than " + std::to_string(max) +
                     " characters");
}

// Why a registration cannot be stored as it stands, or nullptr.
errors::error unstorableAgent(const model::RegisterAgentReq& req) {
  std::string capabilities;
  for (const std::string& c : req.Capabilities.Vec()) {
    if (!capabilities.empty()) capabilities += ',';
    capabilities += c;
    if (capabilities.size() > 4 * kHostChars) break;  // long enough to be refused
  }
  for (errors::error err : {tooLong("name", req.Name, kNameChars),
                            tooLong("host", req.Host, kHostChars),
                            tooLong("fdn", req.Fdn, kHostChars),
                            tooLong("capabilities", capabilities, kHostChars)}) {
    if (err) return err;
  }
  return nullptr;
}

// Why an fdn (a configuration record's name) or an agent id is too long to use, or nullptr.
errors::error namesTooLong(std::string_view fdn, std::string_view id) {
  if (fdn.size() > kRecordNameBytes) {
    return errors::New("fdn is longer than " + std::to_string(kRecordNameBytes) + " bytes");
  }
  return tooLong("id", id, kAgentIDChars);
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


const clog::LogFields kAgentInfoLog{.module = "CONFIG", .action = "AGENTINFO"};
const clog::LogFields kCollectorLog{.module = "COLLECTOR", .action = "HANDLER"};

// A failure of a configuration route: logged at error level with the route's tags.
ctserr::Error configFailure(ctserr::ErrorCodeT code, std::string msg, errors::error underlying) {
  kAgentInfoLog.Error(msg);
  return ctserr::New(code, msg, std::move(underlying));
}

// The agent routes write and delete agents' own records only: a name that would reach the
// suite's global or default records, or a node below another one, changes nothing.
ctserr::Error notAnAgentRecord(std::string_view fdn) {
  return configFailure(ctserr::ErrInvalidInput,
                       gofmt::Sprintf("Error %q is not an agent's own configuration record", fdn),
                       nullptr);
}

// A record name or agent id that the tree or the store cannot take changes nothing either.
ctserr::Error unusableNames(std::string_view fdn, std::string_view id) {
  errors::error err = namesTooLong(fdn, id);
  if (!err) return nullptr;
  return configFailure(ctserr::ErrInvalidInput, "Error invalid agent configuration name or id",
                       std::move(err));
}

}  // namespace

void Serve(RouteFunc fn, http::ResponseWriter& w, http::Request& r) {
  if (ctserr::Error outcome = fn(w, r)) rest::SetRestHandlerError(r, std::move(outcome));
}

ctserr::Error dashboardHealth(http::ResponseWriter& w, const http::Request&) {
  clog::LogFields{.module = "DREST", .action = "INIT"}.Debug("Recieved health check ");
  w.WriteHeader(http::StatusOK);
  return nullptr;
}

ctserr::Error registerAgent(http::ResponseWriter& w, const http::Request& r) {
  clog::Debug("Register Dashboard Agent");
  model::RegisterAgentReq req;
  if (ctserr::Error err = decodeBody(r, req)) return err;
  if (errors::error err = unstorableAgent(req)) {
    constexpr std::string_view kMessage = "Error invalid input data for dashboard agent details";
    clog::Errorf("%s: %v", kMessage, err);
    return ctserr::New(ctserr::ErrInvalidInput, kMessage, std::move(err));
  }
  // The token's subject, for the warning when a known agent is moved to another host.
  const std::any* user = rest::GetContext(r)->Value(cjwtclient::UserKey());
  const std::string* subject = user ? std::any_cast<std::string>(user) : nullptr;
  if (ctserr::Error err = listener::RegisterAgent(req.Name, req.Iscluster, req.Host, req.Fdn,
                                                  req.Capabilities.Vec(),
                                                  subject ? *subject : std::string_view())) {
    return err;
  }
  w.WriteHeader(http::StatusOK);
  clog::Info("Successfully registered agent");
  return nullptr;
}

ctserr::Error runHealth(http::ResponseWriter& w, const http::Request& r) {
  model::RunHealthReq req;
  if (ctserr::Error err = decodeBody(r, req)) return err;
  if (tooLong("agentid", req.AgentID, kAgentIDChars)) {
    constexpr std::string_view kMessage = "Unable to run health. AgentID is too long";
    clog::Error(kMessage);
    return ctserr::New(ctserr::ErrInputError, kMessage);
  }
  auto [ctx, cancel] = context::WithTimeout(r.Context(), listener::kRunLimit);
  auto [resp, err] = listener::RunHealth(ctx, req.AgentID);
  cancel();
  if (err) return err;
  if (ctserr::Error encodeErr = replyJSON(w, resp, [&](errors::error e) {
        return encodeFailure(
            gofmt::Sprintf("Error while encoding dashboard run health json  %v", resp), e);
      })) {
    return encodeErr;
  }
  clog::Debugf("Successfully ran health for %s", req.AgentID);
  return nullptr;
}

ctserr::Error getAllAgents(http::ResponseWriter& w, const http::Request& r) {
  model::GetAllAgentReq req;
  if (ctserr::Error err = decodeBody(r, req)) return err;
  auto [resp, err] = listener::GetAllAgents(r.Context(), req.SearchQuery, req.Limit, req.Offset);
  if (err) return err;
  if (ctserr::Error encodeErr = replyJSON(w, resp, [&](errors::error e) {
        return encodeFailure(
            gofmt::Sprintf("Error while encoding dashboard agents %v: %v", resp, e), e);
      })) {
    return encodeErr;
  }
  clog::Debug("Successfully sent all agents ");
  return nullptr;
}

ctserr::Error agentCount(http::ResponseWriter& w, const http::Request&) {
  auto [resp, err] = listener::GetAgentCount();
  if (err) return err;
  return replyJSON(w, resp, [&](errors::error e) {
    return encodeFailure(gofmt::Sprintf("Error while encoding agent count json %v", resp), e);
  });
}

ctserr::Error listAgents(http::ResponseWriter& w, const http::Request&) {
  auto [list, err] = listener::ListAgent();
  if (err) return err;
  return replyJSON(w, list, [&](errors::error e) {
    return encodeFailure(gofmt::Sprintf("Error while encoding list agents json  %v", list), e);
  });
}

// ---- dashboard configuration ----

ctserr::Error setDefaultConfig(http::ResponseWriter& w, const http::Request& r) {
  czk::AgtDashboardInfo info;
  errors::error invalid = json::Unmarshal(r.Body, info);
  // An fdn or id no agent can have is as unusable as a body that does not decode.
  if (!invalid) invalid = namesTooLong(info.Fdn, info.Id);
  if (invalid) {
    http::Error(w, "Invalid JSON ", http::StatusBadRequest);
    // The body is the caller's: only its first bytes reach the log.
    kCollectorLog.Debug(ctserr::New(ctserr::ErrInitDBFailed,
                                    "Error while trying to unmarshal .Invalid JSON " +
                                        errors::Clip(r.Body)));
    return nullptr;
  }
  if (errors::error err = czk::SetDashboardInfobyName(czk::kAgtDefaultInfo, info)) {
    http::Error(w, "Error setting dashboard settings ", http::StatusInternalServerError);
    kCollectorLog.Errorf("Error while trying to  set dashboard settings: %v", err);
    return nullptr;
  }
  StartPushToAllAgents();
  kCollectorLog.Debugf("Setting dashboard to : %+v\n", info);
  w.WriteHeader(http::StatusOK);
  return nullptr;
}

ctserr::Error getDefaultConfig(http::ResponseWriter& w, const http::Request&) {
  auto [info, found, err] = czk::GetDefaultDashboardInfo();
  if (err || !found) {
    kCollectorLog.Errorf("Error getting Default Dashboard response : %v", err);
    if (!err) w.WriteHeader(http::StatusOK);
    return err;
  }
  auto [body, encodeErr] = json::Encode(info);
  if (encodeErr) {
    kCollectorLog.Errorf("Error while trying to  marshall response: %v", encodeErr);
    return encodeErr;
  }
  // No Content-Type of our own: the server names what the body looks like.
  w.WriteHeader(http::StatusOK);
  w.Write(body);
  return nullptr;
}


ctserr::Error setAgentConfig(http::ResponseWriter& w, const http::Request& r) {
  czk::AgtDashboardInfo info;
  if (errors::error err = json::DecodeFirst(r.Body, info)) {
    return configFailure(ctserr::ErrInvalidInputFormat,
                         "Error while decoding the agent's dashboard configuration informations",
                         std::move(err));
  }
  if (ctserr::Error err = unusableNames(info.Fdn, info.Id)) return err;
  if (!czk::IsAgentRecordName(info.Fdn)) return notAnAgentRecord(info.Fdn);
  if (errors::error err = czk::SetDashboardInfobyName(info.Fdn, info)) {
    return configFailure(ctserr::ErrAgentModificationNotAllowed,
                         "Error while setting agent dashboard configuration", std::move(err));
  }
  if (errors::error err = UpdateDashboardConfig2SpecificAgent(info.Fdn, info.Id, "", false)) {
    return configFailure(ctserr::ErrAgentFailedRequest,
                         "Error while sending agent dashboard configuration", std::move(err));
  }
  w.WriteHeader(http::StatusOK);
  return nullptr;
}

ctserr::Error getAgentConfig(http::ResponseWriter& w, const http::Request& r) {
  czk::AgentFdnInfo req;
  if (errors::error err = json::DecodeFirst(r.Body, req)) {
    return configFailure(
        ctserr::ErrInvalidInputFormat,
        "Error while decoding the server's request to get agent dashboard information",
        std::move(err));
  }
  if (ctserr::Error err = unusableNames(req.AgtFdn, "")) return err;
  auto [info, found, err] = czk::GetDashboardInfobyName(req.AgtFdn);
  if (err) {
    kAgentInfoLog.Error("Error while getting agent dashboard configuration from config store");
    return err;
  }
  if (!found) {
    return configFailure(ctserr::ErrNoSuchEntry,
                         gofmt::Sprintf("Error configuration not found for %s", req.AgtFdn),
                         nullptr);
  }
  return replyJSON(w, info, [&](errors::error e) {
    return configFailure(
        ctserr::ErrInternalError,
        gofmt::Sprintf("Error while encoding agent's configuration information %v", info),
        std::move(e));
  });
}

ctserr::Error getAllAgentConfigs(http::ResponseWriter& w, const http::Request&) {
  auto [infos, found, err] = czk::GetAllAgtInfo();
  if (err) {
    kAgentInfoLog.Error("Error while getting agent dashboard configuration from config store");
    return err;
  }
  if (!found) kAgentInfoLog.Debug("No agent info in dashboard");
  kAgentInfoLog.Debugf("Values are %v", infos);
  record::Slice<czk::AgtDashboardInfo> list;
  for (const czk::AgtSpecInfo& spec : infos.Vec()) {
    list.push_back(czk::AgtDashboardInfo{.Version = spec.Version,
                                         .Fdn = spec.Fdn,
                                         .Id = spec.Id,
                                         .AgtPort = spec.AgtPort,
                                         .LogLvl = spec.LogLvl});
  }
  if (ctserr::Error encodeErr = replyJSON(w, list, [&](errors::error e) {
        return configFailure(
            ctserr::ErrInternalError,
            gofmt::Sprintf("Error while encoding all agent's configuration information %v",
                           infos),
            std::move(e));
      })) {
    return encodeErr;
  }
  kAgentInfoLog.Debugf("Values are %v", list);
  return nullptr;
}

ctserr::Error deleteAgentConfig(http::ResponseWriter& w, const http::Request& r) {
  model::DelDashboardConfigReq req;
  if (errors::error err = json::DecodeFirst(r.Body, req)) {
    return configFailure(
        ctserr::ErrInvalidInputFormat,
        "Error while decoding the server's request to delete agent configuration information",
        std::move(err));
  }
  if (ctserr::Error err = unusableNames(req.AgtFdn, req.ID)) return err;
  if (!czk::IsAgentRecordName(req.AgtFdn)) return notAnAgentRecord(req.AgtFdn);
  auto [found, spec, err] = czk::GetAgtInfobyName(req.AgtFdn);
  if (err) {
    kAgentInfoLog.Error("Error while getting agent configuration from config store");
    return ctserr::New(ctserr::ErrInternalError,
                       "Error while getting dashboard configuration from config store", err);
  }
  if (found) {
    if (errors::error delErr = czk::czkDeleteConfig(req.AgtFdn)) {
      kAgentInfoLog.Errorf("Error while deleting agent configuration from config store %v",
                           delErr);
      return ctserr::New(ctserr::ErrAgentFailedRequest,
                         gofmt::Sprintf("Failed to delete agent specific info, err : %v", delErr),
                         delErr);
    }
    // With its own record gone, the agent's configuration is the default one.
    if (errors::error pushErr =
            UpdateDashboardConfig2SpecificAgent(req.AgtFdn, req.ID, "", false)) {
      return configFailure(ctserr::ErrAgentFailedRequest,
                           "Error while sending dashboard configuration", std::move(pushErr));
    }
  }
  w.WriteHeader(http::StatusOK);
  return nullptr;
}

}  // namespace darest
