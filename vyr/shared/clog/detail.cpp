#include "vyr/shared/clog/detail.hpp"

#include <cstdint>

namespace clog::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes the rune at the front of s as Go's utf8.DecodeRuneInString does: width 0 means the
// first byte does not start a valid encoding (overlong forms, surrogates and values above
// U+10FFFF included).
struct Rune {
  char32_t value;
  std::size_t width;
};

Rune decodeRune(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    width = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    width = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    width = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0, 0};
  }
  if (s.size() < width) return {0, 0};
  char32_t r = b0 & (0x7f >> width);
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return {0, 0};
    r = (r << 6) | (b & 0x3f);
  }
  return {r, width};
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

void appendEscaped(std::string& out, char32_t r) {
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
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

bool isIdentChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "operator" starting a name at i (not part of a longer identifier).
bool operatorAt(std::string_view s, std::size_t i) noexcept {
  constexpr std::string_view kOp = "operator";
  if (s.substr(i, kOp.size()) != kOp) return false;
  if (i > 0 && isIdentChar(s[i - 1])) return false;
  return i + kOp.size() >= s.size() || !isIdentChar(s[i + kOp.size()]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (r.width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (IsPrint(r.value)) {
      out.append(s.substr(0, r.width));
    } else {
      appendEscaped(out, r.value);
    }
    s.remove_prefix(r.width);
  }
  out += '"';
}

std::string FunctionName(std::string_view pretty) {
  if (std::size_t with = pretty.find(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  std::string name;
  int angle = 0;
  int paren = 0;
  bool sawParams = false;
  for (std::size_t i = 0; i < pretty.size();) {
    const char c = pretty[i];
    if (paren > 0) {  // inside a parameter list: dropped
      paren += c == '(' ? 1 : c == ')' ? -1 : 0;
      ++i;
      continue;
    }
    if (angle == 0 && operatorAt(pretty, i)) {
      // The operator's own symbol may hold '(', '<' or a blank: copy it up to its parameters.
      std::size_t end = i + 8;
      if (pretty.substr(end, 2) == "()") {
        end += 2;
      } else {
        while (end < pretty.size() && pretty[end] != '(') ++end;
      }
      name.append(pretty.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (angle == 0 && c == '(') {
      paren = 1;
      sawParams = true;
      ++i;
      continue;
    } else if (angle == 0 && c == ' ') {
      if (sawParams) break;  // qualifiers such as "const"
      name.clear();          // what came before was the return type
      ++i;
      continue;
    }
    name += c;
    ++i;
  }
  return name.empty() ? std::string(pretty) : name;
}

}  // namespace clog::detail
