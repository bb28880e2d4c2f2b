/*
 * Encodes, counts and quotes UTF-8 text on top of the header's DecodeRune, using Go's strconv
 * escape forms. AppendQuoted walks the text rune by rune. Bytes that are not UTF-8 become \xNN,
 * printable runes other than the quote and backslash are copied as they stand, and the rest go to
 * AppendEscapedRune. CanBackquote uses the same decoding to decide whether the text can be shown
 * raw.
 */
#include "platform/utf8/utf8.hpp"

#include <cstdint>

#include "platform/text/ascii.hpp"

namespace utf8 {
namespace {

// Fixed width, lowercase, most significant digit first: appendHex(out, 0x7, 2) writes "07" and
// appendHex(out, 0xe9, 4) writes "00e9".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += text::kHexLower[(v >> shift) & 0xf];
  }
}

bool printable(char32_t r, bool asciiOnly) noexcept {
  return asciiOnly ? r < 0x80 && IsPrint(r) : IsPrint(r);
}

}  // namespace

char* EncodeRune(char* w, char32_t r) noexcept {
  // One to four bytes, chosen by the bounds 0x80, 0x800 and 0x10000.
  if (r < 0x80) {
    *w++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *w++ = static_cast<char>(0xc0 | (r >> 6));
    *w++ = static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    *w++ = static_cast<char>(0xe0 | (r >> 12));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    *w++ = static_cast<char>(0x80 | (r & 0x3f));
  } else {
    *w++ = static_cast<char>(0xf0 | (r >> 18));
    *w++ = static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    *w++ = static_cast<char>(0x80 | (r & 0x3f));
  }
  return w;
}

void AppendRune(std::string& out, char32_t r) {
  // Guards EncodeRune, which takes neither surrogates nor values past MaxRune.
  if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  char buf[4];
  out.append(buf, static_cast<std::size_t>(EncodeRune(buf, r) - buf));
}

std::size_t RuneCount(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    // ASCII bytes skip decoding. A bad byte decodes with width 1, so it counts as one rune.
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).width;
  }
  return n;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Checked before printability, since both the quote and the backslash print.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (printable(r, asciiOnly)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // A control or DEL with no named escape, e.g. 0x1b, becomes \x1b.
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune d = DecodeRune(s, i);
    // Width 1 with RuneError marks a byte that is not UTF-8, shown by its own value. A real U+FFFD
    // in the text decodes with width 3 and is treated as a rune.
    if (d.width == 1 && d.r == RuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (d.r != '"' && d.r != '\\' && printable(d.r, asciiOnly)) {
      out.append(s.substr(i, d.width));  // shown as it stands
    } else {
      AppendEscapedRune(out, d.r, '"', asciiOnly);
    }
    i += d.width;
  }
  out += '"';
}

bool CanBackquote(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Rune d = DecodeRune(s, i);
    i += d.width;
    // Multi-byte runes are allowed, except U+FEFF.
    if (d.width > 1) {
      if (d.r == 0xFEFF) return false;
      continue;
    }
    // A single byte decoding as RuneError is not UTF-8.
    if (d.r == RuneError) return false;
    if ((d.r < ' ' && d.r != '\t') || d.r == '`' || d.r == 0x7F) return false;
  }
  return true;
}

}  // namespace utf8
