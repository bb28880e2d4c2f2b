/*
 * Prints and parses durations and formats wall-clock times for log text. DurationString writes a
 * duration backwards from the end of a fixed buffer: unit, fraction without trailing zeros, then
 * integer part. ParseDuration reads number-and-unit pieces and sums them as unsigned nanoseconds,
 * capped at 2^63 so that the most negative int64 still fits. TimeString prints a time in the local
 * zone, optionally with a monotonic reading measured from a process-start point that is fixed when
 * the file's statics are set up.
 */
#include "platform/context/duration.hpp"

#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace context {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
// Magnitudes go up to 2^63 so that a negative total can reach int64's minimum; positive totals are
// cut at 2^63 - 1 later.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |min int64|

// Writes the fraction v / 10^prec backwards before `end` without trailing zeros (and without
// the point when it is zero); leaves the integer part in v.
char* putFraction(char* end, std::uint64_t& v, int prec) {
  // Digits come lowest first, so print turns on at the first nonzero digit. For v = 1'500'000 and
  // prec 6, the zeros are skipped, "5" and "." are written, and v ends as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* putInt(char* end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Digits at the front of s, as ParseDuration's integer part reads them; nullopt on overflow.
std::optional<std::uint64_t> leadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying so that x * 10 cannot wrap around uint64.
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Fraction digits: past the precision of 63 bits further digits are read and ignored.
std::uint64_t leadingFraction(std::string_view& s, double& scale) {
  std::uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits past the cap still get consumed, so the unit that follows is found. scale grows only
    // with kept digits, so x / scale is still the fraction read.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

std::optional<std::uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return kSecond;
  if (u == "m") return 60 * kSecond;
  if (u == "h") return 3600 * kSecond;
  return std::nullopt;
}

// Being a function-local static, it is set once even under concurrent first calls.
const std::chrono::steady_clock::time_point& processStart() {
  // One tick before the first reading, so that a reading is never zero.
  static const auto start = std::chrono::steady_clock::now() - std::chrono::nanoseconds(1);
  return start;
}
// Fixes the start when this file's statics are initialized rather than at the first call.
[[maybe_unused]] const auto& kStartAtLoad = processStart();

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  std::array<char, 32> buf;
  char* const end = buf.data() + buf.size();
  char* w = end;
  const bool neg = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  // Unsigned negation yields the magnitude, including 2^63 for the minimum.
  if (neg) u = -u;
  if (u < kSecond) {
    // Under a second the unit shrinks: 1.2ms, 3µs.
    int prec = 0;
    *--w = 's';
    // Zero is special-cased because putFraction would print nothing and putInt "0", giving "0ns".
    if (u == 0) return "0s";
    if (u < 1000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xb5';  // U+00B5, two bytes in UTF-8
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = putFraction(w, u, prec);
    w = putInt(w, u);
  } else {
    *--w = 's';
    w = putFraction(w, u, 9);
    // Seconds keep their full nine-digit fraction, so 3723.5 s prints "1h2m3.5s".
    w = putInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = putInt(w, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days vary in length
        *--w = 'h';
        w = putInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" (also "-0" or "+0") is the only form accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds::zero();
  if (s.empty()) return std::nullopt;
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    const std::size_t before = s.size();
    const auto v0 = leadingInt(s);
    if (!v0) return std::nullopt;
    std::uint64_t v = *v0;
    const bool pre = before != s.size();
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      f = leadingFraction(s, scale);
      post = at != s.size();
    }
    // A dot with no digits on either side, as in "." or ".s", is rejected.
    if (!pre && !post) return std::nullopt;  // ".s"
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;  // missing unit
    const auto unit = unitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return std::nullopt;
    if (v > kLimit / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      // A double is exact enough to the nanosecond for fractions of an hour.
      v +=
          static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    d += v;
    if (d > kLimit) return std::nullopt;
  }
  // d here is at most 2^63, and negating it as unsigned and then casting gives the int64 value,
  // down to the minimum.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(-d));
  if (d > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

std::string TimeString(std::chrono::system_clock::time_point t,
                       std::optional<std::chrono::nanoseconds> monotonic) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  // floor rounds toward negative infinity, so the fraction is never negative, even before the
  // epoch.
  std::uint64_t frac = static_cast<std::uint64_t>((ns - secs).count());
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);

  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(head);

  std::array<char, 16> fbuf;
  char* const fend = fbuf.data() + fbuf.size();
  out.append(putFraction(fend, frac, 9), fend);

  const long offMin = tm.tm_gmtoff / 60;
  // Reduced modulo 100 hours so that the hours always fit in two digits.
  const int absMin = static_cast<int>((offMin < 0 ? -offMin : offMin) % (100 * 60));
  char zone[16];
  std::snprintf(zone, sizeof zone, " %c%02d%02d", offMin < 0 ? '-' : '+', absMin / 60, absMin % 60);
  out += zone;
  out += ' ';
  // A zone without an abbreviation prints its offset again.
  out += (tm.tm_zone != nullptr && *tm.tm_zone != '\0') ? std::string(tm.tm_zone) : zone + 1;

  if (monotonic) {
    std::int64_t m = monotonic->count();
    out += " m=";
    out += m < 0 ? '-' : '+';
    // Negated as unsigned so that the minimum int64 needs no signed negation.
    const std::uint64_t um = m < 0 ? -static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
    char mbuf[48];
    std::snprintf(mbuf, sizeof mbuf, "%llu.%09llu", static_cast<unsigned long long>(um / kSecond),
                  static_cast<unsigned long long>(um % kSecond));
    out += mbuf;
  }
  return out;
}

std::chrono::nanoseconds SinceProcessStart(std::chrono::steady_clock::time_point t) {
  // Because start is one tick before the first reading, any later steady time gives a positive
  // result.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - processStart());
}

}  // namespace context
