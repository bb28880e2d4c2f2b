#pragma once
// Tokens minted in the tests with OpenSSL HMAC, so that any header, payload and key can be
// signed, forged ones included.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace jwttest {

inline std::string B64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

inline std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// header.payload signed with HMAC-md under key, whatever the header's "alg" says.
inline std::string Mint(std::string_view header, std::string_view payload, std::string_view key,
                        const EVP_MD* md = EVP_sha256()) {
  const std::string signing = B64(header) + "." + B64(payload);
  return signing + "." + B64(Mac(md, key, signing));
}

inline std::string Header(std::string_view alg) {
  return R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})";
}

// Whole seconds of the Unix clock, offset by delta.
inline std::int64_t UnixNow(std::int64_t delta = 0) {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + delta;
}

}  // namespace jwttest
