#pragma once
// Internal to gofmt: strconv's float formatting, which the printf engine (printf.cpp) calls
// for %b %e %E %f %F %g %G %x %X, and the digit tables both use.

#include <string>

namespace gofmt::detail {

inline constexpr char kLowerDigits[] = "0123456789abcdefx";
inline constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// strconv.AppendFloat(out, v, fmt, prec, bits): v as a float of bits 32 or 64, in format
// fmt ('b', 'e', 'E', 'f', 'g', 'G', 'x' or 'X'); prec -1 asks for the fewest digits that
// read back as v.
void appendFloat(std::string& out, double v, char fmt, int prec, int bits);

}  // namespace gofmt::detail
