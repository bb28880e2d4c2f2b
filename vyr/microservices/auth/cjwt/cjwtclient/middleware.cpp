#include "vyr/microservices/auth/cjwt/cjwtclient/middleware.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/errors/clip.hpp"
#include "vyr/microservices/auth/cjwt/cjwtclient/rules.hpp"
#include "vyr/microservices/common/api/rest/form.hpp"
#include "vyr/microservices/common/api/rest/middleware.hpp"
#include "vyr/microservices/common/api/rest/router.hpp"
#include "vyr/microservices/common/crypt/credkeymgmt.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/ctserr/error.hpp"

namespace cjwtclient {
namespace {

const clog::LogFields kLog{.module = "AREST", .action = "JWTTOKEN"};

std::atomic<KeySource> keySource{nullptr};

std::shared_ptr<const vcrypt::SecretBytes> productKey() {
  const KeySource source = keySource.load(std::memory_order_acquire);
  return source != nullptr ? source() : vcrypt::VYRKey();
}

// The request URL in a log line prints as a value, not a text, so a blank separates it from
// the error that follows (as Go prints a *url.URL).
struct LoggedURL {
  std::string text;
  std::string String() const { return text; }
};

bool asciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a raw path holds only letters, digits and "-_.~!$&'()*+,;=:@/[]%", the characters
// an escaped path may carry as they are (Go's url.validEncoded).
bool validEncodedPath(std::string_view s) {
  constexpr std::string_view kKept = "-_.~!$&'()*+,;=:@/[]%";
  for (unsigned char c : s) {
    if (!asciiAlnum(c) && kKept.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The path as rules and logs see it: the raw path as sent when it is valid and decodes to the
// path, "*" as it is, else the path escaped by rest::EscapePath (Go's URL.EscapedPath).
std::string escapedPath(const http::Request& r) {
  if (!r.RawPath.empty() && validEncodedPath(r.RawPath)) {
    auto [p, err] = http::PathUnescape(r.RawPath);
    if (!err && p == r.Path) return r.RawPath;
  }
  if (r.Path == "*") return "*";
  return rest::EscapePath(r.Path);
}

// The request's URL: the escaped path and "?" with the query when the target had one; an
// absolute target keeps its scheme (in lower case) and authority, which no rule matches (Go's
// r.URL.String() for a served request).
std::string requestURL(const http::Request& r) {
  std::string out;
  const std::string_view target = r.Target;
  if (!target.starts_with('/') && target != "*") {
    const std::size_t sep = target.find("://");
    if (sep != std::string_view::npos) {
      for (char c : target.substr(0, sep)) {
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      out += target.substr(sep, target.find_first_of("/?", sep + 3) - sep);
    }
  }
  out += escapedPath(r);
  if (target.find('?') != std::string_view::npos) {
    out += '?';
    out += r.RawQuery;
  }
  return out;
}

// The standard bearer-token places, in order: the Authorization header, then the
// "access_token" argument.
struct Extracted {
  std::string token;
  errors::error err;
};

// The token in an Authorization value: after a "bearer " prefix in any letter case, or the
// whole value.
std::string bearerToken(std::string auth) {
  constexpr std::string_view kPrefix = "bearer ";
  bool prefixed = auth.size() >= kPrefix.size();
  for (std::size_t i = 0; prefixed && i < kPrefix.size(); ++i) {
    const char c = auth[i];
    prefixed = ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) == kPrefix[i];
  }
  if (prefixed) auth.erase(0, kPrefix.size());
  return auth;
}

Extracted extractToken(http::Request& r) {
  std::string auth = r.Header.Get("Authorization");
  if (!auth.empty()) return {bearerToken(std::move(auth)), nullptr};
  std::string arg = rest::FormValue(r, "access_token");
  if (arg.empty()) return {{}, errors::New("no token present in request")};
  return {std::move(arg), nullptr};
}

// The clock reading a request's token is judged at: when its headers arrived, so that a check
// made before its body was read and the check in the chain agree.
std::chrono::system_clock::time_point judgedAt(const http::Request& r) {
  return r.Received == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now()
                                                               : r.Received;
}

// Whether token is valid and of a known type; the role is left to the chain.
bool validTyped(std::string_view token, std::chrono::system_clock::time_point at) {
  jwt::ParseResult parsed = jwt::Parse(token, getTokenKey, at);
  if (parsed.err || !parsed.token.Valid) return false;
  const auto it = parsed.token.Claims.find("type");
  const std::string* type = it == parsed.token.Claims.end() ? nullptr : it->second.GetString();
  return type != nullptr && (*type == "uauth" || *type == "sauth");
}

const std::string* textClaim(const jwt::MapClaims& claims, std::string_view name) {
  auto it = claims.find(name);
  return it == claims.end() ? nullptr : it->second.GetString();
}

// The token, its type and its right to the path: nullptr when the handler may run.
ctserr::Error checkRequest(const RulesTable& rules, http::ResponseWriter& w, http::Request& r,
                           const std::string& url) {
  auto [claims, err] = ValidateReqToken(w, r);
  if (err) return ctserr::New(ctserr::ErrTokenInvalidOrExpired, "Token validataion failed", err);

  const std::string* type = textClaim(claims, "type");
  if (type == nullptr || (*type != "uauth" && *type != "sauth")) {
    return ctserr::New(ctserr::ErrTokenInvalidOrExpired, "Invalid token type");
  }
  if (!ValidateAuthorization(rules, url, claims)) {
    return ctserr::New(ctserr::ErrAccessDenied, "Permission denied");
  }

  // A token without a text "sub" still passes: its signature and role have been checked,
  // and no handler reads the user.
  const std::string* sub = textClaim(claims, "sub");
  const std::string* role = textClaim(claims, "roles");  // a text, or access was refused
  context::Ctx ctx = context::WithValue(rest::GetContext(r), UserKey(), sub ? *sub : std::string());
  ctx = context::WithValue(ctx, RoleKey(), role ? *role : std::string());
  rest::SetContext(r, std::move(ctx));
  return nullptr;
}

// next behind the token check under rules.
http::Handler checkToken(std::shared_ptr<const RulesTable> rules, http::Handler next) {
  return [rules = std::move(rules), next = std::move(next)](http::ResponseWriter& w,
                                                            http::Request& r) {
    const std::string url = requestURL(r);
    // Formatted only when a line is written.
    const auto logged = [&url] { return LoggedURL{errors::Clip(detail::redactAccessToken(url))}; };
    if (clog::Enabled(clog::Level::Debug)) kLog.Debug(logged());
    if (ctserr::Error outcome = checkRequest(*rules, w, r, url)) {
      if (clog::Enabled(clog::Level::Error)) kLog.Error(logged(), outcome);
      rest::SetRestHandlerError(r, std::move(outcome));
      return;
    }
    r.BodyChecked();
    next(w, r);
  };
}

}  // namespace

rest::Adapter ValidateAuthToken(RulesTable rules) {
  auto shared = std::make_shared<const RulesTable>(std::move(rules));
  return [shared](http::Handler next) { return checkToken(shared, std::move(next)); };
}

ClaimsResult ValidateReqToken(http::ResponseWriter& /*w*/, http::Request& r) {
  auto [token, err] = extractToken(r);
  if (!err) {
    jwt::ParseResult parsed = jwt::Parse(token, getTokenKey, judgedAt(r));
    if (!parsed.err && parsed.token.Valid) return {std::move(parsed.token.Claims), nullptr};
    err = parsed.err ? parsed.err : errors::New("token is invalid");
  }
  return {{}, ctserr::New(ctserr::ErrTokenInvalidOrExpired, "User provided token invalid", err)};
}

BeforeBody CheckBeforeBody(const http::Request& r) {
  const auto at = judgedAt(r);
  const auto verdict = [at](std::string_view token) {
    return validTyped(token, at) ? BeforeBody::kPasses : BeforeBody::kFails;
  };
  if (std::string auth = r.Header.Get("Authorization"); !auth.empty()) {
    return verdict(bearerToken(std::move(auth)));
  }
  // Otherwise "access_token" as the form lookup finds it: a URL-encoded body's pairs come
  // before the query's (and a body over the form limit has none), a multipart form's after.
  const rest::FormBody form = rest::FormBodyOf(r);
  const bool bodyFirst = form == rest::FormBody::kURLEncoded &&
                         (r.ContentLength < 0 || r.ContentLength <= std::int64_t{rest::kMaxFormSize});
  if (bodyFirst) return BeforeBody::kInBody;
  rest::Form query;
  if (!r.RawQuery.empty()) query.AddEncoded(r.RawQuery);
  if (const std::string_view token = query.Get("access_token"); !token.empty()) {
    return verdict(token);
  }
  return form == rest::FormBody::kMultipart ? BeforeBody::kInBody : BeforeBody::kFails;
}

jwt::KeyResult getTokenKey(const jwt::Token& token) {
  if (!token.HMAC) return {nullptr, errors::New("Unexpected signing method: " + token.Alg)};
  return {productKey(), nullptr};
}

const context::Key& UserKey() {
  static const context::Key key("rest.keystr", "user");
  return key;
}

const context::Key& RoleKey() {
  static const context::Key key("rest.keystr", "role");
  return key;
}

void SetKeySourceForTesting(KeySource source) {
  keySource.store(source, std::memory_order_release);
}

}  // namespace cjwtclient
