/*
 * A byte-at-a-time JSON syntax checker and the three entry points built on it. Step dispatches on
 * the current State in step_; each handler picks the next state and returns an Op that tells the
 * caller what the byte meant. The parseState_ stack records whether each open container expects an
 * object key, an object value or an array element. A syntax error sets step_ to kError and
 * failed_, keeps its text in err_, and makes every later Step return kError. CheckValid, ScanFirst
 * and AppendCompact each build a fresh Scanner, count bytes in its bytes field, and read the Ops
 * differently.
 */
#include "platform/json/scanner.hpp"
#include "platform/text/ascii.hpp"

namespace json::detail {
namespace {

// Arrays and objects nested deeper fail with "exceeded max depth" (Go's limit).
constexpr std::size_t kMaxDepth = 10000;

// Only JSON's four white space bytes count; a form feed or vertical tab is an error outside
// strings.
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The byte a syntax error names, in single quotes, escaped as strconv.Quote escapes the rune of
// that value: 'x', '\'', '"', '\n', '\x01' (Go's quoteChar).
std::string quoteChar(unsigned char c) {
  // A single quote needs a backslash inside the single quotes; a double quote does not.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      // Control bytes and DEL become \x with two lowercase hex digits, e.g. 0x01 gives '\x01'.
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += text::kHexLower[c >> 4];
        s += text::kHexLower[c & 0xf];
      } else if (c < 0x7f) {
        s += static_cast<char>(c);
      } else if (c <= 0xa0 || c == 0xad) {  // not printable in Go
        s += "\\u00";
        s += text::kHexLower[c >> 4];
        s += text::kHexLower[c & 0xf];
      } else {  // U+00A1..U+00FF in UTF-8
        // The byte is taken as a code point and written as two UTF-8 bytes, e.g. 0xE9: 0xC0|3 =
        // 0xC3, then 0x80|0x29 = 0xA9.
        s += static_cast<char>(0xc0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3f));
      }
  }
  s += '\'';
  return s;
}

}  // namespace

// Prepares for a fresh top-level value; bytes is left as it is, so a reused scanner keeps
// counting.
void Scanner::Reset() {
  step_ = State::kBeginValue;
  parseState_.clear();
  err_.clear();
  failed_ = false;
  endTop_ = false;
}

// Produces texts such as "invalid character 'x' looking for beginning of value". The failed_ flag
// is what Eof checks later.
Scanner::Op Scanner::error(unsigned char c, std::string_view context) {
  step_ = State::kError;
  failed_ = true;
  err_ = "invalid character " + quoteChar(c) + " ";
  err_ += context;
  return kError;
}

// The push happens before the check, so the new container counts toward the depth: 10000 nested
// openers pass and the 10001st fails.
Scanner::Op Scanner::push(unsigned char c, Parse p, Op success) {
  parseState_.push_back(p);
  if (parseState_.size() <= kMaxDepth) return success;
  return error(c, "exceeded max depth");
}

// Closing the outermost container finishes the top-level value; otherwise the closed container is
// a finished value inside its parent.
void Scanner::pop() {
  parseState_.pop_back();
  if (parseState_.empty()) {
    step_ = State::kEndTop;
    endTop_ = true;
  } else {
    step_ = State::kEndValue;
  }
}

// '0' gets its own state because a leading zero may not be followed by more digits. Any other byte
// that cannot start a value is an error.
Scanner::Op Scanner::beginValue(unsigned char c) {
  if (isSpace(c)) return kSkipSpace;
  switch (c) {
    case '{':
      // After '{' the next byte must be a key string or an immediate '}'.
      step_ = State::kBeginStringOrEmpty;
      return push(c, kParseObjectKey, kBeginObject);
    case '[':
      step_ = State::kBeginValueOrEmpty;
      return push(c, kParseArrayValue, kBeginArray);
    case '"':
      step_ = State::kInString;
      return kBeginLiteral;
    case '-':
      step_ = State::kNeg;
      return kBeginLiteral;
    case '0':
      step_ = State::k0;
      return kBeginLiteral;
    case 't':
      step_ = State::kT;
      return kBeginLiteral;
    case 'f':
      step_ = State::kF;
      return kBeginLiteral;
    case 'n':
      step_ = State::kN;
      return kBeginLiteral;
  }
  if (c >= '1' && c <= '9') {
    step_ = State::k1;
    return kBeginLiteral;
  }
  return error(c, "looking for beginning of value");
}

Scanner::Op Scanner::beginString(unsigned char c) {
  if (isSpace(c)) return kSkipSpace;
  if (c == '"') {
    step_ = State::kInString;
    return kBeginLiteral;
  }
  return error(c, "looking for beginning of object key string");
}

