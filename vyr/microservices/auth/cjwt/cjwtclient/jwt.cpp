#include "vyr/microservices/auth/cjwt/cjwtclient/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"

namespace cjwtclient::jwt {
namespace {

using Clock = std::chrono::system_clock;

// The verifier's own errors: a kind, an optional message and the cause, joined by ": ", the
// texts the suite's other services give for the same token (golang-jwt's).
errors::error wrap(std::string_view kind, std::string_view message,
                   const errors::error& cause = nullptr) {
  std::string text(kind);
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  if (cause) {
    text += ": ";
    text += cause->Error();
  }
  return errors::New(std::move(text));
}

constexpr std::string_view kMalformed = "token is malformed";
constexpr std::string_view kUnverifiable = "token is unverifiable";
constexpr std::string_view kSignatureInvalid = "token signature is invalid";
constexpr std::string_view kInvalidClaims = "token has invalid claims";

struct Method {
  std::string_view alg;
  const EVP_MD* (*md)();  // nullptr: a known name, never verified here
};

// The known signing methods (golang-jwt's set): only these reach keyFunc, any other name is
// "unavailable".
constexpr Method kMethods[] = {
    {"HS256", EVP_sha256}, {"HS384", EVP_sha384}, {"HS512", EVP_sha512}, {"RS256", nullptr},
    {"RS384", nullptr},    {"RS512", nullptr},    {"PS256", nullptr},    {"PS384", nullptr},
    {"PS512", nullptr},    {"ES256", nullptr},    {"ES384", nullptr},    {"ES512", nullptr},
    {"EdDSA", nullptr},    {"none", nullptr},
};

const Method* findMethod(std::string_view alg) {
  for (const Method& m : kMethods) {
    if (m.alg == alg) return &m;
  }
  return nullptr;
}

// A header or the claims: a JSON object; null leaves it empty.
errors::error decodeObject(std::string_view seg, std::string_view what, MapClaims& out) {
  auto [bytes, err] = DecodeSegment(seg);
  if (err) return wrap(kMalformed, "could not base64 decode " + std::string(what), err);
  if (errors::error jerr = json::Unmarshal(bytes, out)) {
    return wrap(kMalformed, "could not JSON decode " + std::string(what), jerr);
  }
  return nullptr;
}

// A time claim: nullopt when absent or 0, whole seconds (rounded down) otherwise; an error
// for anything but a number (golang-jwt's NumericDate reading).
struct TimeClaim {
  std::optional<double> seconds;
  errors::error err;
};

TimeClaim timeClaim(const MapClaims& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return {};
  const double* n = it->second.GetNumber();
  if (n == nullptr) {
    return {std::nullopt,
            errors::New("invalid type for claim: " + std::string(name) + " is invalid")};
  }
  if (*n == 0) return {};
  return {std::floor(*n), nullptr};
}

// exp and nbf, without leeway: expired from the exp second on, valid from the nbf second on.
// Compared in whole seconds of now, which is exact for the whole-second claims.
errors::error validateClaims(const MapClaims& claims, Clock::time_point now) {
  const double nowSec =
      static_cast<double>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  std::vector<std::string> failures;
  const TimeClaim exp = timeClaim(claims, "exp");
  if (exp.err) {
    failures.push_back(exp.err->Error());
  } else if (exp.seconds && nowSec >= *exp.seconds) {
    failures.emplace_back("token is expired");
  }
  const TimeClaim nbf = timeClaim(claims, "nbf");
  if (nbf.err) {
    failures.push_back(nbf.err->Error());
  } else if (nbf.seconds && nowSec < *nbf.seconds) {
    failures.emplace_back("token is not valid yet");
  }
  if (failures.empty()) return nullptr;
  std::string joined;
  for (const std::string& f : failures) {
    if (!joined.empty()) joined += ", ";
    joined += f;
  }
  return wrap(kInvalidClaims, "", errors::New(std::move(joined)));
}

// A copy of a key, kept only to tell whether a later key is the same one: compared in
// constant time, wiped when replaced and when dropped.
class KeptKey {
 public:
  KeptKey() = default;
  KeptKey(const KeptKey&) = delete;
  KeptKey& operator=(const KeptKey&) = delete;
  ~KeptKey() { Clear(); }

