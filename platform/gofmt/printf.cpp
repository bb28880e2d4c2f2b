// The printf engine of Go's fmt: format strings and their verbs, flags, width and precision,
// Sprint's spacing, and how each kind of value prints (%v of records, maps, errors, <nil>,
// %!verb(type=value) for a wrong verb).

#include "platform/gofmt/gofmt.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/gofmt/float.hpp"
#include "platform/utf8/utf8.hpp"

namespace gofmt {
namespace {

constexpr std::string_view kNil = "<nil>";

// time.Duration.String.
std::size_t durationText(char (&buf)[32], std::int64_t d) {
  // Digits are written backwards from the end of buf, so w always indexes the first byte of the
  // text so far; the caller reads buf[w, 32) as the result.
  std::size_t w = sizeof buf;
  std::uint64_t u = static_cast<std::uint64_t>(d);
  const bool neg = d < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the most negative int64,
  // which has no positive int64 counterpart.
  if (neg) u = -u;
  // Writes the lowest prec decimal digits of v as a fraction, dropping trailing zeros, and returns
  // the whole part; with no nonzero digit neither digits nor point appear.
  auto fmtFrac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const std::uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  };
  constexpr std::uint64_t kSecond = 1000000000;
  // Durations under one second pick a unit so the whole part stays below 1000: 1500 ns gives prec
  // 3, digits "5", point, whole 1, so "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return w;
    }
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      // The micro sign's two UTF-8 bytes go in last byte first, because the buffer fills from the
      // end.
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    // Nine fraction digits are the nanoseconds; the rest splits into seconds, minutes and hours:
    // 3661500000000 ns prints "1h1m1.5s", and 1500000000 ns prints "1.5s".
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return w;
}

}  // namespace

namespace detail {

// Engine holds Go's fmt printing routines as static members; it is State's friend, so it reads and
// writes flags_, verb_ and out_ directly.
struct Engine {
  // Padding of n bytes: zeros when asked for and allowed, blanks otherwise.
  static void writePadding(State& st, int n, bool allowZero = true) {
    if (n <= 0) return;
    // A '-' flag pads on the right, where zeros would change the number's value, so it forces
    // blanks.
    const bool zero = allowZero && st.flags_.zero && !st.flags_.minus;
    st.out_.append(static_cast<std::size_t>(n), zero ? '0' : ' ');
  }

  // Pads s to the width with blanks (zeros when the flag allows), on the left or with '-' on
  // the right; width counts runes, not bytes (Go's fmt.pad).
  static void pad(State& st, std::string_view s, bool allowZero = true) {
    const Flags& f = st.flags_;
    if (!f.widPresent || f.wid == 0) {
      st.out_.append(s);
      return;
    }
    // Width counts runes, so "%5s" of a two-byte "é" adds four blanks, not three.
    const int width = f.wid - static_cast<int>(utf8::RuneCount(s));
    if (!f.minus) {
      writePadding(st, width, allowZero);
      st.out_.append(s);
    } else {
      st.out_.append(s);
      writePadding(st, width, allowZero);
    }
  }

  // pad for text already written at out_[start:].
  static void padTail(State& st, std::size_t start, bool allowZero = true) {
    const Flags& f = st.flags_;
    if (!f.widPresent || f.wid == 0) return;
    const int width =
        f.wid - static_cast<int>(utf8::RuneCount(std::string_view(st.out_).substr(start)));
    if (width <= 0) return;
    if (f.minus) {
      writePadding(st, width, allowZero);
    } else {
      const bool zero = allowZero && f.zero;
      // Right-aligned padding has to go in front of text that is already written, so it is
      // inserted at start rather than appended.
      st.out_.insert(start, static_cast<std::size_t>(width), zero ? '0' : ' ');
    }
  }

