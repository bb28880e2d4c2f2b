/*
 * Mints tokens: Mint encodes header and payload with base64::RawURLEncode, joins them with a dot,
 * and appends the encoded HMAC of that text under key; Jwt fixes the header to HS256.
 */
#include "tests/support/jwt.hpp"

#include <openssl/hmac.h>

#include <chrono>

#include "platform/base64/base64.hpp"

namespace testsupport {

std::string JwtHeader(std::string_view alg) {
  return R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})";
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to the digest's size, 32 for SHA-256.
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string Mint(std::string_view header, std::string_view payload, std::string_view key,
                 const EVP_MD* md) {
  const std::string signing = base64::RawURLEncode(header) + "." + base64::RawURLEncode(payload);
  return signing + "." + base64::RawURLEncode(Hmac(md, key, signing));
}

std::string Jwt(std::string_view payload, std::string_view key) {
  return Mint(JwtHeader("HS256"), payload, key);
}

std::int64_t UnixNow(std::int64_t delta) {
  using namespace std::chrono;
  // Seconds are truncated, so UnixNow(-1) is the current whole second minus one.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + delta;
}

}  // namespace testsupport
