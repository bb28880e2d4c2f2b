#pragma once
// ASCII text helpers that several packages need: letter case, trimming, hex digits and %XX
// escapes. Bytes above 0x7f are never letters, blanks or digits here, so that UTF-8 text
// passes through unchanged whatever the process's locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The blanks of Go's strings.TrimSpace on ASCII text.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// Space and tab: the linear white space of MIME and HTTP header lines.
inline constexpr std::string_view kBlanks = " \t";

// The value of a hex digit (either case), -1 for any other byte.
[[nodiscard]] constexpr int Unhex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] constexpr char ToLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

[[nodiscard]] inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// Whether a and b are the same text but for the case of ASCII letters.
[[nodiscard]] constexpr bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

[[nodiscard]] constexpr std::string_view TrimLeft(std::string_view s,
                                                  std::string_view blanks = kSpace) noexcept {
  const std::size_t b = s.find_first_not_of(blanks);
  return s.substr(b == std::string_view::npos ? s.size() : b);
}

[[nodiscard]] constexpr std::string_view TrimRight(std::string_view s,
                                                   std::string_view blanks = kSpace) noexcept {
  const std::size_t e = s.find_last_not_of(blanks);
  return s.substr(0, e == std::string_view::npos ? 0 : e + 1);
}

[[nodiscard]] constexpr std::string_view Trim(std::string_view s,
                                              std::string_view blanks = kSpace) noexcept {
  return TrimRight(TrimLeft(s, blanks), blanks);
}

// s with every byte that keep refuses written as "%XX" in the given digits (kHexUpper or
// kHexLower).
template <class Keep>
[[nodiscard]] std::string PercentEscape(std::string_view s, Keep keep,
                                        const char* digits = kHexUpper) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
  return out;
}

}  // namespace text