  // Precision caps the text in runes, not bytes: "%.2s" of "héllo" keeps "hé", three bytes, and
  // never cuts a multi-byte rune.
  static std::string_view truncate(const State& st, std::string_view s) {
    if (!st.flags_.precPresent) return s;
    int n = st.flags_.prec;
    for (std::size_t i = 0; i < s.size();) {
      if (n-- <= 0) return s.substr(0, i);
      i += utf8::DecodeRune(s, i).width;
    }
    return s;
  }

  static void fmtS(State& st, std::string_view s) { pad(st, truncate(st, s)); }

  static void fmtSx(State& st, std::string_view s, const char* digits) {
    const Flags& f = st.flags_;
    std::size_t length = s.size();
    if (f.precPresent && static_cast<std::size_t>(f.prec) < length)
      length = static_cast<std::size_t>(f.prec);
    // Each byte prints as two hex digits. "% #x" of "ab" is 4 digits doubled to 8 by the prefixes,
    // plus one separator, so 9 wide: "0x61 0x62".
    int width = static_cast<int>(2 * length);
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      // An empty string prints only the padding, even with '#'.
      if (f.widPresent) writePadding(st, f.wid);
      return;
    }
    if (f.widPresent && f.wid > width && !f.minus) writePadding(st, f.wid - width);
    std::string& out = st.out_;
    if (f.sharp) {
      out.push_back('0');
      // Entry 16 of the digit table is the prefix letter printed after '0', so the prefix follows
      // the verb's case.
      out.push_back(digits[16]);
    }
    for (std::size_t i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        out.push_back(' ');
        if (f.sharp) {
          out.push_back('0');
          out.push_back(digits[16]);
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
    if (f.widPresent && f.wid > width && f.minus) writePadding(st, f.wid - width);
  }

  static void fmtQ(State& st, std::string_view s) {
    s = truncate(st, s);
    const std::size_t start = st.out_.size();
    // '#' prints the text raw between backquotes when it can be; otherwise it is quoted with
    // escapes, and '+' is passed on to the quoting.
    if (st.flags_.sharp && utf8::CanBackquote(s)) {
      st.out_.push_back('`');
      st.out_.append(s);
      st.out_.push_back('`');
    } else {
      utf8::AppendQuoted(st.out_, s, st.flags_.plus);
    }
    padTail(st, start);
  }

  static void fmtString(State& st, std::string_view s) {
    switch (st.verb_) {
      case 'v':
        // sharpV comes from "%#v", which prints strings quoted, as Go syntax.
        if (st.flags_.sharpV)
          fmtQ(st, s);
        else
          fmtS(st, s);
        return;
      case 's':
        fmtS(st, s);
        return;
      case 'x':
        fmtSx(st, s, kLowerDigits);
        return;
      case 'X':
        fmtSx(st, s, kUpperDigits);
        return;
      case 'q':
        fmtQ(st, s);
        return;
      default:
        st.BadVerb();
        return;
    }
  }

  // u in base 2, 8, 10 or 16 with its sign, at least precision digits, the '#' prefix (0, 0x,
  // 0b) and '+' or ' ' flags, then padded to the width (Go's fmt.fmtInteger).
  static void fmtInteger(State& st, std::uint64_t u, int base, bool isSigned, char32_t verb,
                         const char* digits) {
    const Flags& f = st.flags_;
    // Signed values arrive as their two's-complement bits, so the sign is read by reinterpreting u
    // and the magnitude is taken by unsigned negation.
    const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
    if (negative) u = 0 - u;
    int prec = 0;
    if (f.precPresent) {
      prec = f.prec;
      // Precision 0 and value 0 print nothing but the padding.
      if (prec == 0 && u == 0) {
        // Go prints nothing for a zero with precision 0, for example "%.0d" of 0; only the width,
        // in blanks, is written.
        writePadding(st, f.wid, false);
        return;
      }
    } else if (f.zero && !f.minus && f.widPresent) {
      // A '0' flag without precision becomes a minimum digit count, one less when a sign takes a
      // column: "%05d" of -42 gives "-0042".
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;
    }
    char buf[64];
    char* const end = buf + sizeof buf;
    char* p = end;
    do {
      *--p = digits[u % static_cast<unsigned>(base)];
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    const int numDigits = static_cast<int>(end - p);
    const int zeros = prec > numDigits ? prec - numDigits : 0;

    char prefix[8];
    int np = 0;
    if (negative)
      prefix[np++] = '-';
    else if (f.plus)
      prefix[np++] = '+';
    else if (f.space)
      prefix[np++] = ' ';
    if (verb == 'O') {
      prefix[np++] = '0';
      prefix[np++] = 'o';
    }
    if (f.sharp) {
      if (base == 2) {
        prefix[np++] = '0';
        prefix[np++] = 'b';
      } else if (base == 8) {
        // Octal '#' adds a leading zero only when the digits do not already start with one.
        if (zeros == 0 && *p != '0') prefix[np++] = '0';
      } else if (base == 16) {
        prefix[np++] = '0';
        prefix[np++] = digits[16];
      }
    }
    const int total = np + zeros + numDigits;
    const int padding = f.widPresent ? f.wid - total : 0;
    std::string& out = st.out_;
    // Zero padding already went into zeros through prec, so what is left of the width is always
    // blanks.
    if (!f.minus && padding > 0) out.append(static_cast<std::size_t>(padding), ' ');
    out.append(prefix, static_cast<std::size_t>(np));
    out.append(static_cast<std::size_t>(zeros), '0');
    out.append(p, static_cast<std::size_t>(numDigits));
    if (f.minus && padding > 0) out.append(static_cast<std::size_t>(padding), ' ');
  }

  static void fmt0x64(State& st, std::uint64_t v, bool leading0x) {
    const bool sharp = st.flags_.sharp;
    // The '#' flag is borrowed for the 0x prefix and then restored, so later values keep the
    // directive's own flag.
    st.flags_.sharp = leading0x;
    fmtInteger(st, v, 16, false, 'v', kLowerDigits);
    st.flags_.sharp = sharp;
  }

  static void fmtC(State& st, std::uint64_t c) {
    const char32_t r = c > utf8::MaxRune ? utf8::RuneError : static_cast<char32_t>(c);
    const std::size_t start = st.out_.size();
    utf8::AppendRune(st.out_, r);
    padTail(st, start);
  }

  static void fmtQc(State& st, std::uint64_t c) {
    char32_t r = c > utf8::MaxRune ? utf8::RuneError : static_cast<char32_t>(c);
    // Surrogate code points are not valid runes, so "%q" prints them as the replacement character,
    // as it does values above MaxRune.
    if (r >= 0xD800 && r <= 0xDFFF) r = utf8::RuneError;
    const std::size_t start = st.out_.size();
    st.out_.push_back('\'');
    utf8::AppendEscapedRune(st.out_, r, '\'', st.flags_.plus);
    st.out_.push_back('\'');
    padTail(st, start);
  }

  static void fmtUnicode(State& st, std::uint64_t u) {
    const Flags& f = st.flags_;
    int prec = 4;
    // At least four hex digits: 0x41 prints "U+0041", and "%#U" adds " 'A'" when the rune is
    // printable.
    if (f.precPresent && f.prec > 4) prec = f.prec;
    char hex[16];
    int n = 0;
    for (std::uint64_t v = u;; v >>= 4) {
      hex[n++] = kUpperDigits[v & 0xF];
      if (v < 16) break;
    }
    const std::size_t start = st.out_.size();
    st.out_.append("U+");
    if (prec > n) st.out_.append(static_cast<std::size_t>(prec - n), '0');
    while (n > 0) st.out_.push_back(hex[--n]);
    if (f.sharp && u <= utf8::MaxRune && utf8::IsPrint(static_cast<char32_t>(u))) {
      st.out_.append(" '");
      utf8::AppendRune(st.out_, static_cast<char32_t>(u));
      st.out_.push_back('\'');
    }
    padTail(st, start, false);
  }

  static void fmtIntegerVerb(State& st, std::uint64_t v, bool isSigned) {
    switch (st.verb_) {
      case 'v':
        // "%#v" writes an unsigned integer as Go syntax in hex with 0x; signed integers stay
        // decimal.
        if (st.flags_.sharpV && !isSigned)
          fmt0x64(st, v, true);
        else
          fmtInteger(st, v, 10, isSigned, 'v', kLowerDigits);
        return;
      case 'd':
        fmtInteger(st, v, 10, isSigned, 'd', kLowerDigits);
        return;
      case 'b':
        fmtInteger(st, v, 2, isSigned, 'b', kLowerDigits);
        return;
      case 'o':
      case 'O':
        fmtInteger(st, v, 8, isSigned, st.verb_, kLowerDigits);
        return;
      case 'x':
        fmtInteger(st, v, 16, isSigned, 'x', kLowerDigits);
        return;
      case 'X':
        fmtInteger(st, v, 16, isSigned, 'X', kUpperDigits);
        return;
      case 'c':
        fmtC(st, v);
        return;
      case 'q':
        fmtQc(st, v);
        return;
      case 'U':
        fmtUnicode(st, v);
        return;
      default:
        st.BadVerb();
        return;
    }
  }

  // v in the verb's layout with the directive's flags, precision and width applied (Go's
  // fmt.fmtFloat), working on the number once written at out_[start:], whose first byte is
  // the sign ('+' standing for none).
  static void fmtFloat(State& st, double v, int bits, char verb, int prec) {
    const Flags& f = st.flags_;
    if (f.precPresent) prec = f.prec;
    std::string& out = st.out_;
    const std::size_t start = out.size();
    // A placeholder sign byte is written first so that every number has a sign column at start; it
    // is removed when the formatted number brings its own sign.
    out.push_back('+');
    appendFloat(out, v, verb, prec, bits);
    if (out[start + 1] == '-' || out[start + 1] == '+')
      out.erase(start, 1);
    else
      out[start] = '+';
    // The ' ' flag shows as a blank in the sign column for non-negative numbers unless '+' asked
    // for a plus.
    if (f.space && out[start] == '+' && !f.plus) out[start] = ' ';
    // Infinities and NaN are not numbers to pad with zeros.
    if (out[start + 1] == 'I' || out[start + 1] == 'N') {
      // NaN has no sign, so its column is dropped unless a '+' or ' ' flag asked for one.
      if (out[start + 1] == 'N' && !f.space && !f.plus) out.erase(start, 1);
      padTail(st, start, false);
      return;
    }
    if (f.sharp && verb != 'b') sharpFloat(out, start, verb, prec);
    if (f.plus || out[start] != '+') {
      // Zero padding goes between the sign and the digits.
      const int len = static_cast<int>(out.size() - start);
      // "%06.2f" of -1.5 gives "-1.50", five bytes, and one zero goes after the sign: "-01.50".
      if (f.zero && !f.minus && f.widPresent && f.wid > len) {
        out.insert(start + 1, static_cast<std::size_t>(f.wid - len), '0');
        return;
      }
      padTail(st, start);
      return;
    }
    // A plain positive number drops its placeholder sign before padding, so zero padding lands in
    // front of the digits.
    out.erase(start, 1);
    padTail(st, start);
  }

  // %#g and friends keep the point and the trailing zeros.
  static void sharpFloat(std::string& out, std::size_t start, char verb, int prec) {
    int digits = 0;
    // For the %g family, digits is how many significant digits must show (6 for the shortest
    // form); for %e and %f it stays 0, so only the point is added.
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasPoint = false;
    bool sawNonzero = false;
    for (std::size_t i = start + 1; i < out.size(); ++i) {
      const char c = out[i];
      if (c == '.') {
        hasPoint = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent part is cut off and appended again after the point and zeros are added;
        // with %x, 'e' is a hex digit and not an exponent.
        tail.assign(out, i);
        out.resize(i);
        break;
      } else {
        if (c != '0') sawNonzero = true;
        if (sawNonzero) --digits;
      }
    }
    if (!hasPoint) {
      // A lone "0" counts as one significant digit, so "%#g" of 0 gives "0.00000" and "%#g" of 1
      // gives "1.00000".
      if (out.size() - start == 2 && out[start + 1] == '0') --digits;
      out.push_back('.');
    }
    if (digits > 0) out.append(static_cast<std::size_t>(digits), '0');
    out.append(tail);
  }

  static void fmtFloatVerb(State& st, double v, int bits) {
    switch (st.verb_) {
      case 'v':
        // %v is %g with the shortest precision that reads back as the same value (-1).
        fmtFloat(st, v, bits, 'g', -1);
        return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        fmtFloat(st, v, bits, static_cast<char>(st.verb_), -1);
        return;
      case 'f':
      case 'e':
      case 'E':
        fmtFloat(st, v, bits, static_cast<char>(st.verb_), 6);
        return;
      case 'F':
        fmtFloat(st, v, bits, 'f', 6);
        return;
      default:
        st.BadVerb();
        return;
    }
  }

  // A type whose ops has no isNil hook is never nil.
  static bool isNil(const Arg& a) { return a.ops->isNil != nullptr && a.ops->isNil(a.obj); }

  // One top-level argument: nil prints "<nil>" under %T and %v and a bad-verb text otherwise;
  // %T prints the type's name, %p the address, %w (Errorf only) an error as %v; every other
  // verb goes to the argument's own formatter.
  static void printArg(State& st, const Arg& a, char32_t verb) {
    // The current argument is kept in the state so that BadVerb, called from deep inside a
    // Formatter, can print the argument's type and value.
    st.cur_ = a.obj;
    st.curOps_ = a.ops;
    st.verb_ = verb;
    st.depth_ = 0;
    if (isNil(a)) {
      if (verb == 'T' || verb == 'v')
        pad(st, kNil);
      else
        st.BadVerb();
      return;
    }
    switch (verb) {
      case 'T': {
        const Flags& f = st.flags_;
        if (!f.widPresent && !f.precPresent) {
          a.ops->typeName(st.out_, a.obj);
        } else {
          std::string name;
          a.ops->typeName(name, a.obj);
          fmtS(st, name);
        }
        return;
      }
      case 'p':
        if (a.ops->address != nullptr) {
          // %p prints 0x and the address; "%#p" drops the 0x.
          fmt0x64(st, reinterpret_cast<std::uintptr_t>(a.ops->address(a.obj)), !st.flags_.sharp);
        } else {
          st.BadVerb();
        }
        return;
      case 'w':
        // %w is only taken in Errorf and only for error arguments; it then prints as %v.
        if (!st.wrapErrs_ || !a.ops->isError) {
          st.BadVerb();
          return;
        }
        st.verb_ = 'v';
        break;
      default:
        break;
    }
    a.ops->format(st, a.obj);
  }

  static void missing(std::string& out, char32_t verb) {
    out.append("%!");
    utf8::AppendRune(out, verb);
    out.append("(MISSING)");
  }

  // Go's parsenum: a width or precision; absurd sizes make the directive end.
  static bool parseNum(std::string_view s, std::size_t& i, int& num) {
    num = 0;
    bool isNum = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // An absurd width or precision makes parseNum return false and move i to the end, so the
      // directive reports %!(NOVERB).
      if (num > 1000000) {
        num = 0;
        i = s.size();
        return false;
      }
      num = num * 10 + (s[i] - '0');
      isNum = true;
    }
    return isNum;
  }

  // Copies format to out, replacing each directive by its argument: flags, argument index,
  // width, precision, verb. A missing argument prints "%!d(MISSING)", a format ending before
  // its verb "%!(NOVERB)", a verb the argument does not take "%!z(type=value)", arguments
  // left over "%!(EXTRA type=value, ...)" (Go's doPrintf texts).
  static void doPrintf(std::string& out, std::string_view format, const Arg* args, std::size_t n,
                       bool wrapErrs) {
    State st(out);
    st.wrapErrs_ = wrapErrs;
    const std::size_t end = format.size();
    std::size_t argNum = 0;
    std::size_t i = 0;
    while (i < end) {
      const std::size_t lasti = i;
      const void* pct = std::memchr(format.data() + i, '%', end - i);
      i = pct != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pct) - format.data())
                         : end;
      out.append(format.data() + lasti, i - lasti);
      if (i >= end) break;
      ++i;

      Flags f;
      for (; i < end; ++i) {
        const char c = format[i];
        if (c == '#')
          f.sharp = true;
        else if (c == '0')
          f.zero = true;
        else if (c == '+')
          f.plus = true;
        else if (c == '-')
          f.minus = true;
        else if (c == ' ')
          f.space = true;
        else
          break;
      }
      f.widPresent = parseNum(format, i, f.wid);
      if (i + 1 < end && format[i] == '.') {
        ++i;
        // Precision counts as present even with no digits, so "%.f" has precision 0.
        parseNum(format, i, f.prec);
        f.precPresent = true;
      }
      if (i >= end) {
        out.append("%!(NOVERB)");
        break;
      }
      const utf8::Rune verb = utf8::DecodeRune(format, i);
      i += verb.width;

      if (verb.r == '%') {
        out.push_back('%');  // takes no operand, ignores width and precision
        continue;
      }
      // Each directive after the arguments run out prints, for example, "%!d(MISSING)" and uses no
      // argument.
      if (argNum >= n) {
        missing(out, verb.r);
        continue;
      }
      // For %v and %w, '+' and '#' mean field names and Go syntax rather than number flags, so
      // they move to plusV and sharpV.
      if (verb.r == 'v' || verb.r == 'w') {
        f.sharpV = f.sharp;
        f.sharp = false;
        f.plusV = f.plus;
        f.plus = false;
      }
      st.flags_ = f;
      printArg(st, args[argNum], verb.r);
      ++argNum;
    }

