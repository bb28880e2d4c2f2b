#pragma once
// The feature subtree /hollowmere/vyr/config/gravimont and the per-server product-key nodes
// below its "serverkey" child, which the suite writes and this service only reads.

#include <string_view>

#include "platform/errors/errors.hpp"
#include "vyr/shared/czk/agentinfo.hpp"

namespace czk {

inline constexpr std::string_view kGravimontPath = "/hollowmere/vyr/config/gravimont";
inline constexpr std::string_view kDataServersPath = "/hollowmere/vyr/config/gravimont/dataservers";
inline constexpr std::string_view kDataGatewaysPath =
    "/hollowmere/vyr/config/gravimont/datagateways";
inline constexpr std::string_view kServerKeyPath = "/hollowmere/vyr/config/gravimont/serverkey";

// Makes sure the connection, the feature node and its three children exist.
[[nodiscard]] errors::error czkGravimontInitCheck();
// The key node of server name; a missing node: found false, no error.
[[nodiscard]] ConfigResult GetServerKeyConfig(std::string_view name);

}  // namespace czk
