// token: a JSON Web Token signed with HMAC under the product key, as the service's token check
// reads it ("type", "roles", "sub", optional "exp" and "nbf").

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"
#include "tools/dashctl/cli.hpp"
#include "tools/dashctl/commands.hpp"

namespace dashctl {

namespace {

// Only --role is repeatable. --roles-list and --no-exp are switches that take no value.
constexpr FlagSpec kTokenFlags[] = {
    {"key-file"},
    {"alg"},
    {"type"},
    {"role", true, true},
    {"roles-list", false},
    {"sub"},
    {"exp"},
    {"exp-at"},
    {"nbf"},
    {"nbf-at"},
    {"claims-json"},
    {"no-exp", false},
};

// A token lives an hour unless asked otherwise: one that never expires is a choice.
constexpr std::int64_t kDefaultLifetime = 3600;

constexpr const char* kTokenHelp =
    "Usage: dashctl token --key-file F [--alg HS256|HS384|HS512] --type T --role R [--role R2 "
    "...]\n"
    "                     [--roles-list] --sub S [--exp SECONDS | --exp-at EPOCH | --no-exp]\n"
    "                     [--nbf SECONDS | --nbf-at EPOCH] [--claims-json '{...}']\n"
    "\n"
    "Prints a JWT signed with HMAC under the product key.\n"
    "\n"
    "  --key-file F      the product key, raw bytes\n"
    "  --alg A           HS256 (default), HS384 or HS512\n"
    "  --type T          the \"type\" claim: \"uauth\" (a user) or \"sauth\" (a server)\n"
    "  --role R          the \"roles\" claim: readadmin, executeadmin, rootadmin or server.\n"
    "                    One role is written as a text; repeated, as a list\n"
    "  --roles-list      write \"roles\" as a list even for one role\n"
    "  --sub S           the \"sub\" claim (the user)\n"
    "  --exp SECONDS     \"exp\" this many seconds from now (negative: already expired);\n"
    "                    without --exp, --exp-at or --no-exp the token expires in an hour\n"
    "  --exp-at EPOCH    \"exp\" at this Unix time\n"
    "  --no-exp          no \"exp\": the token never expires\n"
    "  --nbf SECONDS     \"nbf\" this many seconds from now\n"
    "  --nbf-at EPOCH    \"nbf\" at this Unix time\n"
    "  --claims-json J   a JSON object of further claims, applied last: a claim named here\n"
    "                    replaces the one the flags above give\n";

// An --alg name and the OpenSSL digest getter used for the HMAC. The name also goes verbatim into
// the header's "alg".
struct Alg {
  std::string_view name;
  const EVP_MD* (*md)();
};
constexpr Alg kAlgs[] = {{"HS256", EVP_sha256}, {"HS384", EVP_sha384}, {"HS512", EVP_sha512}};

// Parses the whole text as a signed 64-bit number. "-60" passes, while "60s" or an empty value is
// a usage error that names the flag.
std::optional<Failure> parseInt(const Flags& flags, std::string_view name, std::int64_t& out) {
  const std::string text = flags.Get(name);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return UsageError("--" + std::string(name) + " must be a whole number, not \"" + text + "\"");
  }
  return std::nullopt;
}

// A time claim from "--NAME seconds from now" or "--NAME-at epoch", if either is given, else
// fallback seconds from now when there is one.
std::optional<Failure> timeClaim(const Flags& flags, const std::string& name, json::Value& claims,
                                 std::optional<std::int64_t> fallback = std::nullopt) {
  // The relative form is checked before the "-at" form, though runToken's OneOf already rules out
  // giving both. Example: --exp -60 gives now minus 60, already expired; --exp-at 100 gives
  // exactly 100. With neither flag and a fallback of 3600, exp is now plus 3600. Without a
  // fallback, claims is left unchanged.
  const std::string at = name + "-at";
  std::int64_t value = 0;
  // Whole seconds since the Unix epoch from the system clock, read when the claim is built.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  if (flags.Has(name)) {
    if (auto f = parseInt(flags, name, value)) return f;
    value += now();
  } else if (flags.Has(at)) {
    if (auto f = parseInt(flags, at, value)) return f;
  } else if (fallback) {
    value = now() + *fallback;
  } else {
    return std::nullopt;
  }
  claims.Set(name, json::Value(value));
  return std::nullopt;
}

