/*
 * Builds coded errors and turns them into log text and error-reply records. A coded error keeps
 * its code, a clipped message and its non-empty underlying errors. Error joins these for logs,
 * while PopulateRestError takes the general message from the code's table entry and puts the
 * specific message and the underlying texts into a clipped detail.
 */
#include "vyr/shared/ctserr/error.hpp"

#include <algorithm>
#include <memory>

#include "platform/errors/clip.hpp"
#include "vyr/shared/ctserr/errmap.hpp"

namespace ctserr {

int ErrorCodeT::GetHTTPError() const noexcept {
  return GetHTTPStatus(text_);
}

// Dropping empty entries here lets joinedText dereference every entry without a check.
ErrorT::ErrorT(ErrorCodeT code, std::string message, std::vector<errors::error> origErrs)
    : code_(code), message_(std::move(message)), origErrs_(std::move(origErrs)) {
  std::erase(origErrs_, nullptr);
}

std::string ErrorT::joinedText() const {
  std::string joined;
  for (const auto& e : origErrs_) joined += e->Error();
  return joined;
}

// For example, code ErrInvalidInput with message "bad id" and underlying texts "x" and "y" gives
// "ErrInvalidInput: bad id, xy", because joinedText adds no separator.
std::string ErrorT::Error() const {
  std::string text(code_.View());
  text += ": ";
  text += message_;
  if (std::string joined = joinedText(); !joined.empty()) {
    text += ", ";
    text += joined;
  }
  return text;
}

void ErrorT::PopulateRestError(RestErrorT& out) const {
  out.Code = code_.String();
  out.Message = std::string(GetErrorMessage(code_.View()));
  std::string detail = message_;
  if (std::string joined = joinedText(); !joined.empty()) {
    detail += ", ";
    detail += joined;
  }
  // Underlying errors may quote what a request sent: the reply stays small whatever came.
  out.Detail = errors::Clip(detail);
}

Error New(ErrorCodeT code, std::string_view message, Error underlying) {
  std::vector<Error> orig;
  if (underlying) orig.push_back(std::move(underlying));
  // Only a non-empty underlying error is kept, so New(code, msg) has no underlying errors and its
  // text ends after the message.
  return std::make_shared<const ErrorT>(code, errors::Clip(message), std::move(orig));
}

Error NewWithErrors(ErrorCodeT code, std::string_view message, std::vector<Error> origErrs) {
  return std::make_shared<const ErrorT>(code, errors::Clip(message), std::move(origErrs));
}

Error NewPeerServiceError(int httpStatus, std::string peerError) {
  return std::make_shared<const PeerServiceErrorT>(httpStatus, std::move(peerError));
}

const ErrorT* AsErrorT(const Error& err) noexcept {
  return errors::As<ErrorT>(err);
}

const PeerServiceErrorT* AsPeerServiceErrorT(const Error& err) noexcept {
  return errors::As<PeerServiceErrorT>(err);
}

}  // namespace ctserr
