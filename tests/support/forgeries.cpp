/*
 * Builds the table of refused tokens, each with its route and the exact body of the 401 reply.
 * Genuine tokens come from Jwt and Mint; forged ones change the header, payload, signature, key or
 * claims of a genuine token. The reply builders give byte-exact JSON texts ending in a line feed.
 */
#include "tests/support/forgeries.hpp"

#include "platform/base64/base64.hpp"
#include "tests/support/jwt.hpp"

namespace testsupport {
namespace {

const std::string kList = "/api/v1/dashboard/listagent";
const std::string kRegister = "/api/v1/dashboard/register";

// roles is a JSON value: a text for a genuine token.
std::string claims(std::string_view type, std::string_view roles, std::string_view extra = "") {
  // The claims are joined as text without escaping: roles goes in as raw JSON, and extra must
  // start with a comma, so ",\"exp\":5" closes the object with ,"exp":5.
  return R"({"type":")" + std::string(type) + R"(","roles":)" + std::string(roles) +
         R"(,"sub":"alice")" + std::string(extra) + "}";
}

std::string flipFirst(std::string token, std::size_t at) {
  // The character always changes: 'A' becomes 'B' and anything else becomes 'A'.
  token[at] = token[at] == 'A' ? 'B' : 'A';
  return token;
}

}  // namespace

// reason is inserted without JSON escaping.
std::string InvalidTokenReply(std::string_view reason) {
  return R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error )"
         R"(occurred","detail":"Token validataion failed, ErrTokenInvalidOrExpired: User )"
         R"(provided token invalid, )" +
         std::string(reason) + "\"}}\n";
}

std::string WrongTypeReply() {
  return R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error )"
         R"(occurred","detail":"Invalid token type"}})"
         "\n";
}

std::string DeniedReply() {
  return R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":)"
         R"("Permission denied"}})"
         "\n";
}

std::vector<Forgery> Forgeries(std::string_view key) {
  const std::string reader = Jwt(claims("uauth", R"("readadmin")"), key);
  // dot1 is the first dot and dot2 the last, so reader.substr(0, dot1 + 1) is the header with its
  // dot and reader.substr(dot2) is the dot with the signature.
  const std::size_t dot1 = reader.find('.'), dot2 = reader.rfind('.');
  const std::string root = claims("uauth", R"("rootadmin")");
  // A key of the same length that the check does not know.
  std::string otherKey(key);
  // The XOR changes every byte and keeps the length, so a signature under otherKey does not verify
  // under key.
  for (char& c : otherKey) c = static_cast<char>(c ^ 0x5a);

  // The verifier's reason texts, shared by several entries.
  const std::string segments = "token is malformed: token contains an invalid number of segments";
  const std::string keyfunc = "token is unverifiable: error while executing keyfunc: ";
  const std::string badSignature = "token signature is invalid: signature is invalid";
  const auto invalid = InvalidTokenReply;
  // TamperedPayload keeps the reader's header and signature around a new payload;
  // SignatureCutShort drops the last four characters; the expiry cases read UnixNow at the time of
  // the call. The Type cases are refused before any role check, while the role cases pass the type
  // check but carry roles as a list, in another letter case or not at all.
  return {
      {"NoToken", kRegister, "", invalid("no token present in request")},
      {"NotAJwt", kRegister, "abc", invalid(segments)},
      {"TwoSegments", kList, "abc.def", invalid(segments)},
      {"AlgNone", kList,
       base64::RawURLEncode(JwtHeader("none")) + "." + base64::RawURLEncode(root) + ".",
       invalid(keyfunc + "Unexpected signing method: none")},
      // Signed with HMAC under the product key itself: only the header lies.
      {"AlgRS256", kList, Mint(JwtHeader("RS256"), root, key),
       invalid(keyfunc + "Unexpected signing method: RS256")},
      {"AlgES256", kList, Mint(JwtHeader("ES256"), root, key),
       invalid(keyfunc + "Unexpected signing method: ES256")},
      {"AlgUnknown", kList, Mint(JwtHeader("HS1024"), root, key),
       invalid("token is unverifiable: signing method (alg) is unavailable")},
      {"OtherKey", kList, Jwt(root, otherKey), invalid(badSignature)},
      // The payload of a reader's token swapped for a server's, which may register.
      {"TamperedPayload", kRegister,
       reader.substr(0, dot1 + 1) + base64::RawURLEncode(claims("sauth", R"("server")")) +
           reader.substr(dot2),
       invalid(badSignature)},
      {"TamperedSignature", kList, flipFirst(reader, dot2 + 1), invalid(badSignature)},
      {"SignatureCutShort", kList, reader.substr(0, reader.size() - 4), invalid(badSignature)},
      {"ExpiredOneSecondAgo", kList,
       Jwt(claims("uauth", R"("readadmin")", ",\"exp\":" + std::to_string(UnixNow(-1))), key),
       invalid("token has invalid claims: token is expired")},
      // The next whole second but one: at least a second ahead when the check runs.
      {"NotValidForAnotherSecond", kList,
       Jwt(claims("uauth", R"("readadmin")", ",\"nbf\":" + std::to_string(UnixNow(2))), key),
       invalid("token has invalid claims: token is not valid yet")},
      {"TypeMissing", kList, Jwt(R"({"roles":"readadmin","sub":"alice"})", key), WrongTypeReply()},
      {"TypeNull", kRegister, Jwt(R"({"type":null,"roles":"server","sub":"alice"})", key),
       WrongTypeReply()},
      {"TypeOther", kList, Jwt(claims("xauth", R"("readadmin")"), key), WrongTypeReply()},
      {"TypeNotText", kList, Jwt(R"({"type":["uauth"],"roles":"readadmin"})", key),
       WrongTypeReply()},
      {"TypeInCapitals", kList, Jwt(claims("UAUTH", R"("readadmin")"), key), WrongTypeReply()},
      // A role check follows the type check: a bad type hides a missing right.
      {"TypeOtherAndNoRight", kList, Jwt(claims("xauth", R"("server")"), key), WrongTypeReply()},
      {"RolesAsList", kList, Jwt(claims("uauth", R"(["rootadmin"])"), key), DeniedReply()},
      {"RolesAsListOfTheRightRole", kRegister, Jwt(claims("sauth", R"(["server"])"), key),
       DeniedReply()},
      {"RoleInOtherCase", kList, Jwt(claims("uauth", R"("ReadAdmin")"), key), DeniedReply()},
      {"ServerRoleInOtherCase", kRegister, Jwt(claims("sauth", R"("Server")"), key), DeniedReply()},
      {"NoRoles", kList, Jwt(R"({"type":"uauth","sub":"alice"})", key), DeniedReply()},
  };
}

}  // namespace testsupport
