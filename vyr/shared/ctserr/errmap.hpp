#pragma once
// The fixed tables behind a code: its HTTP status and the general message an error reply
// shows. Both are constant arrays, so concurrent readers need no lock and lookups allocate
// nothing.

#include <optional>
#include <string_view>

#include "vyr/shared/ctserr/error.hpp"

namespace ctserr {

// The general message of a code that is in neither table.
inline constexpr std::string_view kUnknownErrorMessage = "Unknown internal error occurred";

// The code's general message; nullopt when the message table does not know the code.
// Codes compare exactly, case included.
std::optional<std::string_view> LookupErrorMessage(std::string_view code) noexcept;

// The code's general message, or kUnknownErrorMessage.
std::string_view GetErrorMessage(std::string_view code) noexcept;

// The HTTP status of a code; 500 for every code the status table does not list.
int GetHTTPStatus(std::string_view code) noexcept;

}  // namespace ctserr