    if (argNum < n) {
      // Leftover arguments print as plain %v, with no flags left over from the last directive.
      st.flags_ = Flags{};
      out.append("%!(EXTRA ");
      for (std::size_t k = argNum; k < n; ++k) {
        if (k > argNum) out.append(", ");
        if (isNil(args[k])) {
          out.append(kNil);
        } else {
          args[k].ops->typeName(out, args[k].obj);
          out.push_back('=');
          printArg(st, args[k], 'v');
        }
      }
      out.push_back(')');
    }
  }

  // The arguments' %v forms, a blank between two that are not strings.
  static void doPrint(std::string& out, const Arg* args, std::size_t n) {
    State st(out);
    bool prevString = false;
    for (std::size_t k = 0; k < n; ++k) {
      const Arg& a = args[k];
      const bool isString = !isNil(a) && a.ops->isString != nullptr && a.ops->isString(a.obj);
      // Go's Sprint spacing: a blank only between two operands where neither is a string, so ("a",
      // 1, 2, "b") prints "a1 2b".
      if (k > 0 && !isString && !prevString) out.push_back(' ');
      st.flags_ = Flags{};
      printArg(st, a, 'v');
      prevString = isString;
    }
  }

  static void badVerb(State& st) {
    std::string& out = st.out_;
    out.append("%!");
    utf8::AppendRune(out, st.verb_);
    out.push_back('(');
    // A nil value, or no current argument, prints "%!verb(<nil>)".
    if (st.curOps_ == nullptr || (st.curOps_->isNil != nullptr && st.curOps_->isNil(st.cur_))) {
      out.append(kNil);
    } else {
      st.curOps_->typeName(out, st.cur_);
      out.push_back('=');
      // erroring_ guards against recursion: the value is printed once with %v, and a Formatter
      // that calls BadVerb again under it gets '?'.
      if (!st.erroring_) {
        const char32_t verb = st.verb_;
        // The verb and depth are saved and put back so that a bad verb on a nested field does not
        // disturb how the rest of the value prints.
        const int depth = st.depth_;
        st.verb_ = 'v';
        st.depth_ = 0;
        st.erroring_ = true;
        st.curOps_->format(st, st.cur_);
        st.erroring_ = false;
        st.depth_ = depth;
        st.verb_ = verb;
      } else {
        out.push_back('?');  // a Formatter that refuses %v
      }
    }
    out.push_back(')');
  }
};

