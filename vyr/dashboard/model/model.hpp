/*
 * Each record below, except StrOrEpochTime, describes its JSON form through recordFields, where
 * every entry ties a member to its JSON key, with record::omitempty on some, and recordName gives
 * the record's name. StrOrEpochTime has no recordFields and instead writes and reads itself
 * through its own MarshalJSON and UnmarshalJSON. Records nest: ServiceHealth holds its own kind
 * through Children, RunHealthResp holds a list of ServiceHealth, and GetAllAgentResp holds a
 * RunHealthResp beside a list of AgentHealth. Every record has a defaulted operator==, which
 * compares all of its members.
 */
#pragma once
// The JSON records of the dashboard REST API, also the stored form of an agent's last health.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/errors/errors.hpp"
#include "platform/record/record.hpp"

namespace model {

// A time that agents report either as a number or as text; never read as a date here.
struct StrOrEpochTime {
  // UnmarshalJSON sets only the member that matches the JSON kind and leaves the other one as it
  // was. A value decoded twice can therefore hold both, and MarshalJSON and String then use epoch.
  // A number is cut toward zero, so 12.9 is stored as 12.
  std::optional<std::uint64_t> epoch;
  std::optional<std::string> str;

  // There are no recordFields here. The JSON form comes wholly from the MarshalJSON and
  // UnmarshalJSON pair below.
  static constexpr std::string_view recordName = "model.StrOrEpochTime";

  // The number when epoch is set, else the string when str is set, else null.
  [[nodiscard]] errors::error MarshalJSON(std::string& out) const;
  // Numbers go through a float64 as in the agents' own encoding; see model.cpp for the
  // conversion. Null sets nothing; true, false, lists and objects fail "Unknown Type: %T".
  [[nodiscard]] errors::error UnmarshalJSON(std::string_view raw);
  // For log lines: the epoch's digits, else str, else "<nil>".
  std::string String() const;

  // Both optionals take part in the comparison, so {epoch 5} and {epoch 5, str "x"} are not equal.
  bool operator==(const StrOrEpochTime&) const = default;
};

// This is the registration body. Iscluster starts false, and only non-cluster agents are counted
// and listed.
struct RegisterAgentReq {
  std::string Name;
  bool Iscluster = false;
  std::string Host;
  std::string Fdn;
  record::Slice<std::string> Capabilities;

  static constexpr std::string_view recordName = "model.RegisterAgentReq";
  // The JSON keys differ from the member names: Name is read from "name" and Iscluster from
  // "iscluster". Renaming a member must keep its key string, because that is what clients send.
  // Capabilities is left out of the output when it is empty.
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Name", "name", &RegisterAgentReq::Name),
                           record::field("Iscluster", "iscluster", &RegisterAgentReq::Iscluster),
                           record::field("Host", "host", &RegisterAgentReq::Host),
                           record::field("Fdn", "fdn", &RegisterAgentReq::Fdn),
                           record::field("Capabilities", "capabilities",
                                         &RegisterAgentReq::Capabilities, record::omitempty));
  }
  bool operator==(const RegisterAgentReq&) const = default;
};

// This is the body of a health listing page; its three fields go to GetAllAgents as query, limit
// and offset. Nothing here bounds Limit or Offset.
struct GetAllAgentReq {
  std::string SearchQuery;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;

  static constexpr std::string_view recordName = "model.GetAllAgentReq";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("SearchQuery", "query", &GetAllAgentReq::SearchQuery),
                           record::field("Limit", "limit", &GetAllAgentReq::Limit),
                           record::field("Offset", "offset", &GetAllAgentReq::Offset));
  }
  // Decode errors of Limit and Offset say "of type int" (Go's int), not int64.
  static constexpr bool recordGoInt(std::string_view field) {
    // The comparison is against member names, not JSON keys, so "limit" would not match.
    return field == "Limit" || field == "Offset";
  }
  bool operator==(const GetAllAgentReq&) const = default;
};

// The key is all lower case, "agentid", unlike the "id" key of ListAgent.
struct RunHealthReq {
  std::string AgentID;

  static constexpr std::string_view recordName = "model.RunHealthReq";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("AgentID", "agentid", &RunHealthReq::AgentID));
  }
  bool operator==(const RunHealthReq&) const = default;
};

// The health of one service of an agent; services nest through Children.
struct ServiceHealth {
  std::string ServiceName;
  std::string Type;
  std::string Status;
  StrOrEpochTime RunningSince;
  record::Slice<model::ServiceHealth> Children;
  record::Slice<std::string> AdditionalInfo;