  bool Same(std::string_view key) const {
    return !bytes_.empty() && key.size() == bytes_.size() &&
           CRYPTO_memcmp(key.data(), bytes_.data(), key.size()) == 0;
  }
  void Set(std::string_view key) {
    Clear();
    bytes_.assign(key.begin(), key.end());
  }
  void Clear() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<char> bytes_;
};

// One keyed HMAC context per thread and hash. OpenSSL's one-shot HMAC() looks the algorithm
// up and derives the key's pads on every call, which cost more than the rest of a request's
// token check; a keyed context restarts from its pads. The key is kept (wiped when replaced or
// at thread exit) only to see that it is still the same one.
class KeyedMac {
 public:
  KeyedMac() = default;
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;
  ~KeyedMac() { reset(); }

  // The MAC of data under key; false if OpenSSL fails.
  bool compute(const EVP_MD* md, std::string_view key, std::string_view data, unsigned char* out,
               std::size_t& outLen) {
    if (!ready(md, key) && !rekey(md, key)) return false;
    if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
            1 ||
        EVP_MAC_final(ctx_, out, &outLen, EVP_MAX_MD_SIZE) != 1) {
      reset();
      return false;
    }
    return true;
  }

 private:
  bool ready(const EVP_MD* md, std::string_view key) const {
    return ctx_ != nullptr && md == md_ && key_.Same(key);
  }

  bool rekey(const EVP_MD* md, std::string_view key) {
    reset();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return false;
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (ctx_ == nullptr) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     params) != 1) {
      reset();
      return false;
    }
    md_ = md;
    key_.Set(key);
    return true;
  }

  void reset() {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    md_ = nullptr;
    key_.Clear();
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  const EVP_MD* md_ = nullptr;
  KeptKey key_;
};

errors::error verifyHMAC(const Method& method, std::string_view signingString, std::string_view sig,
                         const vcrypt::SecretBytes& key) {
  thread_local KeyedMac macs[3];  // HS256, HS384, HS512
  const EVP_MD* md = method.md();
  const std::size_t slot = md == EVP_sha256() ? 0 : md == EVP_sha384() ? 1 : 2;
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t macLen = 0;
  if (!macs[slot].compute(md, key.view(), signingString, mac, macLen)) {
    return errors::New("the requested hash function is unavailable");
  }
  // A signature of another length is refused before any byte is compared.
  if (sig.size() != macLen || CRYPTO_memcmp(sig.data(), mac, macLen) != 0) {
    OPENSSL_cleanse(mac, sizeof mac);
    return errors::New("signature is invalid");
  }
  OPENSSL_cleanse(mac, sizeof mac);
  return nullptr;
}

// Tokens that verified, per thread. A client sends the same token with every request, and
// decoding its two JSON segments and computing its HMAC cost most of a request's token check.
// Only the signature's outcome is remembered, for the exact token text and key bytes: the key
// is still asked for on every call and must be the same, and the time claims are checked
// against the current time on every call. Failures are never remembered.
class VerifiedTokens {
 public:
  const Token* Find(std::string_view tokenString) const {
    auto it = tokens_.find(tokenString);
    return it == tokens_.end() ? nullptr : &it->second;
  }

  // Whether key is the one the remembered tokens verified under.
  bool SameKey(const vcrypt::SecretBytes& key) const { return key_.Same(key.view()); }

  void Remember(std::string_view tokenString, const Token& token, const vcrypt::SecretBytes& key) {
    if (!SameKey(key)) {
      tokens_.clear();
      key_.Set(key.view());
    }
    if (tokens_.size() >= kCapacity) tokens_.clear();
    tokens_.emplace(std::string(tokenString), token);
  }

 private:
  static constexpr std::size_t kCapacity = 64;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Token, Hash, std::equal_to<>> tokens_;
  KeptKey key_;
};

VerifiedTokens& verifiedTokens() {
  thread_local VerifiedTokens cache;
  return cache;
}

// The check of a token that verified before under the same key bytes: the key is asked for
// again and the time claims are checked again. Empty when the full check must run; the key it
// was given is then left in fetched, so that keyFunc is still called once.
std::optional<ParseResult> parseKnown(std::string_view tokenString, const Keyfunc& keyFunc,
                                      Clock::time_point now, std::optional<KeyResult>& fetched) {
  VerifiedTokens& cache = verifiedTokens();
  const Token* known = cache.Find(tokenString);
  if (known == nullptr || !keyFunc) return std::nullopt;
  ParseResult res;
  res.token = *known;
  res.token.Valid = false;
  KeyResult key = keyFunc(res.token);
  if (key.err) {
    res.err = wrap(kUnverifiable, "error while executing keyfunc", key.err);
    return res;
  }
  if (!key.key || !cache.SameKey(*key.key)) {
    fetched = std::move(key);
    return std::nullopt;
  }
  if ((res.err = validateClaims(res.token.Claims, now))) return res;
  res.token.Valid = true;
  return res;
}

}  // namespace

