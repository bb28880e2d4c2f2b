#pragma once
// Coded errors shared by every layer: a code naming the kind of failure, the message written
// where it was detected, and the underlying errors. The code alone picks the HTTP status and
// the general message of an error reply.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/record/record.hpp"

namespace ctserr {

// An error value of any kind (coded, peer or plain); empty when there is no error.
using Error = errors::error;

// The name of a kind of failure. Codes are compile-time texts (the named constants below, or
// a literal), so a code never owns memory and copying one is free.
class ErrorCodeT {
 public:
  constexpr ErrorCodeT() = default;
  consteval explicit ErrorCodeT(std::string_view text) : text_(text) {}

  std::string String() const { return std::string(text_); }
  std::string_view View() const noexcept { return text_; }
  // The HTTP status of an error reply carrying this code.
  int GetHTTPError() const noexcept;

  friend constexpr bool operator==(ErrorCodeT a, ErrorCodeT b) noexcept {
    return a.text_ == b.text_;
  }

 private:
  std::string_view text_;
};

// The error record of an error reply.
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;

  static constexpr std::string_view recordName = "ctserr.RestErrorT";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Code", "code", &RestErrorT::Code),
                           record::field("Message", "message", &RestErrorT::Message),
                           record::field("Detail", "detail", &RestErrorT::Detail));
  }
  bool operator==(const RestErrorT&) const = default;
};

// The coded error. Immutable once built; shared by reference through Error.
class ErrorT final : public errors::ErrorObj {
 public:
  // Empty entries of origErrs are dropped: they carry no text to report.
  ErrorT(ErrorCodeT code, std::string message, std::vector<errors::error> origErrs = {});

  ErrorCodeT Code() const noexcept { return code_; }
  const std::string& Message() const noexcept { return message_; }
  const std::vector<errors::error>& OrigErrs() const noexcept { return origErrs_; }

  // "code: message, joined" or "code: message" when the underlying errors say nothing.
  std::string Error() const override;
  std::string String() const { return Error(); }
  std::string_view TypeName() const override { return "*ctserr.ErrorT"; }

  // Fills the error record of a reply: the code, its general message and the detail.
  void PopulateRestError(RestErrorT& out) const;

 private:
  // Texts of the underlying errors, in order, with no separator.
  std::string joinedText() const;

  ErrorCodeT code_;
  std::string message_;
  std::vector<errors::error> origErrs_;
};

// An agent's non-success answer: its status and its body, unchanged.
class PeerServiceErrorT final : public errors::ErrorObj {
 public:
  PeerServiceErrorT(int httpStatus, std::string peerError)
      : httpStatus_(httpStatus), peerError_(std::move(peerError)) {}

  std::string Error() const override { return peerError_; }
  std::string String() const { return peerError_; }
  const std::string& PeerError() const noexcept { return peerError_; }
  int GetHTTPError() const noexcept { return httpStatus_; }
  std::string_view TypeName() const override { return "*ctserr.PeerServiceErrorT"; }

 private:
  int httpStatus_;
  std::string peerError_;
};

// A coded error with at most one underlying error (none when underlying is empty).
[[nodiscard]] Error New(ErrorCodeT code, std::string_view message, Error underlying = nullptr);
// A coded error with several underlying errors, kept in order.
[[nodiscard]] Error NewWithErrors(ErrorCodeT code, std::string_view message,
                                  std::vector<Error> origErrs);
[[nodiscard]] Error NewPeerServiceError(int httpStatus, std::string peerError);

// The coded error inside err, or nullptr when err is empty or of another kind.
const ErrorT* AsErrorT(const Error& err) noexcept;
const PeerServiceErrorT* AsPeerServiceErrorT(const Error& err) noexcept;

// The codes named by the status and message tables. The tables of the suite's other services
// name more codes; this service never produces them, so they are not declared here.
inline constexpr ErrorCodeT ErrAccessDenied{"ErrAccessDenied"};
inline constexpr ErrorCodeT ErrAgentFailedRequest{"ErrAgentFailedRequest"};
inline constexpr ErrorCodeT ErrAgentModificationNotAllowed{"ErrAgentModificationNotAllowed"};
inline constexpr ErrorCodeT ErrAgentResponseError{"ErrAgentResponseError"};
inline constexpr ErrorCodeT ErrAgentResponseInvalidFormat{"ErrAgentResponseInvalidFormat"};
inline constexpr ErrorCodeT ErrConfigNotFound{"ErrConfigNotFound"};
inline constexpr ErrorCodeT ErrConfigReadFailed{"ErrConfigReadFailed"};
inline constexpr ErrorCodeT ErrConfigWriteFailed{"ErrConfigWriteFailed"};
inline constexpr ErrorCodeT ErrContactingAgentFailed{"ErrContactingAgentFailed"};
inline constexpr ErrorCodeT ErrCreateFailed{"ErrCreateFailed"};
inline constexpr ErrorCodeT ErrDBAccessFailed{"ErrDBAccessFailed"};
inline constexpr ErrorCodeT ErrDBUpdateFailed{"ErrDBUpdateFailed"};
inline constexpr ErrorCodeT ErrInitDBFailed{"ErrInitDBFailed"};
inline constexpr ErrorCodeT ErrInputError{"ErrInputError"};
inline constexpr ErrorCodeT ErrInternalError{"ErrInternalError"};
inline constexpr ErrorCodeT ErrInvalidDN{"ErrInvalidDN"};
inline constexpr ErrorCodeT ErrInvalidInput{"ErrInvalidInput"};
inline constexpr ErrorCodeT ErrInvalidInputFormat{"ErrInvalidInputFormat"};
inline constexpr ErrorCodeT ErrInvalidRoleType{"ErrInvalidRoleType"};
inline constexpr ErrorCodeT ErrInvalidUser{"ErrInvalidUser"};
inline constexpr ErrorCodeT ErrMarshallingFailed{"ErrMarshallingFailed"};
inline constexpr ErrorCodeT ErrNoSuchEntry{"ErrNoSuchEntry"};
inline constexpr ErrorCodeT ErrObjectCorrupted{"ErrObjectCorrupted"};
inline constexpr ErrorCodeT ErrS3ConnectionFailed{"ErrS3ConnectionFailed"};
inline constexpr ErrorCodeT ErrTokenInvalidOrExpired{"ErrTokenInvalidOrExpired"};
inline constexpr ErrorCodeT ErrUnmarshallingFailed{"ErrUnmarshallingFailed"};

}  // namespace ctserr
