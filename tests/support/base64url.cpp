/*
 * Encodes and decodes unpadded base64url by streaming bits through an accumulator: each byte adds
 * 8 bits and each character takes 6 when encoding, and the reverse when decoding.
 */
#include "tests/support/base64url.hpp"

#include <cstdint>

namespace testsupport {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string Base64url(std::string_view data) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // Only the low bits are ever read, so acc overflowing its 32 bits does no harm.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  // The 2 or 4 leftover bits are shifted up to fill one last character; one byte 0x4D gives T from
  // 010011, then 01 becomes 010000, Q, so "TQ".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

std::optional<std::string> Base64urlDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;  // a lone character holds no whole byte
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits, fewer than 8, are dropped.
  return out;
}

}  // namespace testsupport
