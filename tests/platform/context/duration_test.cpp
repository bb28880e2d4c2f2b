/*
 * Checks duration and time text in Go's forms: DurationString formats signed nanosecond counts,
 * ParseDuration accepts Go's unit grammar and rejects malformed input and anything past the int64
 * nanosecond limits, and TimeString prints a time in the local zone set through TZ, with an
 * optional monotonic offset.
 */
#include "platform/context/duration.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>

#include "tests/support/scoped_env.hpp"

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// These are the limits of an int64 nanosecond count, printed as 2562047h47m16.854775807s and its
// negative one nanosecond further.
constexpr nanoseconds kMax{std::numeric_limits<std::int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<std::int64_t>::min()};

// Below one second the largest unit that keeps a nonzero leading digit is used; from one second up
// the text is hours, minutes and seconds with trailing fraction zeros dropped, so 8m plus 1ns
// prints 8m0.000000001s.
TEST(DurationString, GoForms) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {microseconds(1500), "1.5ms"},
      {microseconds(-1), "-1\u00b5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(context::DurationString(c.d), c.want) << c.want;
}

TEST(ParseDuration, AcceptsGoForms) {
  const struct {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"300ms", milliseconds(300)},
      {"2h45m", hours(2) + minutes(45)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const auto& c : cases) {
    // The cases require exact results: a fraction longer than nanoseconds can hold still lands on
    // the expected count (0.3333333333333333333h gives 20 minutes), and 2^53 + 1 ns, past a
    // double's exact integer range, is kept intact.
    const auto got = context::ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Rejected are a bare number other than 0, a unit or sign without a number, unknown units,
// embedded blanks, and any total one past either int64 limit; 9223372036854775.808us fails even
// though its negative is accepted.
TEST(ParseDuration, RejectsMalformedAndOverflowing) {
  const char* cases[] = {
      "",
      "3",
      "1",
      "-",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1d",
      "1 s",
      "\x85\x85",
      "\xff"
      "ff",
      "\xef\xbf\xbd",
      "9223372036854775810ns",
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "9223372036854776us",
      "3000000h",
      "9223372036854775.808us",
      "9223372036854ms775us808ns",
  };
  for (const char* in : cases) EXPECT_FALSE(context::ParseDuration(in).has_value()) << in;
}

// Each case sets TZ to a POSIX zone string and calls tzset so that local time follows it; POSIX
// offsets count west as positive, so XYZ-2 prints +0200 and ABC+3:30 prints -0330.
TEST(TimeString, LocalZoneFractionAndMonotonicReading) {
  // 2026-12-16 08:30:00 UTC
  const std::chrono::system_clock::time_point base{seconds(1797409800)};
  const struct {
    const char* tz;
    nanoseconds frac;
    // A monotonic offset prints as m= with a sign and nine fraction digits, while the wall-clock
    // fraction drops trailing zeros (.5, .00000001).
    std::optional<nanoseconds> mono;
    const char* want;
  } cases[] = {
      {"UTC", nanoseconds(123456789), seconds(60) + nanoseconds(1),
       "2026-12-16 08:30:00.123456789 +0000 UTC m=+60.000000001"},
      {"UTC", milliseconds(500), std::nullopt, "2026-12-16 08:30:00.5 +0000 UTC"},
      {"UTC", nanoseconds(0), nanoseconds(-1500000000),
       "2026-12-16 08:30:00 +0000 UTC m=-1.500000000"},
      {"XYZ-2", nanoseconds(0), std::nullopt, "2026-12-16 10:30:00 +0200 XYZ"},
      {"ABC+3:30", nanoseconds(10), std::nullopt, "2026-12-16 05:00:00.00000001 -0330 ABC"},
  };
  {
    testsupport::ScopedEnv env;
    for (const auto& c : cases) {
      env.Set("TZ", c.tz);
      tzset();
      EXPECT_EQ(context::TimeString(base + c.frac, c.mono), c.want);
    }
  }
  // tzset runs again after env's scope ends, so the C library's zone follows TZ as it stands then
  // rather than the last case.
  tzset();
}

}  // namespace
