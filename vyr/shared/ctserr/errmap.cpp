/*
 * Maps an error code's text to the general message of an error reply and to its HTTP status, each
 * by a linear scan over a constant array of code and value pairs. A code missing from the message
 * table yields no message (GetErrorMessage turns that into kUnknownErrorMessage), and a code
 * missing from the status table yields 500. The two tables are independent:
 * ErrTokenInvalidOrExpired, ErrS3ConnectionFailed and ErrObjectCorrupted have a status but only
 * the unknown message, while ErrNoSuchEntry has a message but status 500.
 */
#include "vyr/shared/ctserr/errmap.hpp"

#include <array>
#include <utility>

namespace ctserr {
namespace {

// One row of the message table; message views a string literal, so the row owns nothing and the
// whole array can be constexpr.
struct MessageEntry {
  ErrorCodeT code;
  std::string_view message;
};

// Texts as the suite's services have always shown them, misspellings included: callers match
// on them. The suite's other services add codes of their own to their copy of this table;
// this service never produces those codes, so they are left out.
constexpr std::array kMessages{
    MessageEntry{ErrAccessDenied, "Access denied"},
    MessageEntry{ErrAgentFailedRequest, "Agent failed to process the request"},
    MessageEntry{ErrAgentModificationNotAllowed,
                 "Unable to modify the agent for the existing tier"},
    MessageEntry{ErrAgentResponseError,
                 "An error occurred while reading the response from the agent"},
    MessageEntry{ErrAgentResponseInvalidFormat, "Agent responded with invalid data format"},
    MessageEntry{ErrConfigNotFound, "Unable to find the configuration information in config store"},
    MessageEntry{ErrConfigReadFailed, "An error occurred while reading the configuration"},
    MessageEntry{ErrConfigWriteFailed,
                 "An error occured while writing the configuration into config store"},
    MessageEntry{ErrContactingAgentFailed, "An error occurred when contacting the agent"},
    MessageEntry{ErrDBAccessFailed, "An unknown error occurred while accessing the database"},
    MessageEntry{ErrDBUpdateFailed, "An error occurred while updating the database"},
    MessageEntry{ErrInitDBFailed, "An error occurred during initialization of database"},
    MessageEntry{ErrInputError, "An error occurred while reading the input request"},
    MessageEntry{ErrInternalError, "An internal error occurred"},
    MessageEntry{ErrInvalidDN, "Invalid DN"},
    MessageEntry{ErrInvalidInput, "Input data is invalid"},
    MessageEntry{ErrInvalidInputFormat, "Input data format is invalid"},
    MessageEntry{ErrInvalidRoleType, "Role type is invalid"},
    MessageEntry{ErrInvalidUser, "Invalid user"},
    MessageEntry{ErrMarshallingFailed, "An error occured while marshalling the data"},
    MessageEntry{ErrNoSuchEntry, "The specified name or id does not exist"},
    MessageEntry{ErrUnmarshallingFailed, "An error occurred while unmarshalling the data"},
};

// One row of the status table, pairing a code with the status its replies carry.
struct StatusEntry {
  ErrorCodeT code;
  int status;
};

// Database and storage failures answer 429, not 500, as the suite's clients expect.
constexpr std::array kStatuses{
    StatusEntry{ErrAccessDenied, 401},       StatusEntry{ErrTokenInvalidOrExpired, 401},
    StatusEntry{ErrInvalidDN, 403},          StatusEntry{ErrInvalidUser, 403},
    StatusEntry{ErrInputError, 400},         StatusEntry{ErrInvalidInput, 400},
    StatusEntry{ErrInvalidInputFormat, 400}, StatusEntry{ErrInvalidRoleType, 400},
    StatusEntry{ErrMarshallingFailed, 400},  StatusEntry{ErrUnmarshallingFailed, 400},
    StatusEntry{ErrDBAccessFailed, 429},     StatusEntry{ErrDBUpdateFailed, 429},
    StatusEntry{ErrS3ConnectionFailed, 429}, StatusEntry{ErrObjectCorrupted, 503},
};

// The status for every code absent from kStatuses; for example, ErrInternalError and
// ErrCreateFailed both answer 500.
constexpr int kDefaultStatus = 500;

}  // namespace

// Compares the code's text with each of the 22 rows in order and returns the first match, so the
// comparison is exact and case-sensitive.
std::optional<std::string_view> LookupErrorMessage(std::string_view code) noexcept {
  for (const auto& e : kMessages) {
    if (e.code.View() == code) return e.message;
  }
  return std::nullopt;
}

std::string_view GetErrorMessage(std::string_view code) noexcept {
  return LookupErrorMessage(code).value_or(kUnknownErrorMessage);
}

// The same linear scan over the 14 status rows; for example, ErrDBUpdateFailed gives 429 and
// ErrNoSuchEntry falls through to 500.
int GetHTTPStatus(std::string_view code) noexcept {
  for (const auto& e : kStatuses) {
    if (e.code.View() == code) return e.status;
  }
  return kDefaultStatus;
}

}  // namespace ctserr