// Engine's printf routine, reached from the gofmt templates.
void appendf(std::string& out, std::string_view format, const Arg* args, std::size_t n,
             bool wrapErrs) {
  Engine::doPrintf(out, format, args, n, wrapErrs);
}

void appendPrint(std::string& out, const Arg* args, std::size_t n) {
  Engine::doPrint(out, args, n);
}

void formatError(State& st, const errors::ErrorObj* err) {
  if (err == nullptr) {
    st.Write(kNil);  // a nil interface inside a value
    return;
  }
  // Inside a bad-verb form (Erroring) an error prints its raw value instead of its Error() text.
  if (stringVerb(st.Verb()) && !st.Erroring()) {
    st.String(err->Error());
    return;
  }
  // Other verbs show the error's own value. Only errors.New's is known: a pointer to a struct
  // holding the text, &{text} at top level and an address inside other values.
  if (err->TypeName() == "*errors.errorString") {
    if (st.TopLevel()) {
      const std::string text = err->Error();
      st.Write("&{");
      // At top level, "%d" of errors.New("x") prints "&{%!d(string=x)}", since the text is printed
      // as a field with the same verb.
      st.Value(std::string_view(text));
      st.Write('}');
    } else {
      st.Pointer(err);
    }
    return;
  }
  // Other error types print their text inside the bad-verb form, or produce that form themselves
  // otherwise.
  if (st.Erroring())
    st.String(err->Error());
  else
    st.BadVerb();
}

