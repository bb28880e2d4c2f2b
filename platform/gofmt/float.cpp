// Float formatting as Go's strconv does it: the digits (the shortest that read back, or
// correctly rounded to a precision) and their %b, %e, %f, %g and %x layouts.

#include "platform/gofmt/float.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace gofmt::detail {
namespace {

// The digits of a decimal number: value = 0.d[0]d[1]... * 10^dp; no digits for zero.
struct Decimal {
  // Digits land in buf unless precisionDigits needs more room, then in big; d points at whichever
  // holds them, nd counts them and dp places the decimal point.
  char buf[40];
  std::string big;
  const char* d = buf;
  int nd = 0;
  int dp = 0;
};

// Fills dec from std::to_chars' scientific form ("d.ddde+XX").
void parseScientific(Decimal& dec, char* first, char* last, bool trimZeros) {
  // Trace: "1.2345e+02" finds e, reads exponent 2, shifts "2345" left over the point so first
  // holds "12345", and sets nd 5, dp 3, i.e. 0.12345 * 10^3 = 123.45.
  char* e = std::find(first, last, 'e');
  int exp = 0;
  const char* expStart = e + 1;
  if (*expStart == '+') ++expStart;
  std::from_chars(expStart, last, exp);
  // Drop the point: digits are first[0] and first[2..e).
  char* w = first + 1;
  if (w < e && *w == '.') {
    std::memmove(w, w + 1, static_cast<std::size_t>(e - w - 1));
    --e;
  }
  int nd = static_cast<int>(e - first);
  // Only precisionDigits trims: a fixed precision pads with zeros, so "1.500e+00" becomes digits
  // "15", and the layouts pad back as needed.
  if (trimZeros) {
    while (nd > 0 && first[nd - 1] == '0') --nd;
  }
  dec.d = first;
  dec.nd = nd;
  dec.dp = exp + 1;
  // Zero arrives as "0e+00", or with every zero trimmed away, and becomes no digits and dp 0,
  // which the layouts test as nd == 0.
  if (nd == 0 || (nd == 1 && first[0] == '0')) {
    dec.nd = 0;
    dec.dp = 0;
  }
}

std::to_chars_result floatToChars(char* first, char* last, double a, int bits) {
  // Narrowing to float first makes the digits the float's: 0.1f widened is 0.10000000149011612 as
  // a double, but its shortest float form is "1e-01".
  if (bits == 32)
    return std::to_chars(first, last, static_cast<float>(a), std::chars_format::scientific);
  return std::to_chars(first, last, a, std::chars_format::scientific);
}

std::to_chars_result floatToChars(char* first, char* last, double a, int bits,
                                  std::chars_format fmt, int prec) {
  if (bits == 32) return std::to_chars(first, last, static_cast<float>(a), fmt, prec);
  return std::to_chars(first, last, a, fmt, prec);
}

// Shortest digits that read back as the same float (bits 32 or 64).
void shortestDigits(Decimal& dec, double a, int bits) {
  auto r = floatToChars(dec.buf, dec.buf + sizeof dec.buf, a, bits);
  parseScientific(dec, dec.buf, r.ptr, false);
}

// The value correctly rounded to prec significant digits, trailing zeros dropped.
void precisionDigits(Decimal& dec, double a, int bits, int prec) {
  char* first = dec.buf;
  std::size_t cap = sizeof dec.buf;
  // When prec plus 16 bytes no longer fits buf, the digits are written into big, and d ends up
  // pointing there.
  if (static_cast<std::size_t>(prec) + 16 > cap) {
    dec.big.resize(static_cast<std::size_t>(prec) + 16);
    first = dec.big.data();
    cap = dec.big.size();
  }
  // Scientific precision counts digits after the point, so prec - 1 plus the leading digit gives
  // prec significant digits: 123.456 at prec 3 gives "1.23e+02".
  auto r = floatToChars(first, first + cap, a, bits, std::chars_format::scientific, prec - 1);
  parseScientific(dec, first, r.ptr, true);
}

// strconv's %e layout: -d.ddddde±dd.
void fmtE(std::string& out, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    // At most prec + 1 digits show, one before the point and prec after; the rest print as zeros,
    // so digits "15" at prec 3 give "1.500".
    const int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, static_cast<std::size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // 0.d... * 10^dp equals d.ddd * 10^(dp-1): digits "15" with dp 1 give exponent 0, and zero
  // prints e+00.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

// strconv's %f layout: -ddddd.ddd.
void fmtF(std::string& out, bool neg, const Decimal& d, int prec) {
  if (neg) out.push_back('-');
  if (d.dp > 0) {
    // Integer part: the digits before the point, padded with zeros when dp passes nd, so digits
    // "12" with dp 4 give "1200".
    const int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<std::size_t>(m));
    out.append(static_cast<std::size_t>(d.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Fraction digit i is digit dp + i - 1, and indices below 0 or past nd print as zeros. For
      // 0.005 (digits "5", dp -2) at prec 3, j runs -2, -1, 0, giving "005".
      const int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

// A float's sign, mantissa (with its leading bit) and unbiased binary exponent.
struct FloatParts {
  bool neg;
  std::uint64_t mant;
  int exp;
  int mantbits;
};

FloatParts floatParts(double v, int bits) {
  const int mantbits = bits == 32 ? 23 : 52;
  const int expbits = bits == 32 ? 8 : 11;
  const int bias = bits == 32 ? -127 : -1023;
  const std::uint64_t b = bits == 32 ? std::bit_cast<std::uint32_t>(static_cast<float>(v))
                                     : std::bit_cast<std::uint64_t>(v);
  FloatParts p{};
  p.neg = (b >> (mantbits + expbits)) != 0;
  p.mantbits = mantbits;
  p.mant = b & ((std::uint64_t{1} << mantbits) - 1);
  const int biased = static_cast<int>((b >> mantbits) & ((1u << expbits) - 1));
  // Biased exponent 0 means a denormal or zero: exponent 1 + bias and no implicit bit. Otherwise
  // the implicit leading 1 is added, so 1.0 as a double gives exp 0 and mant 2^52.
  if (biased == 0) {
    p.exp = 1 + bias;  // denormal
  } else {
    p.exp = biased + bias;
    p.mant |= std::uint64_t{1} << mantbits;
  }
  return p;
}

// strconv's %b: mantissa "p" binary exponent.
void fmtB(std::string& out, double v, int bits) {
  const FloatParts fp = floatParts(v, bits);
  // Lowering the exponent by mantbits makes the value exactly mant * 2^exp: 1.0 prints
  // "4503599627370496p-52".
  const int exp = fp.exp - fp.mantbits;
  if (fp.neg) out.push_back('-');
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, fp.mant);
  out.append(buf, r.ptr);
  out.push_back('p');
  if (exp >= 0) out.push_back('+');
  r = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, r.ptr);
}

// strconv's %x: -0x1.yyyyp±dd.
void fmtX(std::string& out, double v, int prec, char fmt, int bits) {
  const FloatParts fp = floatParts(v, bits);
  std::uint64_t mant = fp.mant;
  int exp = fp.exp;
  const bool neg = fp.neg;
  const int mantbits = fp.mantbits;
  if (mant == 0) exp = 0;
  // The leading bit moves to bit 60, leaving whole 4-bit groups below it for the hex digits; the
  // loop lifts denormals the same way, lowering exp at each step.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    // extra holds the bits below the prec kept hex digits. It rounds up past half (bit 59), and on
    // an exact half only when the last kept bit is odd: half to even.
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // A carry into bit 61 is renormalized: 0x1.f at prec 0 rounds to 2, which prints 0x1p+01.
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperDigits : kLowerDigits;
  if (neg) out.push_back('-');
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp);
  if (exp < 10) out.push_back('0');
  out.append(buf, r.ptr);
}

}  // namespace

// v in format fmt with prec digits (-1: shortest that read back); see float.hpp.
void appendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (fmt == 'b') {
    fmtB(out, v, bits);
    return;
  }
  if (fmt == 'x' || fmt == 'X') {
    fmtX(out, v, prec, fmt, bits);
    return;
  }
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  if (prec >= 0 && (fmt == 'f' || fmt == 'e' || fmt == 'E')) {
    // The C layout is Go's for these; only the digits' source differs, and both are exact.
    const auto cf = fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific;
    const std::size_t need = static_cast<std::size_t>(prec) + (fmt == 'f' ? 330 : 16);
    char small[400];
    std::string big;
    char* first = small;
    if (need > sizeof small) {
      big.resize(need);
      first = big.data();
    }
    auto r = floatToChars(first, first + need, a, bits, cf, prec);
    if (neg) out.push_back('-');
    const std::size_t at = out.size();
    out.append(first, r.ptr);
    if (fmt == 'E')
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), 'e', 'E');
    return;
  }
  Decimal dec;
  const bool shortest = prec < 0;
  // prec is chosen so every shortest digit shows. 123.45 (digits "12345", dp 3) gets e prec 4,
  // giving "1.2345e+02", and f prec 2, giving "123.45"; %g treats all nd digits as significant.
  if (shortest) {
    shortestDigits(dec, a, bits);
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(dec.nd - 1, 0);
        break;
      case 'f':
        prec = std::max(dec.nd - dec.dp, 0);
        break;
      default:
        prec = dec.nd;
        break;
    }
  } else {
    // Fixed-precision e and f returned above, so here %.0g asks for one significant digit.
    if (prec == 0) prec = 1;
    precisionDigits(dec, a, bits, prec);
  }
  if (fmt == 'e' || fmt == 'E') {
    fmtE(out, neg, dec, prec, fmt);
    return;
  }
  if (fmt == 'f') {
    fmtF(out, neg, dec, prec);
    return;
  }
  // %g: %e for large and small exponents, else %f.
  int eprec = prec;
  // With more precision than digits, and every integer digit present, the %e threshold drops to
  // nd; the shortest form always uses 6.
  if (eprec > dec.nd && dec.nd >= dec.dp) eprec = dec.nd;
  if (shortest) eprec = 6;
  const int exp = dec.dp - 1;
  // Shortest 1e21 (dp 22) has exp 21 >= 6 and prints "1e+21"; 0.0001 has exp -4 and prints
  // "0.0001", but 0.00001 prints "1e-05".
  if (exp < -4 || exp >= eprec) {
    if (prec > dec.nd) prec = dec.nd;
    fmtE(out, neg, dec, prec - 1, fmt == 'G' ? 'E' : 'e');
    return;
  }
  // %f takes prec - dp fraction digits: %.3g of 3.14159 has digits "314" and dp 1, so 2 decimals,
  // "3.14".
  if (prec > dec.dp) prec = dec.nd;
  fmtF(out, neg, dec, std::max(prec - dec.dp, 0));
}

}  // namespace gofmt::detail