// Called with the first byte after a value. With an empty stack that byte follows the top-level
// value and goes to endTop.
Scanner::Op Scanner::endValue(unsigned char c) {
  if (parseState_.empty()) {
    step_ = State::kEndTop;
    endTop_ = true;
    return endTop(c);
  }
  if (isSpace(c)) {
    step_ = State::kEndValue;
    return kSkipSpace;
  }
  switch (parseState_.back()) {
    case kParseObjectKey:
      if (c == ':') {
        // The ':' turns the top entry from key to value, so the following ',' or '}' is checked as
        // ending a pair.
        parseState_.back() = kParseObjectValue;
        step_ = State::kBeginValue;
        return kObjectKey;
      }
      return error(c, "after object key");
    case kParseObjectValue:
      if (c == ',') {
        // A ',' after a pair turns the entry back to key, and the next value must be a string.
        parseState_.back() = kParseObjectKey;
        step_ = State::kBeginString;
        return kObjectValue;
      }
      if (c == '}') {
        pop();
        return kEndObject;
      }
      return error(c, "after object key:value pair");
    case kParseArrayValue:
      if (c == ',') {
        step_ = State::kBeginValue;
        return kArrayValue;
      }
      if (c == ']') {
        pop();
        return kEndArray;
      }
      return error(c, "after array element");
  }
  return error(c, "");
}

Scanner::Op Scanner::endTop(unsigned char c) {
  // The value is complete either way; a non-space byte is reported at end of input.
  if (!isSpace(c)) error(c, "after top-level value");
  return kEnd;
}

// The integer part has ended; '.' or an exponent may continue the number. Any other byte ends it
// and goes through endValue, e.g. the ',' in "0,".
Scanner::Op Scanner::number0(unsigned char c) {
  if (c == '.') {
    step_ = State::kDot;
    return kContinue;
  }
  if (c == 'e' || c == 'E') {
    step_ = State::kE;
    return kContinue;
  }
  return endValue(c);
}

Scanner::Op Scanner::eSign(unsigned char c) {
  if (isDigit(c)) {
    step_ = State::kE0;
    return kContinue;
  }
  return error(c, "in exponent of numeric literal");
}

// Checks one expected letter of true, false or null; the last letter moves straight to kEndValue.
Scanner::Op Scanner::literal(unsigned char c, char want, State next, const char* context) {
  if (c == static_cast<unsigned char>(want)) {
    step_ = next;
    return kContinue;
  }
  return error(c, context);
}

Scanner::Op Scanner::Step(unsigned char c) {
  switch (step_) {
    case State::kBeginValueOrEmpty:
      if (isSpace(c)) return kSkipSpace;
      // For "[]" the ']' goes straight to endValue, whose array entry pops on ']'.
      if (c == ']') return endValue(c);
      return beginValue(c);
    case State::kBeginValue:
      return beginValue(c);
    case State::kBeginStringOrEmpty:
      if (isSpace(c)) return kSkipSpace;
      if (c == '}') {
        // For "{}" the entry becomes object value, because endValue accepts '}' only in that
        // state; as a key entry it would reject it.
        parseState_.back() = kParseObjectValue;
        return endValue(c);
      }
      return beginString(c);
    case State::kBeginString:
      return beginString(c);
    case State::kEndValue:
      return endValue(c);
    case State::kEndTop:
      return endTop(c);
    case State::kInString:
      if (c == '"') {
        step_ = State::kEndValue;
        return kContinue;
      }
      if (c == '\\') {
        step_ = State::kInStringEsc;
        return kContinue;
      }
      // Raw bytes below 0x20 are refused in strings. Bytes of 0x80 and above pass unchecked here.
      if (c < 0x20) return error(c, "in string literal");
      return kContinue;
    case State::kInStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          step_ = State::kInString;
          return kContinue;
        case 'u':
          step_ = State::kInStringEscU;
          return kContinue;
      }
      return error(c, "in string escape code");
    case State::kInStringEscU:
    case State::kInStringEscU1:
    case State::kInStringEscU12:
    case State::kInStringEscU123:
      if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
      step_ = step_ == State::kInStringEscU123 ? State::kInString
                                               : static_cast<State>(static_cast<int>(step_) + 1);
      return kContinue;
    case State::kNeg:
      if (c == '0') {
        step_ = State::k0;
        return kContinue;
      }
      if (c >= '1' && c <= '9') {
        step_ = State::k1;
        return kContinue;
      }
      return error(c, "in numeric literal");
    // Further digits stay in k1; anything else is handled as in k0.
    case State::k1:
      if (isDigit(c)) return kContinue;
      return number0(c);
    case State::k0:
      return number0(c);
    case State::kDot:
      if (isDigit(c)) {
        step_ = State::kDot0;
        return kContinue;
      }
      return error(c, "after decimal point in numeric literal");
    case State::kDot0:
      if (isDigit(c)) return kContinue;
      if (c == 'e' || c == 'E') {
        step_ = State::kE;
        return kContinue;
      }
      return endValue(c);
    case State::kE:
      // The exponent sign is optional; without it, eSign demands a digit at once.
      if (c == '+' || c == '-') {
        step_ = State::kESign;
        return kContinue;
      }
      return eSign(c);
    case State::kESign:
      return eSign(c);
    case State::kE0:
      if (isDigit(c)) return kContinue;
      return endValue(c);
    case State::kT:
      return literal(c, 'r', State::kTr, "in literal true (expecting 'r')");
    case State::kTr:
      return literal(c, 'u', State::kTru, "in literal true (expecting 'u')");
    case State::kTru:
      return literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')");
    case State::kF:
      return literal(c, 'a', State::kFa, "in literal false (expecting 'a')");
    case State::kFa:
      return literal(c, 'l', State::kFal, "in literal false (expecting 'l')");
    case State::kFal:
      return literal(c, 's', State::kFals, "in literal false (expecting 's')");
    case State::kFals:
      return literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')");
    case State::kN:
      return literal(c, 'u', State::kNu, "in literal null (expecting 'u')");
    case State::kNu:
      return literal(c, 'l', State::kNul, "in literal null (expecting 'l')");
    case State::kNul:
      return literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')");
    // kError is sticky: every byte after an error returns kError without touching err_.
    case State::kError:
      return kError;
  }
  return kError;
}