  static constexpr std::string_view recordName = "model.ServiceHealth";
  static constexpr auto recordFields() {
    // Children is omitempty, so a leaf service writes no "children" key. AdditionalInfo has no
    // omitempty, so its key is always written, and it keeps the capitalised spelling
    // "AdditionalInfo" while the other keys are camel case.
    return std::make_tuple(
        record::field("ServiceName", "serviceName", &ServiceHealth::ServiceName),
        record::field("Type", "type", &ServiceHealth::Type),
        record::field("Status", "status", &ServiceHealth::Status),
        record::field("RunningSince", "runningSince", &ServiceHealth::RunningSince),
        record::field("Children", "children", &ServiceHealth::Children, record::omitempty),
        record::field("AdditionalInfo", "AdditionalInfo", &ServiceHealth::AdditionalInfo));
  }
  bool operator==(const ServiceHealth&) const = default;
};

// The result of one health run, also an agent's stored last health.
struct RunHealthResp {
  std::string AgentID;
  std::string Health;
  record::Slice<model::ServiceHealth> ServiceHealth;
  std::int64_t LastRun = 0;

  static constexpr std::string_view recordName = "model.RunHealthResp";
  static constexpr auto recordFields() {
    return std::make_tuple(
        record::field("AgentID", "agentid", &RunHealthResp::AgentID),
        record::field("Health", "health", &RunHealthResp::Health),
        record::field("ServiceHealth", "serviceHealth", &RunHealthResp::ServiceHealth),
        record::field("LastRun", "lastrun", &RunHealthResp::LastRun));
  }
  bool operator==(const RunHealthResp&) const = default;
};

// One row of the health listing.
struct AgentHealth {
  std::string ID;
  std::string Name;
  std::string Health;
  std::int64_t LastRun = 0;
  std::string RunStatus;

  static constexpr std::string_view recordName = "model.AgentHealth";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("ID", "id", &AgentHealth::ID),
                           record::field("Name", "name", &AgentHealth::Name),
                           record::field("Health", "health", &AgentHealth::Health),
                           record::field("LastRun", "lastrun", &AgentHealth::LastRun),
                           record::field("RunStatus", "runstatus", &AgentHealth::RunStatus));
  }
  bool operator==(const AgentHealth&) const = default;
};

// ServiceHealth is the first agent's run. ServiceErr is omitempty, so "err" is absent when that
// run succeeded. AgentHealth is the page as it was read after the runs.
struct GetAllAgentResp {
  model::RunHealthResp ServiceHealth;
  std::string ServiceErr;
  record::Slice<model::AgentHealth> AgentHealth;

  static constexpr std::string_view recordName = "model.GetAllAgentResp";
  static constexpr auto recordFields() {
    // The keys do not follow the member names: ServiceHealth is written as "health" and
    // AgentHealth as "list".
    return std::make_tuple(
        record::field("ServiceHealth", "health", &GetAllAgentResp::ServiceHealth),
        record::field("ServiceErr", "err", &GetAllAgentResp::ServiceErr, record::omitempty),
        record::field("AgentHealth", "list", &GetAllAgentResp::AgentHealth));
  }
  bool operator==(const GetAllAgentResp&) const = default;
};

// This is one row of the count: a stored health value and how many agents have it.
struct CountByStatus {
  std::string Status;
  std::uint32_t Count = 0;

  static constexpr std::string_view recordName = "model.CountByStatus";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Status", "status", &CountByStatus::Status),
                           record::field("Count", "count", &CountByStatus::Count));
  }
  bool operator==(const CountByStatus&) const = default;
};

// AgentCount is the total count.
struct AgentCountResp {
  std::uint32_t AgentCount = 0;
  record::Slice<model::CountByStatus> CountByStatus;

  static constexpr std::string_view recordName = "model.AgentCountResp";
  static constexpr auto recordFields() {
    return std::make_tuple(
        record::field("AgentCount", "agentcount", &AgentCountResp::AgentCount),
        record::field("CountByStatus", "countByStatus", &AgentCountResp::CountByStatus));
  }
  bool operator==(const AgentCountResp&) const = default;
};

// One element of the agent list.
struct ListAgent {
  std::string AgentID;
  std::string Name;
  std::string Host;
  std::string FDN;
  record::Slice<std::string> Capabilities;

  static constexpr std::string_view recordName = "model.ListAgent";
  static constexpr auto recordFields() {
    return std::make_tuple(
        record::field("AgentID", "id", &ListAgent::AgentID),
        record::field("Name", "name", &ListAgent::Name),
        record::field("Host", "host", &ListAgent::Host),
        record::field("FDN", "fdn", &ListAgent::FDN),
        record::field("Capabilities", "capabilities", &ListAgent::Capabilities, record::omitempty));
  }
  bool operator==(const ListAgent&) const = default;
};

// AgtFdn is read from "fdn" and ID from "id".
struct DelDashboardConfigReq {
  std::string AgtFdn;
  std::string ID;

  static constexpr std::string_view recordName = "model.DelDashboardConfigReq";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("AgtFdn", "fdn", &DelDashboardConfigReq::AgtFdn),
                           record::field("ID", "id", &DelDashboardConfigReq::ID));
  }
  bool operator==(const DelDashboardConfigReq&) const = default;
};

}  // namespace model
