#pragma once
// The token check in front of every route but liveness: the bearer token is taken from the
// request, verified as an HMAC-signed JWT under the product key, its "type" checked, and its
// role matched against the service's access rules. A refusal is reported through the
// request's error slot (rest::SetRestHandlerError), so the chain's ContextErrorAdapter
// answers it and the handler never runs. It belongs inside ContextErrorAdapter:
//
//   rest::Adapt(handler, {cjwtclient::ValidateAuthToken(rules), rest::ContextErrorAdapter,
//                         rest::WithContext})
//
// Neither the token nor any "access_token" argument value is ever written to the log.

#include <memory>
#include <string>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"
#include "vyr/microservices/auth/cjwt/cjwtclient/jwt.hpp"
#include "vyr/microservices/auth/cjwt/cjwtclient/rules.hpp"
#include "vyr/microservices/common/api/rest/middleware.hpp"
#include "vyr/microservices/common/crypt/crypt.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace cjwtclient {

// The adapter that wraps a handler in the token check under rules; the handler runs only for
// an accepted token, with the request context carrying the caller's "user" and "role". Once
// the token has passed, the request's body no longer counts as unchecked
// (http::Request::BodyChecked).
[[nodiscard]] rest::Adapter ValidateAuthToken(RulesTable rules);

struct ClaimsResult {
  jwt::MapClaims claims;
  ctserr::Error err;
};

// The verified claims of the request's token, or ErrTokenInvalidOrExpired "User provided token
// invalid" around the reason. The token comes from the Authorization header (after a "bearer "
// prefix in any letter case, or as the whole value), else from the "access_token" argument of
// the query or form body. The writer is not used.
[[nodiscard]] ClaimsResult ValidateReqToken(http::ResponseWriter& w, http::Request& r);

// What a request's token says before its body is read: it passes (its signature, times and
// type are good; the role is left to the check in the chain), it fails whatever the body
// holds, or it may be in the body (no Authorization header, and a form body that the lookup
// of "access_token" reads). Judged at r.Received, as the check in the chain is; writes no log
// line. Lets the server leave unread the body of a request that will be refused.
enum class BeforeBody { kPasses, kFails, kInBody };
[[nodiscard]] BeforeBody CheckBeforeBody(const http::Request& r);

// The verification key for a parsed token: the product key for HS256, HS384 and HS512, read
// only once the method is known to be one of them; "Unexpected signing method: <alg>" for
// any other.
[[nodiscard]] jwt::KeyResult getTokenKey(const jwt::Token& token);

// The request-context keys of the caller's user (the "sub" claim, or "" when the token has no
// text "sub") and role (the "roles" claim); both hold a std::string.
[[nodiscard]] const context::Key& UserKey();
[[nodiscard]] const context::Key& RoleKey();

// For tests: where the product key is read from (nullptr: vcrypt::VYRKey again).
using KeySource = std::shared_ptr<const vcrypt::SecretBytes> (*)();
void SetKeySourceForTesting(KeySource source);

}  // namespace cjwtclient
