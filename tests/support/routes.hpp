#pragma once
// The paths of the daemon's routes and of the agents' configuration update, as the
// end-to-end tests call them.

#include <string_view>

namespace testsupport::routes {

inline constexpr std::string_view kIsAlive = "/api/v1/dashboard/isalive";
inline constexpr std::string_view kRegister = "/api/v1/dashboard/register";
inline constexpr std::string_view kList = "/api/v1/dashboard/listagent";
inline constexpr std::string_view kCount = "/api/v1/dashboard/getagentcount";
inline constexpr std::string_view kRunHealth = "/api/v1/dashboard/runhealth";
inline constexpr std::string_view kListing = "/api/v1/dashboard/getallagents";
inline constexpr std::string_view kGetAll = "/api/v1/dashboard/getalldashboardspecconfig";
inline constexpr std::string_view kSetDefault = "/api/v1/dashboard/setdefaultdashboardspecconfig";
inline constexpr std::string_view kGetDefault = "/api/v1/dashboard/getdefaultdashboardspecconfig";
inline constexpr std::string_view kSetAgent = "/api/v1/dashboard/setagtdashboardspecconfig";
inline constexpr std::string_view kGetAgent = "/api/v1/dashboard/getagtdashboardspecconfig";
inline constexpr std::string_view kDelete = "/api/v1/dashboard/delagtdashboardspecconfig";
// Where the daemon pushes an agent's configuration, on the agent.
inline constexpr std::string_view kConfigPath = "/api/v1/updateagentconfig";

}  // namespace testsupport::routes