// Claims are built in a fixed order and --claims-json is applied last, so it can replace type,
// sub, roles, exp or nbf. The key file is read only after the claims and header are encoded, so a
// usage error never touches the key.
std::optional<Failure> runToken(const Flags& flags) {
  for (std::string_view name : {"key-file", "type", "role", "sub"}) {
    if (auto f = Require(flags, name)) return f;
  }
  const std::string algName = flags.Has("alg") ? flags.Get("alg") : "HS256";
  const Alg* alg = nullptr;
  // An exact, case-sensitive match, so "hs256" is refused.
  for (const Alg& a : kAlgs) {
    if (a.name == algName) alg = &a;
  }
  if (alg == nullptr)
    return UsageError("--alg must be HS256, HS384 or HS512, not \"" + algName + "\"");

  json::Value claims{json::Value::Object{}};
  claims.Set("type", json::Value(flags.Get("type")));
  claims.Set("sub", json::Value(flags.Get("sub")));
  const std::vector<std::string> roles = flags.All("role");
  // One role becomes a text claim; several roles, or --roles-list, become an array. roles is never
  // empty here because Require checked --role.
  if (roles.size() > 1 || flags.Has("roles-list")) {
    json::Value::Array list(roles.begin(), roles.end());
    claims.Set("roles", json::Value(std::move(list)));
  } else {
    claims.Set("roles", json::Value(roles.front()));
  }
  // These exclusivity checks run after the roles are set but before any time claim is added.
  if (auto f = OneOf(flags, {"exp", "exp-at", "no-exp"}, true)) return f;
  if (auto f = OneOf(flags, {"nbf", "nbf-at"}, true)) return f;
  // With --no-exp the fallback is nullopt, and OneOf has ensured neither --exp nor --exp-at is
  // given, so no "exp" claim is written.
  const bool expires = !flags.Has("no-exp");
  if (auto f = timeClaim(flags, "exp", claims,
                         expires ? std::optional<std::int64_t>(kDefaultLifetime) : std::nullopt)) {
    return f;
  }
  if (auto f = timeClaim(flags, "nbf", claims)) return f;
  if (flags.Has("claims-json")) {
    json::Value extra;
    if (errors::error err = json::Unmarshal(flags.Get("claims-json"), extra)) {
      return UsageError("--claims-json: " + err->Error());
    }
    if (extra.GetObject() == nullptr) return UsageError("--claims-json must hold a JSON object");
    // Each member is moved out of extra, which is not used afterwards. A name already present
    // replaces the claim the flags gave.
    for (json::Value::Member& m : *extra.GetObject()) claims.Set(m.key, std::move(m.value));
  }

  auto [payload, err] = json::Marshal(claims);
  if (err) return Failed("encoding the claims failed: " + err->Error());
  // The header is built by hand. alg is one of the three fixed names, so it needs no escaping.
  const std::string header =
      std::string(R"({"alg":")") + std::string(alg->name) + R"(","typ":"JWT"})";
  // The signing input is the unpadded base64url header and payload joined by a dot, as JWT
  // specifies.
  std::string token = base64::RawURLEncode(header) + "." + base64::RawURLEncode(payload);

  ReadResult key = ReadAll(flags.Get("key-file"));
  if (key.failure) return key.failure;
  // Only an empty key is refused. Any other length is used as the HMAC key as it stands, unlike
  // wrap and seal, which demand 16, 24 or 32 bytes.
  if (key.data.empty()) return Failed("the key file " + flags.Get("key-file") + " is empty");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  const bool signedOK = HMAC(alg->md(), key.data.data(), static_cast<int>(key.data.size()),
                             reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                             mac, &macLen) != nullptr;
  // The key is wiped before the signing result is checked, so it is cleared on both paths.
  os::Wipe(key.data);
  if (!signedOK) return Failed("signing failed");
  token += '.';
  token += base64::RawURLEncode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
  // The token always goes to standard output with a trailing newline; this command has no --out
  // flag.
  token += '\n';
  return WriteOutput("", token);
}

}  // namespace

int Token(std::span<char* const> args) {
  return RunCommand("token", args, kTokenFlags, kTokenHelp, runToken);
}

}  // namespace dashctl