void formatDuration(State& st, std::int64_t ns) {
  // 1500 ns prints "1.5µs" under %v and 1500 under %d.
  if (stringVerb(st.Verb()) && !st.Erroring()) {
    char buf[32];
    const std::size_t w = durationText(buf, ns);
    st.String(std::string_view(buf + w, sizeof buf - w));
  } else {
    st.Int(ns);
  }
}

void sortByKey(const void** items, std::size_t n, bool (*less)(const void*, const void*)) {
  // A stable sort keeps keys that compare equal in the order the map gave them.
  std::stable_sort(items, items + n, less);
}

}  // namespace detail

void State::String(std::string_view s) {
  detail::Engine::fmtString(*this, s);
}

void State::Int(std::int64_t v) {
  detail::Engine::fmtIntegerVerb(*this, static_cast<std::uint64_t>(v), true);
}

void State::Uint(std::uint64_t v) {
  detail::Engine::fmtIntegerVerb(*this, v, false);
}

void State::Float(double v, int bits) {
  detail::Engine::fmtFloatVerb(*this, v, bits);
}

void State::Bool(bool v) {
  // Only %t and %v print a bool; any other verb gives the bad-verb form.
  if (verb_ == 't' || verb_ == 'v')
    detail::Engine::pad(*this, v ? "true" : "false");
  else
    BadVerb();
}

void State::Pointer(const void* p) {
  const auto u = reinterpret_cast<std::uintptr_t>(p);
  switch (verb_) {
    case 'v':
      // A null pointer prints <nil> under %v; %p and the integer verbs print it as 0.
      if (u == 0)
        detail::Engine::pad(*this, kNil);
      else
        detail::Engine::fmt0x64(*this, u, !flags_.sharp);
      return;
    case 'p':
      detail::Engine::fmt0x64(*this, u, !flags_.sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      // Integer verbs print the address as a plain unsigned number, with 0x only under '#' for %x
      // and %X.
      detail::Engine::fmtIntegerVerb(*this, u, false);
      return;
    default:
      BadVerb();
      return;
  }
}

void State::BadVerb() {
  detail::Engine::badVerb(*this);
}

}  // namespace gofmt
