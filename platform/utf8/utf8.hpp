#pragma once
// UTF-8 text: decoding as strictly as Go's utf8 package (no overlong forms, no surrogates,
// nothing past U+10FFFF; a bad byte decodes as U+FFFD of width 1), which runes print, and
// quoting with Go's escapes, so that logs, %q and JSON all agree on what a text shows.

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr char32_t RuneError = 0xFFFD;
inline constexpr char32_t MaxRune = 0x10FFFF;

// Length of the valid sequence starting at p (n > 0 bytes available), or 0 when the first
// byte does not start one. The hot loops of the JSON writer and reader call this.
inline std::size_t ValidLength(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  const auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b >= 0xc2 && b <= 0xdf) return cont(1, 0x80, 0xbf) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    const unsigned char lo = b == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    const unsigned char lo = b == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

struct Rune {
  char32_t r;
  std::size_t width;
};

// The rune at s[i] (i < s.size()); an invalid or cut-short sequence is {RuneError, 1}.
inline Rune DecodeRune(std::string_view s, std::size_t i = 0) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  switch (ValidLength(p, s.size() - i)) {
    case 1:
      return {p[0], 1};
    case 2:
      return {char32_t(p[0] & 0x1f) << 6 | (p[1] & 0x3f), 2};
    case 3:
      return {char32_t(p[0] & 0x0f) << 12 | char32_t(p[1] & 0x3f) << 6 | (p[2] & 0x3f), 3};
    case 4:
      return {char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3f) << 12 |
                  char32_t(p[2] & 0x3f) << 6 | (p[3] & 0x3f),
              4};
    default:
      return {RuneError, 1};
  }
}

// Writes r (neither a surrogate nor past MaxRune) at w, at most 4 bytes; returns the end.
char* EncodeRune(char* w, char32_t r) noexcept;

// Appends r encoded; surrogates and values past MaxRune become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Runes in s, each bad byte counting as one.
std::size_t RuneCount(std::string_view s) noexcept;

// Letters, marks, numbers, punctuation, symbols and the ASCII blank: what Go's
// unicode.IsPrint accepts. Quoting shows these as they are and escapes the rest.
bool IsPrint(char32_t r) noexcept;

// Appends s in double quotes with Go's strconv.Quote escapes: \" and \\, \a \b \f \n \r \t \v,
// other controls and bytes that are not UTF-8 as \xNN, other runes that do not print as
// \uNNNN or \UNNNNNNNN. With asciiOnly every non-ASCII rune is escaped (QuoteToASCII).
void AppendQuoted(std::string& out, std::string_view s, bool asciiOnly = false);

// Appends one rune escaped for a text delimited by `quote`: quote itself and the backslash get a
// backslash, the rest is escaped as AppendQuoted escapes it (Go's QuoteRune rules).
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly);

// Whether s can be shown in back quotes unchanged: valid UTF-8 with no back quote, no DEL, no
// control character other than tab and no U+FEFF (Go's strconv.CanBackquote).
bool CanBackquote(std::string_view s) noexcept;

}  // namespace utf8
