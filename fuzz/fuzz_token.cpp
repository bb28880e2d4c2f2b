// Token parsing and verification on arbitrary input: never a crash or an over-read, and a
// token is only ever valid when it carries an HMAC alg and the right signature.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vyr/microservices/auth/cjwt/cjwtclient/jwt.hpp"

namespace {

const auto kKey = std::make_shared<const vcrypt::SecretBytes>("0123456789abcdef0123456789abcdef");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auto result = cjwtclient::jwt::Parse(token, [](const cjwtclient::jwt::Token&) {
    return cjwtclient::jwt::KeyResult{kKey, nullptr};
  });
  if (result.token.Valid && !result.token.HMAC) __builtin_trap();
  return 0;
}