std::pair<std::string, errors::error> DecodeSegment(std::string_view src) {
  return base64::RawURLDecode(src);
}

ParseResult Parse(std::string_view tokenString, const Keyfunc& keyFunc) {
  return Parse(tokenString, keyFunc, Clock::now());
}

ParseResult Parse(std::string_view tokenString, const Keyfunc& keyFunc, Clock::time_point now) {
  ParseResult res;
  Token& token = res.token;

  // Exactly three parts.
  const std::size_t dot1 = tokenString.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : tokenString.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || tokenString.find('.', dot2 + 1) != std::string_view::npos) {
    res.err = wrap(kMalformed, "token contains an invalid number of segments");
    return res;
  }
  const std::string_view signingString = tokenString.substr(0, dot2);
  const std::string_view headerSeg = tokenString.substr(0, dot1);
  const std::string_view claimsSeg = tokenString.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sigSeg = tokenString.substr(dot2 + 1);
  std::optional<KeyResult> fetched;
  if (std::optional<ParseResult> known = parseKnown(tokenString, keyFunc, now, fetched)) {
    return std::move(*known);
  }

  if ((res.err = decodeObject(headerSeg, "header", token.Header))) return res;
  if ((res.err = decodeObject(claimsSeg, "claim", token.Claims))) return res;

  // The method, from the header alone, before any key is asked for.
  auto alg = token.Header.find("alg");
  const std::string* algText = alg == token.Header.end() ? nullptr : alg->second.GetString();
  if (algText == nullptr) {
    res.err = wrap(kUnverifiable, "signing method (alg) is unspecified");
    return res;
  }
  const Method* method = findMethod(*algText);
  if (method == nullptr) {
    res.err = wrap(kUnverifiable, "signing method (alg) is unavailable");
    return res;
  }
  token.Alg = *algText;
  token.HMAC = method->md != nullptr;

  auto [sig, sigErr] = DecodeSegment(sigSeg);
  if (sigErr) {
    res.err = wrap(kMalformed, "could not base64 decode signature", sigErr);
    return res;
  }

  if (!keyFunc) {
    res.err = wrap(kUnverifiable, "no keyfunc was provided");
    return res;
  }
  KeyResult key = fetched ? std::move(*fetched) : keyFunc(token);
  if (key.err) {
    res.err = wrap(kUnverifiable, "error while executing keyfunc", key.err);
    return res;
  }
  if (!token.HMAC) {
    // A key for an RSA, ECDSA, EdDSA or "none" token never reaches HMAC.
    res.err = wrap(kSignatureInvalid, "", errors::New("key is of invalid type"));
    return res;
  }
  if (!key.key || key.key->empty()) {
    // An empty secret would let anyone sign.
    res.err = wrap(kSignatureInvalid, "", errors::New("key is invalid"));
    return res;
  }
  if (errors::error err = verifyHMAC(*method, signingString, sig, *key.key)) {
    res.err = wrap(kSignatureInvalid, "", err);
    return res;
  }
  verifiedTokens().Remember(tokenString, token, *key.key);

  if ((res.err = validateClaims(token.Claims, now))) return res;
  token.Valid = true;
  return res;
}

}  // namespace cjwtclient::jwt

void gofmt::Formatter<json::Value>::Format(gofmt::State& st, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      st.Write("<nil>");
      return;
    case json::Value::Kind::Bool:
      st.Bool(*v.GetBool());
      return;
    case json::Value::Kind::Number:
      st.Float(*v.GetNumber());
      return;
    case json::Value::Kind::String:
      st.String(*v.GetString());
      return;
    case json::Value::Kind::Array: {
      st.Write('[');
      bool first = true;
      for (const json::Value& e : *v.GetArray()) {
        if (!first) st.Write(' ');
        first = false;
        st.Value(e);
      }
      st.Write(']');
      return;
    }
    case json::Value::Kind::Object: {
      // Members are kept sorted by key, the order in which %v prints a map.
      st.Write("map[");
      bool first = true;
      for (const json::Value::Member& m : *v.GetObject()) {
        if (!first) st.Write(' ');
        first = false;
        st.Value(m.key);
        st.Write(':');
        st.Value(m.value);
      }
      st.Write(']');
      return;
    }
  }
}
