/*
 * Encodes and decodes unpadded URL-safe base64. A 256-entry table built at compile time maps each
 * byte to its six-bit value, or to kBad when the byte is outside the alphabet. The encoder packs
 * three input bytes into 24 bits and emits four characters. The decoder gathers up to four
 * characters into 24 bits and appends the whole bytes they carry.
 */
#include "platform/base64/base64.hpp"

#include <array>

namespace base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char kBad = 0xff;

// Every byte outside the alphabet keeps kBad (0xff), a value no six-bit index can take, so one
// lookup both checks and decodes a character.
constexpr std::array<unsigned char, 256> makeDecodeMap() {
  std::array<unsigned char, 256> map{};
  for (auto& v : map) v = kBad;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
  return map;
}
constexpr auto kDecodeMap = makeDecodeMap();

errors::error corruptInput(std::size_t at) {
  return errors::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string RawURLEncode(std::string_view data) {
  std::string out;
  // Four characters for every three bytes, rounded up: 5 bytes reserve (20 + 2) / 3 = 7.
  out.reserve((data.size() * 4 + 2) / 3);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = unsigned{byte(i)} << 16 | unsigned{byte(i + 1)} << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3f];
  }
  // One leftover byte needs two characters and two leftover bytes need three; "a" (0x61) gives v =
  // 0x610000, so indices 24 and 16, which encode as "YQ".
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = unsigned{byte(i)} << 16;
    if (rest == 2) v |= unsigned{byte(i + 1)} << 8;
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    if (rest == 2) out += kAlphabet[(v >> 6) & 0x3f];
  }
  return out;
}

std::pair<std::string, errors::error> RawURLDecode(std::string_view src) {
  std::string out;
  out.reserve(src.size() * 3 / 4);
  std::size_t si = 0;
  while (si < src.size()) {
    // One quantum: up to four characters, line breaks skipped.
    std::array<unsigned char, 4> dbuf{};
    int dlen = 4;
    for (int j = 0; j < 4; ++j) {
      // Input ends inside a quantum. At slot 0 the input ended cleanly. At slot 1 a single
      // character holds only 6 bits, not a whole byte, so decoding fails at that character. At
      // slot 2 or 3 the quantum is short.
      if (si == src.size()) {
        if (j == 0) return {std::move(out), nullptr};
        if (j == 1) return {std::move(out), corruptInput(si - 1)};
        dlen = j;
        break;
      }
      const auto in = static_cast<unsigned char>(src[si++]);
      const unsigned char v = kDecodeMap[in];
      if (v != kBad) {
        dbuf[static_cast<std::size_t>(j)] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Stepping j back keeps CR and LF from using up one of the four slots.
        --j;
        continue;
      }
      return {std::move(out), corruptInput(si - 1)};
    }
    const unsigned val = unsigned{dbuf[0]} << 18 | unsigned{dbuf[1]} << 12 |
                         unsigned{dbuf[2]} << 6 | unsigned{dbuf[3]};
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    // n characters give n - 1 bytes (4 give 3, 3 give 2, 2 give 1); empty slots stay zero from
    // dbuf{}, and the unused low bits are dropped unchecked.
    out.append(bytes, static_cast<std::size_t>(dlen - 1));
  }
  return {std::move(out), nullptr};
}

}  // namespace base64
