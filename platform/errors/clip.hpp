#pragma once
// Text that comes from outside (a request, a peer) bounded before it goes into an error or a
// log line: one request must not be able to write megabytes into either.

#include <cstddef>
#include <string>
#include <string_view>

namespace errors {

inline constexpr std::size_t kClipBytes = 4096;

// s itself when it holds at most max bytes; otherwise its first max bytes (never ending
// inside a UTF-8 sequence) and a visible cut mark that says how much was left out.
[[nodiscard]] inline std::string Clip(std::string_view s, std::size_t max = kClipBytes) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80;
       ++back) {
    --n;
  }
  return std::string(s.substr(0, n)) + "...[" + std::to_string(s.size() - n) + " bytes cut]";
}

}  // namespace errors
