/*
 * Checks the platform/sql value layer: how C++ values become a tagged Value with a kind and a
 * printed form, how ConvertAssign scans a Value into a typed destination built by MakeDest, how
 * ParseDateTime reads DATETIME text, and how civil time converts both ways. Each test is
 * table-driven. runConversions scans every source into a value-initialised T and then checks
 * either the result or the exact error text, plus that a failed scan left the destination
 * untouched. timeAt builds each expected instant from calendar fields, so the tables read as dates
 * rather than epoch counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/sql/value.hpp"

namespace {

using namespace std::chrono;
using sql::Value;

// This is the same FromCivil conversion that the Civil test round-trips, so on its own it could
// shift expected and actual alike; the seconds(10) check there pins it to an absolute instant.
sql::Time timeAt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, std::int64_t ns = 0) {
  return sql::FromCivil({y, mo, d, h, mi, s, ns});
}

TEST(Value, BindsCppTypes) {
  struct Case {
    Value v;
    Value::Kind kind;
    std::string text;
  };
  // Half a second past the hour, so the Time row prints a trimmed fraction (.5) and the
  // seconds-cast row prints none.
  const sql::Time t = timeAt(2024, 6, 1, 10, 0, 0, 500'000'000);
  // 4000000000 as uint32 fits in int64 and becomes Int64, while uint64 max does not and stays
  // Uint64. 1e21 prints in exponent form. An empty optional, or a Null wrapper whose valid flag is
  // false, binds as Null even when it holds a value.
  const Case cases[] = {
      {Value(), Value::Kind::Null, "<nil>"},
      {nullptr, Value::Kind::Null, "<nil>"},
      {true, Value::Kind::Bool, "true"},
      {-7, Value::Kind::Int64, "-7"},
      {std::uint32_t{4000000000u}, Value::Kind::Int64, "4000000000"},
      {std::numeric_limits<std::uint64_t>::max(), Value::Kind::Uint64, "18446744073709551615"},
      {1.5, Value::Kind::Double, "1.5"},
      {1e21, Value::Kind::Double, "1e+21"},
      {"lit", Value::Kind::Text, "lit"},
      {std::string("str"), Value::Kind::Text, "str"},
      {std::string_view("view"), Value::Kind::Text, "view"},
      {t, Value::Kind::Time, "2024-06-01 10:00:00.5 +0000 UTC"},
      {time_point_cast<seconds>(t), Value::Kind::Time, "2024-06-01 10:00:00 +0000 UTC"},
      {std::optional<int>(), Value::Kind::Null, "<nil>"},
      {std::optional<int>(3), Value::Kind::Int64, "3"},
      {sql::NullString{"x", false}, Value::Kind::Null, "<nil>"},
      {sql::NullString{"x", true}, Value::Kind::Text, "x"},
      {sql::NullInt64{9, true}, Value::Kind::Int64, "9"},
      {sql::NullTime{t, false}, Value::Kind::Null, "<nil>"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the expected text labels a failing kind check.
    EXPECT_EQ(c.v.kind(), c.kind) << c.text;
    EXPECT_EQ(c.v.String(), c.text);
  }
}

// One conversion: src scanned into a fresh T must give want, or fail with err.
template <class T>
struct Conv {
  Value src;
  T want;
  // An empty string means success is expected; otherwise it holds the exact text that errors::Text
  // must return.
  std::string err;
};

template <class T>
void runConversions(std::initializer_list<Conv<T>> cases) {
  for (const auto& c : cases) {
    // Value-initialised so the failure branch can compare against T{}.
    T got{};
    auto err = sql::ConvertAssign(c.src, sql::MakeDest(&got));
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr) << c.src.String() << ": " << errors::Text(err);
      EXPECT_EQ(got, c.want) << c.src.String();
    } else {
      EXPECT_EQ(errors::Text(err), c.err) << c.src.String();
      // Every failing row, nullable types included, expects the destination to stay at T{}.
      EXPECT_EQ(got, T{}) << "dest changed on failure: " << c.src.String();
    }
  }
}

TEST(ConvertAssign, IntoIntegers) {
  // Text accepts a leading '+', and 3.0 converts. 1.5 is refused as invalid syntax rather than
  // truncated, and uint64 max overflows int64 as out of range.
  runConversions<std::int64_t>({
      {Value(std::int64_t{-5}), -5, ""},
      {Value(std::uint64_t{7}), 7, ""},
      {Value("42"), 42, ""},
      {Value("+42"), 42, ""},
      {Value(3.0), 3, ""},
      {Value(std::numeric_limits<std::uint64_t>::max()), 0,
       "converting driver.Value type uint64 (\"18446744073709551615\") to a int64: value out of "
       "range"},
      {Value("4x"), 0, "converting driver.Value type []uint8 (\"4x\") to a int64: invalid syntax"},
      {Value(1.5), 0, "converting driver.Value type float64 (\"1.5\") to a int64: invalid syntax"},
      {Value(), 0, "converting NULL to int64 is unsupported"},
  });
  // -2147483648 is the int32 minimum and fits; 2147483648 is one past the maximum.
  runConversions<std::int32_t>({
      {Value(std::int64_t{-2147483648LL}), -2147483648, ""},
      {Value(std::int64_t{2147483648LL}), 0,
       "converting driver.Value type int64 (\"2147483648\") to a int32: value out of range"},
  });
  // A negative source is reported as invalid syntax, not out of range, whether it arrives as int64
  // or as text; 4294967296 (2^32) is one past the uint32 maximum.
  runConversions<std::uint32_t>({
      {Value(std::int64_t{4294967295LL}), 4294967295u, ""},
      {Value(std::int64_t{-1}), 0,
       "converting driver.Value type int64 (\"-1\") to a uint32: invalid syntax"},
      {Value("-1"), 0, "converting driver.Value type []uint8 (\"-1\") to a uint32: invalid syntax"},
      {Value("4294967296"), 0,
       "converting driver.Value type []uint8 (\"4294967296\") to a uint32: value out of range"},
  });
  // bool does not convert to an unsigned integer, although integers 0 and 1 do convert to bool
  // below.
  runConversions<std::uint64_t>({
      {Value("18446744073709551615"), std::numeric_limits<std::uint64_t>::max(), ""},
      {Value(true), 0, "converting driver.Value type bool (\"true\") to a uint64: invalid syntax"},
  });
}

TEST(ConvertAssign, IntoTextBoolAndDouble) {
  const sql::Time t = timeAt(2024, 6, 1, 10, 0, 0, 120'000'000);
  // Numbers and bools come out as their text, and a time as RFC 3339 with trailing fraction zeros
  // dropped (120'000'000 ns gives .12).
  runConversions<std::string>({
      {Value("héllo"), "héllo", ""},
      {Value(std::int64_t{-12}), "-12", ""},
      {Value(0.1), "0.1", ""},
      {Value(false), "false", ""},
      {Value(t), "2024-06-01T10:00:00.12Z", ""},
      {Value(), "", "converting NULL to string is unsupported"},
  });
  // Only integer 0 and 1 and text such as "t" or "FALSE" convert. Failures here use a different
  // message shape from the numeric ones, with NULL printed as "<nil> (<nil>)".
  runConversions<bool>({
      {Value(true), true, ""},
      {Value(std::int64_t{1}), true, ""},
      {Value(std::int64_t{0}), false, ""},
      {Value("t"), true, ""},
      {Value("FALSE"), false, ""},
      {Value(std::int64_t{2}), false, "sql/driver: couldn't convert 2 into type bool"},
      {Value("yes"), false, "sql/driver: couldn't convert \"yes\" into type bool"},
      {Value(), false, "sql/driver: couldn't convert <nil> (<nil>) into type bool"},
  });
  runConversions<double>({
      {Value(2.5), 2.5, ""},
      {Value(std::int64_t{-3}), -3.0, ""},
      {Value("1e3"), 1000.0, ""},
      {Value("x"), 0, "converting driver.Value type []uint8 (\"x\") to a float64: invalid syntax"},
      {Value(), 0, "converting NULL to float64 is unsupported"},
  });
}

TEST(ConvertAssign, IntoTimesAndNullables) {
  // Ten seconds after the epoch, reused as both a Time value and DATETIME text.
  const sql::Time t = timeAt(1970, 1, 1, 0, 0, 10);
  // A plain Time destination takes a time or DATETIME text and refuses an integer or NULL.
  runConversions<sql::Time>({
      {Value(t), t, ""},
      {Value("1970-01-01 00:00:10"), t, ""},
      {Value(std::int64_t{10}), sql::Time{},
       "unsupported Scan, storing driver.Value type int64 into type *time.Time"},
      {Value(), sql::Time{},
       "unsupported Scan, storing driver.Value type <nil> into type *time.Time"},
  });
  // NULL gives an invalid value with no error, and a non-text source is stored as its text.
  runConversions<sql::NullString>({
      {Value(), {}, ""},
      {Value("a"), {"a", true}, ""},
      {Value(std::int64_t{5}), {"5", true}, ""},
  });
  // Unlike NullTime below, a text that fails to parse is an error here.
  runConversions<sql::NullInt64>({
      {Value(), {}, ""},
      {Value("8"), {8, true}, ""},
      {Value("z"), {}, "converting driver.Value type []uint8 (\"z\") to a int64: invalid syntax"},
  });
  // A nullable time is valid for a time or DATETIME text, and quietly invalid otherwise.
  runConversions<sql::NullTime>({
      {Value(t), {t, true}, ""},
      {Value("1970-01-01 00:00:10.000000"), {t, true}, ""},
      {Value(), {}, ""},
      {Value(std::int64_t{10}), {}, ""},
      {Value("yesterday"),
       {},
       "parsing time \"yesterday\" as \"2006-01-02 15:04:05.999999999\": cannot parse "
       "\"yesterday\" as \"2006\""},
  });
}

TEST(ConvertAssign, RawValueAndScanner) {
  // ConvertAssign hands the Value to the scanner's own Scan and returns its error unchanged, as
  // the "null" text shows.
  struct Upper : sql::Scanner {
    std::string got;
    errors::error Scan(const Value& v) override {
      if (v.IsNull()) return errors::New("null");
      got = v.String() + "!";
      return nullptr;
    }
  } up;
  EXPECT_EQ(sql::ConvertAssign(Value("x"), sql::MakeDest(&up)), nullptr);
  EXPECT_EQ(up.got, "x!");
  EXPECT_EQ(errors::Text(sql::ConvertAssign(Value(), sql::MakeDest(&up))), "null");

  // A Value destination receives the source as is, kind included.
  Value raw;
  EXPECT_EQ(sql::ConvertAssign(Value(std::int64_t{4}), sql::MakeDest(&raw)), nullptr);
  EXPECT_EQ(raw, Value(std::int64_t{4}));
}

TEST(ParseDateTime, LayoutAndRanges) {
  struct Case {
    std::string text;
    std::optional<sql::Time> want;
    std::string err;
  };
  // The layout needs a space separator and two-digit fields. Fraction digits beyond nine are cut
  // off, not rounded (1234567891 gives 123456789), and a bare '.' or trailing text fails. Layout
  // errors name the part that failed, while range errors (2023 is not a leap year, month 13, hour
  // 24, year 1000) name the field.
  const Case cases[] = {
      {"2024-02-29 23:59:59", timeAt(2024, 2, 29, 23, 59, 59), ""},
      {"1969-12-31 23:59:59.25", timeAt(1969, 12, 31, 23, 59, 59, 250'000'000), ""},
      {"2024-01-01 00:00:00.1234567891", timeAt(2024, 1, 1, 0, 0, 0, 123'456'789), ""},
      {"2024-01-01T00:00:00", std::nullopt,
       "parsing time \"2024-01-01T00:00:00\" as \"2006-01-02 15:04:05.999999999\": cannot parse "
       "\"T00:00:00\" as \" \""},
      {"2024-1-01 00:00:00", std::nullopt,
       "parsing time \"2024-1-01 00:00:00\" as \"2006-01-02 15:04:05.999999999\": cannot parse "
       "\"1-01 00:00:00\" as \"01\""},
      {"2024-01-01 00:00:00.", std::nullopt,
       "parsing time \"2024-01-01 00:00:00.\" as \"2006-01-02 15:04:05.999999999\": cannot parse "
       "\".\" as \".999999999\""},
      {"2024-01-01 00:00:00Z", std::nullopt,
       "parsing time \"2024-01-01 00:00:00Z\": extra text: \"Z\""},
      {"2023-02-29 00:00:00", std::nullopt,
       "parsing time \"2023-02-29 00:00:00\": day out of range"},
      {"2024-13-01 00:00:00", std::nullopt,
       "parsing time \"2024-13-01 00:00:00\": month out of range"},
      {"2024-01-01 24:00:00", std::nullopt,
       "parsing time \"2024-01-01 24:00:00\": hour out of range"},
      {"1000-01-01 00:00:00", std::nullopt,
       "parsing time \"1000-01-01 00:00:00\": year out of range"},
  };
  for (const auto& c : cases) {
    auto [t, err] = sql::ParseDateTime(c.text);
    // With no want, only the error text is compared and t is not checked.
    if (c.want) {
      EXPECT_EQ(err, nullptr) << c.text << ": " << errors::Text(err);
      EXPECT_EQ(t, *c.want) << c.text;
    } else {
      EXPECT_EQ(errors::Text(err), c.err);
    }
  }
}

TEST(Civil, RoundTripsAroundTheEpoch) {
  // The instants cover both sides of the epoch with a sub-second fraction, one second past the
  // largest signed 32-bit second count, and dates far out in 1678 and 2261.
  for (auto t :
       {timeAt(1970, 1, 1, 0, 0, 10), timeAt(1969, 12, 31, 23, 59, 59, 999'999'000),
        timeAt(2038, 1, 19, 3, 14, 8), timeAt(1678, 1, 1), timeAt(2261, 12, 31, 23, 59, 59)}) {
    EXPECT_EQ(sql::FromCivil(sql::ToCivil(t)), t);
  }
  EXPECT_EQ(timeAt(1970, 1, 1, 0, 0, 10).time_since_epoch(), seconds(10));
  // The fraction drops trailing zeros and vanishes entirely when it is zero.
  EXPECT_EQ(sql::FormatRFC3339Nano(timeAt(2024, 6, 1, 10, 0, 0, 500'000'000)),
            "2024-06-01T10:00:00.5Z");
  EXPECT_EQ(sql::FormatRFC3339Nano(timeAt(2024, 6, 1)), "2024-06-01T00:00:00Z");
}

}  // namespace
