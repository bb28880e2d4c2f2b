// The HMAC verifier on its own: unpadded base64url segments, the order of its checks and their
// texts, the time claims at their exact boundaries, and the refusals that keep a key away
// from anything but HS256, HS384 and HS512.

#include "vyr/microservices/auth/cjwt/cjwtclient/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "platform/base64/base64.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "tests/support/jwt.hpp"

namespace {

namespace jwt = cjwtclient::jwt;
using testsupport::JwtHeader;
using testsupport::Mint;

// kKey is both the secret Mint signs with by default and the key every KeyCount hands out.
const std::string kKey = "verifier-test-key";
const std::string kClaims = R"({"type":"uauth","roles":"readadmin","sub":"alice"})";

// 2023-11-14 22:13:20 UTC, a whole second.
constexpr std::int64_t kNow = 1'700'000'000;

// Fractional Unix seconds go through nanoseconds into a time_point. For example, kNow - 0.001 is
// one millisecond before the second 1700000000 begins.
std::chrono::system_clock::time_point at(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

// These claims have no sub, and the given time members are appended after roles.
std::string withTimes(std::string_view times) {
  return R"({"type":"uauth","roles":"readadmin",)" + std::string(times) + "}";
}

// The call count lets ParseTest check whether Parse asked for a key at all. Func captures this, so
// the KeyCount must outlive the Parse call.
struct KeyCount {
  int calls = 0;
  std::shared_ptr<const vcrypt::SecretBytes> key =
      std::make_shared<const vcrypt::SecretBytes>(kKey);
  jwt::Keyfunc Func() {
    return [this](const jwt::Token&) {
      ++calls;
      return jwt::KeyResult{key, nullptr};
    };
  }
};

// --- Segments ----------------------------------------------------------------------------

struct SegCase {
  std::string in;
  std::string out;
  // An empty err means the segment must decode, and only then is out compared.
  std::string err;
};

// gtest prints only the input for a failing parameter.
void PrintTo(const SegCase& c, std::ostream* os) {
  *os << '"' << c.in << '"';
}

class DecodeSegmentTest : public ::testing::TestWithParam<SegCase> {};

TEST_P(DecodeSegmentTest, ReadsAsGoRawURLEncoding) {
  const SegCase& c = GetParam();
  auto [out, err] = jwt::DecodeSegment(c.in);
  // errors::Text gives "<nil>" for no error, which is the expected text for each valid segment.
  EXPECT_EQ(errors::Text(err), c.err.empty() ? "<nil>" : c.err);
  if (c.err.empty()) {
    EXPECT_EQ(out, c.out);
  }
}

// Unpadded input decodes in full. "YR" gives "a" because Y=011000 and R=010001 join into 01100001
// and the last four bits are dropped. "-_8" is 62,63,60, giving the bits 11111011 11111111 with
// two bits left over, which is 0xfb 0xff. '=', '+', '/' and a leading space fail at their own
// index. A lone trailing character fails at its index: 0 for "Y" and 4 for "YWJjZ".
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeSegmentTest,
    ::testing::Values(SegCase{"", "", ""}, SegCase{"YQ", "a", ""}, SegCase{"YWI", "ab", ""},
                      SegCase{"YWJj", "abc", ""}, SegCase{"-_8", "\xfb\xff", ""},
                      // Unused low bits of the last character are ignored, CR and LF skipped.
                      SegCase{"YR", "a", ""}, SegCase{"Y\r\nQ", "a", ""},
                      SegCase{"YQ==", "", "illegal base64 data at input byte 2"},
                      SegCase{"Y", "", "illegal base64 data at input byte 0"},
                      SegCase{"YWJjZ", "", "illegal base64 data at input byte 4"},
                      SegCase{"YW+j", "", "illegal base64 data at input byte 2"},
                      SegCase{"YW/j", "", "illegal base64 data at input byte 2"},
                      SegCase{" YWJj", "", "illegal base64 data at input byte 0"}));

// --- Parse -------------------------------------------------------------------------------

struct ParseCase {
  std::string name;
  std::string token;
  std::string err;  // "" when the token is valid
  // When keyAsked is false, the case must fail before the keyfunc runs.
  bool keyAsked = true;
  // now is a double so that cases can sit a fraction of a second off kNow.
  double now = kNow;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesGoOutcome) {
  const ParseCase& c = GetParam();
  KeyCount key;
  // Parse takes the check time here. KeyFuncErrorIsWrapped calls it without one.
  const jwt::ParseResult res = jwt::Parse(c.token, key.Func(), at(c.now));
  EXPECT_EQ(errors::Text(res.err), c.err.empty() ? "<nil>" : c.err);
  // Valid is expected to be true exactly when there is no error.
  EXPECT_EQ(res.token.Valid, c.err.empty());
  EXPECT_EQ(key.calls, c.keyAsked ? 1 : 0);
}

const std::string kSigned = Mint(JwtHeader("HS256"), kClaims, kKey);
// This is the header.payload part, everything before the last dot, which the HMAC signs. It lets
// cases attach their own signatures.
const std::string kSigningString = kSigned.substr(0, kSigned.rfind('.'));

// The four prefixes name the kind of failure, and the detail text follows each one.
const std::string kMalformed = "token is malformed: ";
const std::string kSigInvalid = "token signature is invalid: signature is invalid";
const std::string kClaimsInvalid = "token has invalid claims: ";
const std::string kUnverifiable = "token is unverifiable: ";

// Segment count, base64 and JSON errors, and a missing, non-string, unknown or lower-case alg, are
// all reported without asking for a key. The PaddedHeader index is the length of the encoded
// header, which is where '=' sits. PaddedSignature fails at byte 43 because a 32-byte HS256 MAC is
// 43 unpadded characters. RS256 and none do ask for the key but refuse the HMAC key as the wrong
// type.
INSTANTIATE_TEST_SUITE_P(
    Structure, ParseTest,
    ::testing::Values(
        ParseCase{"HS256", kSigned, ""},
        ParseCase{"HS384", Mint(JwtHeader("HS384"), kClaims, kKey, EVP_sha384()), ""},
        ParseCase{"HS512", Mint(JwtHeader("HS512"), kClaims, kKey, EVP_sha512()), ""},
        ParseCase{"NullClaims", Mint(JwtHeader("HS256"), "null", kKey), ""},
        ParseCase{"Empty", "", kMalformed + "token contains an invalid number of segments", false},
        ParseCase{"FourParts", kSigned + ".x",
                  kMalformed + "token contains an invalid number of segments", false},
        ParseCase{
            "PaddedHeader",
            base64::RawURLEncode(JwtHeader("HS256")) + "=." + base64::RawURLEncode(kClaims) + ".x",
            kMalformed +
                "could not base64 decode header: illegal base64 data at input "
                "byte " +
                std::to_string(base64::RawURLEncode(JwtHeader("HS256")).size()),
            false},
        ParseCase{"HeaderNotObject", Mint("[]", kClaims, kKey),
                  kMalformed + "could not JSON decode header: json: cannot unmarshal array into "
                               "Go value of type map[string]interface {}",
                  false},
        ParseCase{"HeaderNotJSON", Mint("x", kClaims, kKey),
                  kMalformed + "could not JSON decode header: invalid character 'x' looking for "
                               "beginning of value",
                  false},
        ParseCase{"ClaimsNotJSON", Mint(JwtHeader("HS256"), "{", kKey),
                  kMalformed + "could not JSON decode claim: unexpected end of JSON input", false},
        ParseCase{"NoAlg", Mint(R"({"typ":"JWT"})", kClaims, kKey),
                  kUnverifiable + "signing method (alg) is unspecified", false},
        ParseCase{"AlgNotText", Mint(R"({"alg":256})", kClaims, kKey),
                  kUnverifiable + "signing method (alg) is unspecified", false},
        ParseCase{"AlgUnknown", Mint(JwtHeader("HS257"), kClaims, kKey),
                  kUnverifiable + "signing method (alg) is unavailable", false},
        ParseCase{"AlgLowerCase", Mint(JwtHeader("hs256"), kClaims, kKey),
                  kUnverifiable + "signing method (alg) is unavailable", false},
        ParseCase{"PaddedSignature", kSigned + "=",
                  kMalformed + "could not base64 decode signature: illegal base64 data at input "
                               "byte 43",
                  false},
        // A key handed out for another method never reaches HMAC: no algorithm confusion.
        ParseCase{"RS256SignedWithHMAC", Mint(JwtHeader("RS256"), kClaims, kKey),
                  "token signature is invalid: key is of invalid type"},
        ParseCase{
            "NoneEmptySignature",
            base64::RawURLEncode(JwtHeader("none")) + "." + base64::RawURLEncode(kClaims) + ".",
            "token signature is invalid: key is of invalid type"},
        ParseCase{"OtherKey", Mint(JwtHeader("HS256"), kClaims, "another-key"), kSigInvalid},
        ParseCase{"HS256WithHS512Signature",
                  kSigningString + "." +
                      base64::RawURLEncode(testsupport::Hmac(EVP_sha512(), kKey, kSigningString)),
                  kSigInvalid},
        ParseCase{"SignatureCutShort", kSigned.substr(0, kSigned.size() - 3), kSigInvalid},
        ParseCase{"SignatureMissing", kSigningString + ".", kSigInvalid}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Times, ParseTest,
    ::testing::Values(
        ParseCase{"ExpIsNow", Mint(JwtHeader("HS256"), withTimes(R"("exp":1700000000)"), kKey),
                  kClaimsInvalid + "token is expired"},
        ParseCase{"ExpOneSecondAhead",
                  Mint(JwtHeader("HS256"), withTimes(R"("exp":1700000001)"), kKey), ""},
        ParseCase{"ExpJustBeforeNow",
                  Mint(JwtHeader("HS256"), withTimes(R"("exp":1700000000)"), kKey), "", true,
                  kNow - 0.001},
        // A fraction is cut off: this exp is the whole second that has already begun.
        ParseCase{"ExpFractionCut",
                  Mint(JwtHeader("HS256"), withTimes(R"("exp":1700000000.9)"), kKey),
                  kClaimsInvalid + "token is expired", true, kNow + 0.5},
        ParseCase{"ExpZeroIsAbsent", Mint(JwtHeader("HS256"), withTimes(R"("exp":0)"), kKey), ""},
        ParseCase{"ExpText", Mint(JwtHeader("HS256"), withTimes(R"("exp":"tomorrow")"), kKey),
                  kClaimsInvalid + "invalid type for claim: exp is invalid"},
        ParseCase{"NbfIsNow", Mint(JwtHeader("HS256"), withTimes(R"("nbf":1700000000)"), kKey), ""},
        ParseCase{"NbfOneSecondAhead",
                  Mint(JwtHeader("HS256"), withTimes(R"("nbf":1700000001)"), kKey),
                  kClaimsInvalid + "token is not valid yet"},
        ParseCase{"NbfFractionCut",
                  Mint(JwtHeader("HS256"), withTimes(R"("nbf":1700000000.9)"), kKey), "", true,
                  kNow + 0.5},
        ParseCase{"NbfNull", Mint(JwtHeader("HS256"), withTimes(R"("nbf":null)"), kKey),
                  kClaimsInvalid + "invalid type for claim: nbf is invalid"},
        ParseCase{"ExpiredAndNotYetValid",
                  Mint(JwtHeader("HS256"), withTimes(R"("exp":1,"nbf":1800000000)"), kKey),
                  kClaimsInvalid + "token is expired, token is not valid yet"},
        ParseCase{"IatIgnored", Mint(JwtHeader("HS256"), withTimes(R"("iat":1800000000)"), kKey),
                  ""},
        // Times are checked only once the signature holds.
        ParseCase{"ExpiredWithOtherKey",
                  Mint(JwtHeader("HS256"), withTimes(R"("exp":1)"), "another-key"), kSigInvalid}),
    [](const auto& info) { return info.param.name; });

// An empty key gets its own text, "key is invalid", not the signature-mismatch text.
TEST(ParseTest, RefusesAnEmptyKeyWithoutHashing) {
  KeyCount key;
  key.key = std::make_shared<const vcrypt::SecretBytes>();
  // Signed with the empty secret: any holder of the token format could make it.
  const std::string forged = Mint(JwtHeader("HS256"), kClaims, "");
  const jwt::ParseResult res = jwt::Parse(forged, key.Func(), at(kNow));
  EXPECT_EQ(errors::Text(res.err), "token signature is invalid: key is invalid");
  EXPECT_FALSE(res.token.Valid);
}

// The verifier keeps keyed hashing state between calls: a key that changes (the product key
// rotated, or keys of other lengths and hashes) must take effect on the very next token.
TEST(ParseTest, KeyChangesTakeEffectAtOnce) {
  struct Step {
    std::string alg, signedWith, verifiedWith;
  };
  // These steps vary the algorithm, key length and key from one call to the next. They include a
  // key change in each direction, a one-letter case change, an empty signing secret, and a
  // five-byte prefix of kKey.
  const Step steps[] = {
      {"HS256", kKey, kKey},
      {"HS256", kKey, kKey + "2"},
      {"HS256", kKey + "2", kKey + "2"},
      {"HS256", kKey + "2", kKey},
      {"HS512", kKey, kKey},
      {"HS256", kKey, kKey},
      {"HS384", "k", "k"},
      {"HS384", "k", "K"},
      {"HS384", "", "k"},
      {"HS256", kKey, kKey.substr(0, 5)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.alg + " signed with '" + s.signedWith + "', verified with '" + s.verifiedWith +
                 "'");
    KeyCount key;
    key.key = std::make_shared<const vcrypt::SecretBytes>(s.verifiedWith);
    // The digest used for minting follows the alg. Any alg other than HS256 or HS384 gets SHA-512.
    const EVP_MD* md = s.alg == "HS256"   ? EVP_sha256()
                       : s.alg == "HS384" ? EVP_sha384()
                                          : EVP_sha512();
    const jwt::ParseResult res =
        jwt::Parse(Mint(JwtHeader(s.alg), kClaims, s.signedWith, md), key.Func(), at(kNow));
    // Success is expected exactly when the signing and verifying keys are the same bytes.
    if (s.signedWith == s.verifiedWith) {
      EXPECT_EQ(res.err, nullptr);
      EXPECT_TRUE(res.token.Valid);
    } else {
      EXPECT_EQ(errors::Text(res.err), "token signature is invalid: signature is invalid");
      EXPECT_FALSE(res.token.Valid);
    }
  }
}

// A token that verified once is checked again in full on every later call, whatever the
// verifier keeps between calls: the key is asked for once per call and must be the same, and
// the time claims are read against the time of each call.
TEST(ParseTest, RepeatedTokenIsCheckedEachTime) {
  // exp is kNow+10 and nbf is kNow-10, so the step at kNow+10 hits exp exactly and the step at
  // kNow-11 is one second before nbf.
  const std::string token =
      Mint(JwtHeader("HS256"), withTimes(R"("exp":1700000010,"nbf":1699999990)"), kKey);
  struct Step {
    std::string name;
    // An empty key makes the keyfunc return an error instead of a key.
    std::string key;  // empty: keyFunc fails
    double at;
    std::string err;  // empty: valid
  } steps[] = {
      {"first use", kKey, kNow, ""},
      {"again", kKey, kNow + 1, ""},
      {"after exp", kKey, kNow + 10, "token has invalid claims: token is expired"},
      {"before nbf", kKey, kNow - 11, "token has invalid claims: token is not valid yet"},
      {"other key", "another-key", kNow, "token signature is invalid: signature is invalid"},
      {"keyfunc fails", "", kNow, "token is unverifiable: error while executing keyfunc: no key"},
      {"first key again", kKey, kNow + 2, ""},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    int calls = 0;
    const jwt::ParseResult res = jwt::Parse(
        token,
        [&](const jwt::Token& t) {
          ++calls;
          // The keyfunc receives the token with Alg already read from the header.
          EXPECT_EQ(t.Alg, "HS256");
          if (st.key.empty()) return jwt::KeyResult{nullptr, errors::New("no key")};
          return jwt::KeyResult{std::make_shared<const vcrypt::SecretBytes>(st.key), nullptr};
        },
        at(st.at));
    // The key is asked for exactly once per Parse, whichever check then fails.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(res.err ? errors::Text(res.err) : "", st.err);
    EXPECT_EQ(res.token.Valid, st.err.empty());
    // Claims are filled in even when the token is refused. Numbers print as Go float64 values, so
    // 1700000010 shows as 1.70000001e+09.
    EXPECT_EQ(gofmt::Sprintf("%v", res.token.Claims),
              "map[exp:1.70000001e+09 nbf:1.69999999e+09 roles:readadmin type:uauth]");
  }
}

TEST(ParseTest, KeyFuncErrorIsWrapped) {
  // With no time argument, this token has no time claims and fails only through the keyfunc. The
  // keyfunc's error text is kept after the "error while executing keyfunc: " prefix.
  const jwt::ParseResult res = jwt::Parse(kSigned, [](const jwt::Token& t) {
    return jwt::KeyResult{nullptr, errors::New("no key for " + t.Alg)};
  });
  EXPECT_EQ(errors::Text(res.err),
            "token is unverifiable: error while executing keyfunc: no key for HS256");
}

// Claims decode into generic JSON values, namely arrays, float64 numbers, bools, null and nested
// objects. %v prints them Go style with map keys in sorted order.
TEST(ParseTest, ClaimsAreJSONValues) {
  const std::string token =
      Mint(JwtHeader("HS256"), R"({"roles":["a","b"],"exp":1.8e9,"ok":true,"n":null,"o":{"k":1}})",
           kKey);
  KeyCount key;
  const jwt::ParseResult res = jwt::Parse(token, key.Func(), at(kNow));
  ASSERT_EQ(res.err, nullptr);
  ASSERT_NE(res.token.Claims.at("roles").GetArray(), nullptr);
  EXPECT_EQ(gofmt::Sprintf("%v", res.token.Claims),
            "map[exp:1.8e+09 n:<nil> o:map[k:1] ok:true roles:[a b]]");
}

}  // namespace
