#pragma once
// The agent-configuration records kept below /hollowmere/vyr/config/agentconfig: the global
// record, the default record of all agents, the scanners' default, and agents' own records;
// the merge that gives an agent its effective configuration; and the dashboard's part of a
// record. Every field is written, empty or not: other components of the suite read these
// documents and expect every key.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/errors/errors.hpp"
#include "platform/record/record.hpp"

namespace czk {

// Node names below the agent-configuration node.
inline constexpr std::string_view kAgtGlobalInfo = "agtglobalinfo";
inline constexpr std::string_view kAgtDefaultInfo = "agtdefaultinfo";
inline constexpr std::string_view kScnrDefaultInfo = "scnrdefaultinfo";

struct AgtGlobalInfo {
  std::int64_t Version = 0;
  std::string Fdn{};
  std::string AllowDataInSecure{};

  static constexpr std::string_view recordName = "czk.AgtGlobalInfo";
  static constexpr auto recordFields() {
    return std::make_tuple(
        record::field("Version", "version", &AgtGlobalInfo::Version),
        record::field("Fdn", "fdn", &AgtGlobalInfo::Fdn),
        record::field("AllowDataInSecure", "useinsecure", &AgtGlobalInfo::AllowDataInSecure));
  }
  bool operator==(const AgtGlobalInfo&) const = default;
};

struct AgtSpecInfo {
  std::int64_t Version = 0;
  std::string Fdn{};
  std::string Id{};
  record::Slice<std::string> GatewayServers{};  // nil: take the default's
  record::Slice<std::string> DataServers{};     // nil: take the default's
  std::string AgentsIsEnabled{};
  std::string AgtPort{};
  std::string RcAgtPort{};
  std::string ScanPort{};
  std::string LogLvl{};
  std::string Throttleenabled{};
  std::int64_t Throttleduration = 0;
  std::int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive{};

  static constexpr std::string_view recordName = "czk.AgtSpecInfo";
  static constexpr auto recordFields() {
    using T = AgtSpecInfo;
    return std::make_tuple(
        record::field("Version", "version", &T::Version), record::field("Fdn", "fdn", &T::Fdn),
        record::field("Id", "id", &T::Id),
        record::field("GatewayServers", "gatewayservers", &T::GatewayServers),
        record::field("DataServers", "dataservers", &T::DataServers),
        record::field("AgentsIsEnabled", "agentisenabled", &T::AgentsIsEnabled),
        record::field("AgtPort", "agtport", &T::AgtPort),
        record::field("RcAgtPort", "rcagtport", &T::RcAgtPort),
        record::field("ScanPort", "scanport", &T::ScanPort),
        record::field("LogLvl", "loglvl", &T::LogLvl),
        record::field("Throttleenabled", "throttleenabled", &T::Throttleenabled),
        record::field("Throttleduration", "throttleduration", &T::Throttleduration),
        record::field("Throttlefilelimit", "Throttlefilelimit", &T::Throttlefilelimit),
        record::field("IsOfflineModeActive", "IsOfflineModeActive", &T::IsOfflineModeActive));
  }
  bool operator==(const AgtSpecInfo&) const = default;
};

// The part of an AgtSpecInfo that the dashboard shows and edits.
struct AgtDashboardInfo {
  std::int64_t Version = 0;
  std::string Fdn{};
  std::string Id{};
  std::string AgtPort{};
  std::string LogLvl{};

  static constexpr std::string_view recordName = "czk.AgtDashboardInfo";
  static constexpr auto recordFields() {
    using T = AgtDashboardInfo;
    return std::make_tuple(record::field("Version", "version", &T::Version),
                           record::field("Fdn", "fdn", &T::Fdn), record::field("Id", "id", &T::Id),
                           record::field("AgtPort", "agtport", &T::AgtPort),
                           record::field("LogLvl", "loglvl", &T::LogLvl));
  }
  bool operator==(const AgtDashboardInfo&) const = default;
};

// Names one agent's record.
struct AgentFdnInfo {
  std::string AgtFdn{};

  static constexpr std::string_view recordName = "czk.AgentFdnInfo";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("AgtFdn", "fdn", &AgentFdnInfo::AgtFdn));
  }
  bool operator==(const AgentFdnInfo&) const = default;
};

// An agent's effective configuration: the global record and its completed own record.
struct AgtVyrInfo {
  AgtGlobalInfo Agi{};
  AgtSpecInfo Asi{};

  static constexpr std::string_view recordName = "czk.AgtVyrInfo";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Agi", "Agi", &AgtVyrInfo::Agi),
                           record::field("Asi", "Asi", &AgtVyrInfo::Asi));
  }
  bool operator==(const AgtVyrInfo&) const = default;
};

// Agent-configuration nodes, by their name below the agent-configuration node.

struct ConfigResult {
  bool found = false;
  std::string data{};
  errors::error err{};
};
// A missing node: found false, no error.
[[nodiscard]] ConfigResult czkGetConfig(std::string_view name);
// Overwrites the node on the version just seen (a concurrent change fails the write), or
// creates it.
[[nodiscard]] errors::error czkSetConfig(std::string_view name, std::string_view data);
// Deletes the node on the version just seen; a missing node is no error.
[[nodiscard]] errors::error czkDeleteConfig(std::string_view name);

// The records.

struct AgtInfoResult {
  bool found = false;
  AgtSpecInfo info{};
  errors::error err{};
};
struct AgtGlobalInfoResult {
  AgtGlobalInfo info{};
  bool found = false;
  errors::error err{};
};
struct AllAgtInfoResult {
  record::Slice<AgtSpecInfo> infos{};  // nil when no record was read
  bool found = false;                  // that of the last record read
  errors::error err{};
};
struct AgentConfigResult {
  AgtVyrInfo info{};
  errors::error err{};
};
struct DashboardInfoResult {
  AgtDashboardInfo info{};
  bool found = false;
  errors::error err{};
};

// Whether name can be an agent's own record: one node below the agent-configuration node, and
// none of the suite's records (global, default, scanner default).
[[nodiscard]] bool IsAgentRecordName(std::string_view name);

[[nodiscard]] AgtInfoResult GetAgtInfobyName(std::string_view name);
[[nodiscard]] AgtGlobalInfoResult GetAgtGlobalInfo();
[[nodiscard]] AgtInfoResult GetDefaultAgtInfo();
// Every agent's own record, in the tree's order, without the global and default records.
[[nodiscard]] AllAgtInfoResult GetAllAgtInfo();
// The own record completed from the default (or the default alone), plus the global record.
// Computed on every call, never stored.
[[nodiscard]] AgentConfigResult GetAgentConfig(std::string_view name);
// Writes the effective record of name with d's fdn, agent port and log level; the record
// keeps its version and id.
[[nodiscard]] errors::error SetDashboardInfobyName(std::string_view name,
                                                   const AgtDashboardInfo& d);
[[nodiscard]] DashboardInfoResult GetDashboardInfobyName(std::string_view name);
[[nodiscard]] DashboardInfoResult GetDefaultDashboardInfo();

}  // namespace czk
