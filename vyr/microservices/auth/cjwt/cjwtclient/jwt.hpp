#pragma once
// A narrow JSON Web Token verifier: HS256, HS384 and HS512 only, on OpenSSL HMAC with a
// constant-time comparison. Written by hand because the packaged libjwt skips verification
// for an empty key and trusts the header's "alg"; this one refuses both.
//
// It reads tokens as the Go services of the suite do (golang-jwt v5 with MapClaims): the same
// steps in the same order, the same error texts, "exp" and "nbf" checked without leeway when
// present, "iat" ignored, claims kept as JSON values (every number a float64).
//
// Non-number "exp" or "nbf" (a text, a list, null) is refused with
// "token has invalid claims: invalid type for claim: exp is invalid"; a value of 0 counts as
// absent, and a fractional value is cut down to its whole second, as Go reads them.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/value.hpp"
#include "vyr/microservices/common/crypt/crypt.hpp"

namespace cjwtclient::jwt {

// A token's claims (or header): name to JSON value. %v prints it as map[k:v ...] in name
// order, as Go prints a MapClaims.
using MapClaims = std::map<std::string, json::Value, std::less<>>;

// A token as far as it has been parsed.
struct Token {
  MapClaims Header;
  MapClaims Claims;
  std::string Alg;    // the header's "alg"
  bool HMAC = false;  // Alg is HS256, HS384 or HS512
  bool Valid = false;
};

// The verification key for a parsed token, or why there is none.
struct KeyResult {
  std::shared_ptr<const vcrypt::SecretBytes> key;
  errors::error err;
};
using Keyfunc = std::function<KeyResult(const Token&)>;

struct ParseResult {
  Token token;
  errors::error err;  // nullptr exactly when token.Valid
};

// Parses and verifies tokenString. keyFunc is called once, after the header's "alg" has been
// found to be a known method and before the signature is checked; a method other than the
// three HMAC ones, or an empty key, is refused whatever keyFunc returns.
[[nodiscard]] ParseResult Parse(std::string_view tokenString, const Keyfunc& keyFunc);
// The same against the given clock reading.
[[nodiscard]] ParseResult Parse(std::string_view tokenString, const Keyfunc& keyFunc,
                                std::chrono::system_clock::time_point now);

// One token segment as unpadded base64url ("=" is an error): CR and LF skipped, unused low
// bits of the last character ignored; any other fault fails with "illegal base64 data at
// input byte N" (Go's base64.RawURLEncoding, whose texts the suite's services report).
[[nodiscard]] std::pair<std::string, errors::error> DecodeSegment(std::string_view seg);

}  // namespace cjwtclient::jwt

// %v of a JSON value: null as <nil>, then true, 1.7e+09, bare text, [a b], map[k:v] (how Go
// prints an interface{} holding it).
template <>
struct gofmt::Formatter<json::Value> {
  static constexpr std::string_view typeName = "interface {}";
  static void AppendDynamicTypeName(std::string& out, const json::Value& v) {
    out += json::GoTypeName(v);
  }
  static bool IsNil(const json::Value& v) { return v.IsNull(); }
  static bool IsString(const json::Value& v) { return v.GetString() != nullptr; }
  static void Format(gofmt::State& st, const json::Value& v);
};
