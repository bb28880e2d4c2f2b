/*
 * Reads and writes agent-configuration records as JSON documents in nodes below kAgentConfigPath,
 * and derives an agent's effective configuration from them. Each node operation first passes
 * detail::sanityChecked, which connects and creates the parent node if it is missing. It then
 * checks that the node exists before reading, writing or deleting, so a missing node comes back as
 * found false rather than as an error. The record readers unmarshal the node's text and wrap each
 * failure in a coded error that names the node. GetAgentConfig completes an agent's own record
 * from the default record and pairs it with the global record.
 */
#include "vyr/shared/czk/agentinfo.hpp"

#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "vyr/shared/czk/internal.hpp"
#include "vyr/shared/czk/setget.hpp"

namespace czk {
namespace {

// Joins the name below the agent-configuration node, using the name exactly as given.
std::string agentPath(std::string_view name) {
  return std::string(kAgentConfigPath) + "/" + std::string(name);
}

// Puts name in place of the format's single %s and wraps underlying under code.
errors::error coded(ctserr::ErrorCodeT code, std::string_view format, std::string_view name,
                    errors::error underlying) {
  return ctserr::New(code, gofmt::Sprintf(format, name), std::move(underlying));
}

// These are the three suite records that share the parent node with agents' own records;
// GetAllAgtInfo and IsAgentRecordName skip them.
bool reserved(std::string_view name) {
  return name == kAgtGlobalInfo || name == kAgtDefaultInfo || name == kScnrDefaultInfo;
}

// Only an empty string takes the fallback; any value the agent set is kept.
void fillEmpty(std::string& own, const std::string& fallback) {
  if (own.empty()) own = fallback;
}

// The own record completed from the default; version, fdn and id stay the agent's own.
AgtSpecInfo merge(AgtSpecInfo own, const AgtSpecInfo& def) {
  // Only a nil slice counts as unset and takes the default's list.
  if (own.GatewayServers.IsNil()) own.GatewayServers = def.GatewayServers;
  if (own.DataServers.IsNil()) own.DataServers = def.DataServers;
  fillEmpty(own.AgentsIsEnabled, def.AgentsIsEnabled);
  fillEmpty(own.AgtPort, def.AgtPort);
  fillEmpty(own.RcAgtPort, def.RcAgtPort);
  fillEmpty(own.ScanPort, def.ScanPort);
  fillEmpty(own.LogLvl, def.LogLvl);
  fillEmpty(own.IsOfflineModeActive, def.IsOfflineModeActive);
  // The three throttling settings go together: a half-set own throttle is not used.
  if (own.Throttleenabled.empty()) {
    own.Throttleenabled = def.Throttleenabled;
    own.Throttleduration = def.Throttleduration;
    own.Throttlefilelimit = def.Throttlefilelimit;
  }
  return own;
}

}  // namespace

// A read that fails after the node was seen returns found true together with the error, so callers
// check err before found.
ConfigResult czkGetConfig(std::string_view name) {
  auto [s, err] = detail::sanityChecked();
  if (err) return {false, {}, err};
  const std::string path = agentPath(name);
  zk::ExistsResult node = s->conn->Exists(path);
  if (node.err) {
    return {false,
            {},
            coded(ctserr::ErrConfigReadFailed, "Error while checking object %s", name, node.err)};
  }
  if (!node.exists) return {false, {}, nullptr};
  zk::GetResult read = s->conn->Get(path);
  if (read.err) {
    return {true,
            {},
            coded(ctserr::ErrConfigReadFailed, "Error while reading object %s", name, read.err)};
  }
  return {true, std::move(read.data), nullptr};
}

errors::error czkSetConfig(std::string_view name, std::string_view data) {
  auto [s, err] = detail::sanityChecked();
  if (err) return err;
  const std::string path = agentPath(name);
  zk::ExistsResult node = s->conn->Exists(path);
  if (node.err) {
    return coded(ctserr::ErrConfigWriteFailed, "Error while checking object %s", name, node.err);
  }
  // createNode, unlike initNode, treats an existing node as an error, so a node another task
  // created between Exists and createNode makes this write fail.
  errors::error werr = node.exists ? s->conn->Set(path, data, node.stat.Version).err
                                   : detail::createNode(*s, path, data);
  if (werr) return coded(ctserr::ErrConfigWriteFailed, "Error while writing object %s", name, werr);
  return nullptr;
}

errors::error czkDeleteConfig(std::string_view name) {
  auto [s, err] = detail::sanityChecked();
  if (err) return err;
  const std::string path = agentPath(name);
  zk::ExistsResult node = s->conn->Exists(path);
  if (node.err) {
    return coded(ctserr::ErrConfigWriteFailed, "Error while checking object %s", name, node.err);
  }
  if (!node.exists) return nullptr;
  // Deletes on the version Exists just reported, so a node changed since then is not deleted and
  // the error is returned.
  if (errors::error derr = s->conn->Delete(path, node.stat.Version)) {
    return coded(ctserr::ErrConfigWriteFailed, "Error while deleting/updating object %s", name,
                 derr);
  }
  return nullptr;
}

// A found node whose JSON does not decode returns found true together with err; read errors end up
// wrapped twice, once naming the node and once here.
AgtInfoResult GetAgtInfobyName(std::string_view name) {
  ConfigResult read = czkGetConfig(name);
  if (read.err) {
    return {
        false, {}, ctserr::New(ctserr::ErrConfigReadFailed, "configuration not found", read.err)};
  }
  if (!read.found) return {};
  AgtInfoResult r{.found = true};
  if (errors::error derr = json::Unmarshal(read.data, r.info)) {
    r.err = coded(ctserr::ErrConfigReadFailed, "Error while unmarshaling object %s", name, derr);
  }
  return r;
}

AgtGlobalInfoResult GetAgtGlobalInfo() {
  ConfigResult read = czkGetConfig(kAgtGlobalInfo);
  if (read.err) return {{}, false, read.err};
  if (!read.found) return {};
  AgtGlobalInfoResult r{.found = true};
  if (errors::error derr = json::Unmarshal(read.data, r.info)) {
    r.err = ctserr::New(ctserr::ErrConfigReadFailed, "Error while unmarshaling agent global info",
                        derr);
  }
  return r;
}

AgtInfoResult GetDefaultAgtInfo() {
  // Reads the default record like any agent's own record, so a missing default gives found false
  // with no error.
  AgtInfoResult r = GetAgtInfobyName(kAgtDefaultInfo);
  if (r.err) {
    r.err =
        ctserr::New(ctserr::ErrConfigReadFailed, "error while getting agent default info", r.err);
  }
  return r;
}

// For example, "agt1" is accepted, while "agtdefaultinfo" and "a/b" are rejected.
bool IsAgentRecordName(std::string_view name) {
  return !reserved(name) && name.find('/') == std::string_view::npos;
}

AllAgtInfoResult GetAllAgtInfo() {
  // Each child is read through GetAgtInfobyName, so every record repeats the parent check and an
  // exists call before its own get.
  ListResult list = TListChildrens(kAgentConfigPath);
  if (list.err) {
    return {{},
            false,
            ctserr::New(ctserr::ErrConfigReadFailed, "error while getting agents list", list.err)};
  }
  AllAgtInfoResult all;
  for (const std::string& name : list.children) {
    if (reserved(name)) continue;
    AgtInfoResult r = GetAgtInfobyName(name);
    // found carries only the last record's flag. The first read error ends the walk and returns
    // the records read before it together with err.
    all.found = r.found;
    if (r.err) {
      all.err =
          ctserr::New(ctserr::ErrConfigReadFailed, "error while getting agent default info", r.err);
      return all;
    }
    all.infos.push_back(std::move(r.info));
  }
  return all;
}

// The own record is read first, and its error returns before the default is read. A missing
// default is an error even when the own record exists. Without an own record, the default alone
// becomes the agent's record, including the default's version, fdn and id.
AgentConfigResult GetAgentConfig(std::string_view name) {
  AgtInfoResult own = GetAgtInfobyName(name);
  if (own.err) return {{}, own.err};
  AgtInfoResult def = GetDefaultAgtInfo();
  if (def.err) return {{}, def.err};
  if (!def.found) {
    return {{}, ctserr::New(ctserr::ErrConfigReadFailed, "Error default agent info not found")};
  }
  AgentConfigResult r;
  r.info.Asi = own.found ? merge(std::move(own.info), def.info) : std::move(def.info);
  // The global record is read only after the merge, and a missing global record fails the whole
  // call.
  AgtGlobalInfoResult global = GetAgtGlobalInfo();
  if (global.err) return {{}, global.err};
  if (!global.found) {
    return {{}, ctserr::New(ctserr::ErrConfigReadFailed, "Error global object not found")};
  }
  r.info.Agi = std::move(global.info);
  return r;
}

// Starts from the effective record, not the stored one, so the write also stores every field the
// default filled in. An agent without a node gets a new node holding the default's values with d's
// fdn, port and log level.
errors::error SetDashboardInfobyName(std::string_view name, const AgtDashboardInfo& d) {
  AgentConfigResult effective = GetAgentConfig(name);
  if (effective.err) {
    return coded(ctserr::ErrConfigWriteFailed, "Error while fetching object %s", name,
                 effective.err);
  }
  AgtSpecInfo rec = std::move(effective.info.Asi);
  rec.Fdn = d.Fdn;
  rec.AgtPort = d.AgtPort;
  rec.LogLvl = d.LogLvl;
  auto [data, merr] = json::Marshal(rec);
  if (merr)
    return coded(ctserr::ErrConfigWriteFailed, "Error while marshaling object %s", name, merr);
  return czkSetConfig(name, data);
}

// A missing own record gives an empty dashboard record with found false and no error; on a read
// error the found flag of the failed read is passed on.
DashboardInfoResult GetDashboardInfobyName(std::string_view name) {
  AgtInfoResult r = GetAgtInfobyName(name);
  if (r.err) {
    return {
        {}, r.found, ctserr::New(ctserr::ErrConfigReadFailed, "configuration not found", r.err)};
  }
  return {AgtDashboardInfo{.Version = r.info.Version,
                           .Fdn = std::move(r.info.Fdn),
                           .Id = std::move(r.info.Id),
                           .AgtPort = std::move(r.info.AgtPort),
                           .LogLvl = std::move(r.info.LogLvl)},
          r.found, nullptr};
}

// Reads the dashboard part of the default record and adds one more layer of wrapping to any error.
DashboardInfoResult GetDefaultDashboardInfo() {
  DashboardInfoResult r = GetDashboardInfobyName(kAgtDefaultInfo);
  if (r.err) {
    r.err =
        ctserr::New(ctserr::ErrConfigReadFailed, "error while getting agent dashboard info", r.err);
  }
  return r;
}

}  // namespace czk
