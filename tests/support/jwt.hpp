#pragma once
// Tokens minted in the tests with OpenSSL HMAC, so that any header, payload and key can be
// signed, forged ones as easily as genuine ones.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// {"alg":"<alg>","typ":"JWT"}
std::string JwtHeader(std::string_view alg);
// The raw HMAC-md of data under key.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data);
// header.payload (JSON texts) signed with HMAC-md under key, whatever the header's "alg" says.
std::string Mint(std::string_view header, std::string_view payload, std::string_view key,
                 const EVP_MD* md = EVP_sha256());
// A genuine HS256 token of payload under key.
std::string Jwt(std::string_view payload, std::string_view key);
// Whole seconds of the Unix clock, offset by delta.
std::int64_t UnixNow(std::int64_t delta = 0);

}  // namespace testsupport