// A number at the end of input has no closing byte, so one space is stepped to finish it. "12"
// goes k1, then number0, endValue, endTop, and ends with kEnd.
Scanner::Op Scanner::Eof() {
  if (failed_) return kError;
  if (endTop_) return kEnd;
  Step(' ');
  if (endTop_) return kEnd;
  // A message set by that space is kept, e.g. "1." reports the decimal-point error rather than the
  // end of input.
  if (!failed_) {
    failed_ = true;
    err_ = "unexpected end of JSON input";
  }
  return kError;
}

// bytes is incremented before each Step, so offset counts the failing byte too. An error found
// only at the end gives the full length.
std::string CheckValid(std::string_view data, std::int64_t* offset) {
  Scanner s;
  bool failed = false;
  for (unsigned char c : data) {
    ++s.bytes;
    // Trailing garbage such as "1 x" sets failed_ while endTop returns kEnd. The byte after it
    // then returns kError, or, when it is the last byte, Eof reports it.
    if (s.Step(c) == Scanner::kError) {
      failed = true;
      break;
    }
  }
  if (!failed && s.Eof() != Scanner::kError) return {};
  if (offset) *offset = s.bytes;
  return s.err();
}

FirstValue ScanFirst(std::string_view data) {
  Scanner s;
  for (std::size_t i = 0; i < data.size(); ++i) {
    ++s.bytes;
    switch (s.Step(static_cast<unsigned char>(data[i]))) {
      // kEnd means this byte already lies past the value, e.g. in "1 2" the space at index 1 gives
      // end 1.
      case Scanner::kEnd:  // the value ended before this byte
        return {i, {}, 0};
      case Scanner::kEndObject:
      case Scanner::kEndArray:
        // A closing bracket may end the value; one space tells without reading further.
        if (s.Step(' ') == Scanner::kEnd) return {i + 1, {}, 0};
        break;
      case Scanner::kError:
        // The offset includes the byte that failed.
        return {0, s.err(), s.bytes};
      default:
        break;
    }
  }
  // The input ran out inside a value that needs a following byte to end, such as a number or a
  // just-completed literal: "123" gives end 3.
  if (s.Step(' ') == Scanner::kEnd) return {data.size(), {}, 0};
  // Empty or all-space input gives "EOF"; input cut short inside a value gives "unexpected EOF".
  for (unsigned char c : data) {
    if (!isSpace(c)) return {0, "unexpected EOF", s.bytes};
  }
  return {0, "EOF", s.bytes};
}

std::string AppendCompact(std::string& out, std::string_view src) {
  // The starting length is kept so that a syntax error can remove everything this call appended.
  const std::size_t origLen = out.size();
  Scanner scan;
  std::size_t start = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '<' || c == '>' || c == '&') {
      if (start < i) out.append(src, start, i - start);
      out += "\\u00";
      out += text::kHexLower[c >> 4];
      out += text::kHexLower[c & 0xf];
      start = i + 1;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; the low nibble of the third byte gives the
    // final 8 or 9. The two continuation bytes are still stepped, inside a string, so start stays
    // past them.
    if (c == 0xe2 && i + 2 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xa8) {
      if (start < i) out.append(src, start, i - start);
      out += "\\u202";
      out += text::kHexLower[src[i + 2] & 0xf];
      start = i + 3;
    }
    const Scanner::Op v = scan.Step(c);
    // Relies on kSkipSpace, kEnd and kError being the last three Ops. A skipped space, or the byte
    // after the top-level value, is dropped by flushing up to i and moving start past it.
    if (v >= Scanner::kSkipSpace) {
      // Stops at the first error; Eof then returns kError because failed_ is set.
      if (v == Scanner::kError) break;
      if (start < i) out.append(src, start, i - start);
      start = i + 1;
    }
  }
  // Truncate back so that a failed call leaves out as it was.
  if (scan.Eof() == Scanner::kError) {
    out.resize(origLen);
    return scan.err();
  }
  // Copies the tail after the last dropped or escaped byte.
  if (start < src.size()) out.append(src, start, std::string_view::npos);
  return {};
}

}  // namespace json::detail
