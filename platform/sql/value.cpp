/*
 * Turns the values a driver hands back into the types Scan stores into, following Go's
 * database/sql conversion rules and keeping its error texts word for word. It also holds the UTC
 * date-time helpers those conversions share. ConvertAssign visits the destination pointer and
 * picks the matching assign overload. The integer overloads share assignInteger, which
 * range-checks numeric sources and otherwise parses the value's String() form. Text becomes a time
 * only through ParseDateTime, which reads the fixed-width layout by offset, range-checks each
 * field and builds the time through CivilTime and FromCivil; formatting goes back through ToCivil
 * and trims trailing zeros from the fraction.
 */
#include "platform/sql/value.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "platform/gofmt/gofmt.hpp"

namespace sql {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// The Go layout named in ParseDateTime's error texts; the parsing itself works by fixed offsets
// and never reads this string.
constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05.999999999";

// Parses base-10 s into out: "invalid syntax" for anything but an optional sign (signed types
// only) and digits, "value out of range" past I's range, "" on success (strconv's words).
template <class I>
std::string_view parseInteger(std::string_view s, I& out) {
  // For signed types one '+' is stripped and signAllowed turns false, so "++1" and "+-1" are
  // invalid syntax. "-1" goes on to from_chars, which reads the minus itself. Unsigned types
  // accept no sign at all.
  std::string_view digits = s;
  if (std::is_signed_v<I> && digits.starts_with('+')) digits.remove_prefix(1);
  bool signAllowed = std::is_signed_v<I> && digits.size() == s.size();
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && !signAllowed)) {
    return "invalid syntax";
  }
  I v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Checked before the error code. from_chars stops at the first non-digit, so "12x" ends short
  // and is a syntax error whatever ec says. A run of digits that is too long is consumed to its
  // end and reaches the range check.
  if (end != digits.data() + digits.size()) return "invalid syntax";
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc()) return "invalid syntax";
  // out is written only on success.
  out = v;
  return "";
}

// Go's name for each of the four destination widths, used in the error texts.
template <class I>
constexpr std::string_view goIntName() {
  if constexpr (std::is_same_v<I, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<I, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "uint64";
}

errors::error conversionError(const Value& src, std::string_view text, std::string_view kind,
                              std::string_view why) {
  return gofmt::Errorf("converting driver.Value type %s (%q) to a %s: %s", src.GoTypeName(), text,
                       kind, why);
}

errors::error nullError(std::string_view kind) {
  return gofmt::Errorf("converting NULL to %s is unsupported", kind);
}

template <class I>
errors::error assignInteger(const Value& src, I* d) {
  // NULL never goes into a plain integer; only the Null types, Value and Scanner take it.
  if (src.IsNull()) return nullError(goIntName<I>());
  if (src.kind() == Value::Kind::Int64 || src.kind() == Value::Kind::Uint64) {
    // Numeric sources skip text. in_range compares across signedness: Int64 -1 into uint32 does
    // not fit and, being negative, is reported as "invalid syntax". Int64 5000000000 into int32
    // gives "value out of range".
    bool fits = src.kind() == Value::Kind::Int64 ? std::in_range<I>(src.Int64())
                                                 : std::in_range<I>(src.Uint64());
    if (!fits) {
      // Go reports a negative value into an unsigned type as a syntax error.
      bool negative = std::is_unsigned_v<I> && src.kind() == Value::Kind::Int64 && src.Int64() < 0;
      return conversionError(src, src.String(), goIntName<I>(),
                             negative ? "invalid syntax" : "value out of range");
    }
    *d = src.kind() == Value::Kind::Int64 ? static_cast<I>(src.Int64())
                                          : static_cast<I>(src.Uint64());
    return nullptr;
  }
  // Every other kind goes through its printed form. Text "42" parses to 42, while Double 1.5
  // ("1.5") or Bool ("true") fails as invalid syntax.
  std::string text = src.String();
  I v{};
  if (auto why = parseInteger(text, v); !why.empty()) {
    return conversionError(src, text, goIntName<I>(), why);
  }
  *d = v;
  return nullptr;
}

errors::error assign(const Value& src, std::string* d) {
  switch (src.kind()) {
    case Value::Kind::Null:
      return nullError("string");
    case Value::Kind::Text:
      *d = src.Text();
      return nullptr;
    // A time becomes RFC 3339 with nanoseconds, e.g. "2024-06-01T10:00:00.5Z", not the String()
    // form used in errors. Any other kind takes its String(), e.g. Int64 42 becomes "42".
    case Value::Kind::Time:
      *d = FormatRFC3339Nano(src.TimeValue());
      return nullptr;
    default:
      *d = src.String();
      return nullptr;
  }
}

errors::error assign(const Value& src, std::int64_t* d) {
  return assignInteger(src, d);
}
errors::error assign(const Value& src, std::int32_t* d) {
  return assignInteger(src, d);
}
errors::error assign(const Value& src, std::uint32_t* d) {
  return assignInteger(src, d);
}
errors::error assign(const Value& src, std::uint64_t* d) {
  return assignInteger(src, d);
}

// A bool from a bool, from 0 or 1, or from text parseBool accepts; anything else fails with
// "sql/driver: couldn't convert ... into type bool" (Go's driver.Bool wording).
errors::error assign(const Value& src, bool* d) {
  switch (src.kind()) {
    case Value::Kind::Bool:
      *d = src.Bool();
      return nullptr;
    case Value::Kind::Int64:
    case Value::Kind::Uint64: {
      // A negative integer is mapped to 2 so that it fails the same u > 1 test as any value of 2
      // or more. -1, 2 and 7 all fail; only 0 and 1 convert.
      bool neg = src.kind() == Value::Kind::Int64 && src.Int64() < 0;
      std::uint64_t u =
          neg ? 2
              : (src.kind() == Value::Kind::Int64 ? static_cast<std::uint64_t>(src.Int64())
                                                  : src.Uint64());
      if (u > 1)
        return gofmt::Errorf("sql/driver: couldn't convert %s into type bool", src.String());
      *d = u == 1;
      return nullptr;
    }
    case Value::Kind::Text: {
      auto b = ParseBool(src.Text());
      // The text must be one of ParseBool's exact spellings.
      if (!b) return gofmt::Errorf("sql/driver: couldn't convert %q into type bool", src.Text());
      *d = *b;
      return nullptr;
    }
    // NULL, doubles and times land here; NULL gives "couldn't convert <nil> (<nil>) into type
    // bool".
    default:
      return gofmt::Errorf("sql/driver: couldn't convert %s (%s) into type bool", src.String(),
                           src.GoTypeName());
  }
}

errors::error assign(const Value& src, double* d) {
  switch (src.kind()) {
    case Value::Kind::Null:
      return nullError("float64");
    case Value::Kind::Double:
      *d = src.Double();
      return nullptr;
    case Value::Kind::Int64:
      *d = static_cast<double>(src.Int64());
      return nullptr;
    case Value::Kind::Uint64:
      *d = static_cast<double>(src.Uint64());
      return nullptr;
    default:
      break;
  }
  std::string text = src.String();
  std::string_view s = text;
  // Same sign rule as parseInteger: one leading '+' is dropped, and a second one or an empty rest
  // is invalid syntax. from_chars takes a leading '-' itself.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || s.front() == '+' || end != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return conversionError(src, text, "float64", "invalid syntax");
  }
  // Syntax is judged first. Only a fully consumed number whose magnitude overflows a double
  // reports "value out of range", e.g. "1e400".
  if (ec == std::errc::result_out_of_range) {
    return conversionError(src, text, "float64", "value out of range");
  }
  *d = v;
  return nullptr;
}

errors::error assign(const Value& src, Time* d) {
  switch (src.kind()) {
    case Value::Kind::Time:
      *d = src.TimeValue();
      return nullptr;
    case Value::Kind::Text: {
      auto [t, err] = ParseDateTime(src.Text());
      // The parse error is returned as it stands and *d is left untouched.
      if (err) return err;
      *d = t;
      return nullptr;
    }
    default:
      return gofmt::Errorf("unsupported Scan, storing driver.Value type %s into type *time.Time",
                           src.GoTypeName());
  }
}

errors::error assign(const Value& src, NullString* d) {
  // NULL makes an empty, invalid value. Any other kind converts as a string would and is stored
  // with Valid set only afterwards, so a failed conversion leaves *d as it was.
  if (src.IsNull()) {
    *d = NullString{};
    return nullptr;
  }
  std::string s;
  if (auto err = assign(src, &s)) return err;
  *d = NullString{std::move(s), true};
  return nullptr;
}

errors::error assign(const Value& src, NullInt64* d) {
  if (src.IsNull()) {
    *d = NullInt64{};
    return nullptr;
  }
  std::int64_t i = 0;
  // NULL was handled above, so assignInteger's NULL error cannot come up here.
  if (auto err = assignInteger(src, &i)) return err;
  *d = NullInt64{i, true};
  return nullptr;
}

// As the store reads a nullable date-time column: a time, or text in the DATETIME form, is
// valid; text that does not parse is an error; anything else (NULL included) is not valid.
errors::error assign(const Value& src, NullTime* d) {
  // Valid is cleared before anything else. Every path that stores no time, a failed parse among
  // them, leaves it false while Time keeps its old value.
  d->Valid = false;
  if (src.kind() == Value::Kind::Time) {
    d->Time = src.TimeValue();
    d->Valid = true;
  } else if (src.kind() == Value::Kind::Text) {
    auto [t, err] = ParseDateTime(src.Text());
    if (err) return err;
    d->Time = t;
    d->Valid = true;
  }
  return nullptr;
}

errors::error assign(const Value& src, Value* d) {
  *d = src;
  return nullptr;
}

errors::error assign(const Value& src, Scanner* d) {
  // The conversion is left entirely to the Scanner.
  return d->Scan(src);
}

// Reads exactly n digits at s[pos].
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // A field running past the end fails, and so does any non-digit, a sign included.
  // digitsAt("2024-06", 0, 4) gives 2024; digitsAt("20a4", 0, 4) fails.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  // Exact spellings with case: "tRUE" and "yes" both give nullopt.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string_view Value::GoTypeName() const {
  switch (kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::Int64:
      return "int64";
    case Kind::Uint64:
      return "uint64";
    case Kind::Double:
      return "float64";
    case Kind::Bool:
      return "bool";
    case Kind::Text:
      // Go drivers hand text over as a byte slice, which Go names []uint8.
      return "[]uint8";
    case Kind::Time:
      return "time.Time";
  }
  return "";
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::Int64:
      return std::to_string(Int64());
    case Kind::Uint64:
      return std::to_string(Uint64());
    case Kind::Double:
      return gofmt::Sprint(Double());
    case Kind::Bool:
      return Bool() ? "true" : "false";
    case Kind::Text:
      return Text();
    case Kind::Time: {
      // "2006-01-02 15:04:05.999999999 +0000 UTC": how a UTC time prints under %v.
      std::string out = FormatDateTime(ToCivil(TimeValue()));
      return out + " +0000 UTC";
    }
  }
  return "";
}

errors::error ConvertAssign(const Value& src, const Dest& dest) {
  // std::visit calls the assign overload for the pointer type Dest holds, so each alternative of
  // Dest needs an overload above.
  return std::visit([&](auto* d) { return assign(src, d); }, dest);
}

CivilTime ToCivil(Time t) {
  // Flooring to days keeps times before 1970 right. One nanosecond before the epoch floors to
  // 1969-12-31, and the rest, 86399999999999 ns, becomes 23:59:59.999999999.
  auto dp = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{dp};
  auto rest = duration_cast<nanoseconds>(t - dp);
  std::chrono::hh_mm_ss<nanoseconds> hms{rest};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  c.second = static_cast<int>(hms.seconds().count());
  // The sub-second part in nanoseconds, 0 to 999999999.
  c.nanos = hms.subseconds().count();
  return c;
}

bool InTimeRange(const CivilTime& c) {
  // Only the year is checked, so whole years 1678 to 2261 pass.
  return c.year >= 1678 && c.year <= 2261;
}

std::string FormatDateTime(const CivilTime& c) {
  std::string out = gofmt::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                                   c.minute, c.second);
  // Nanos of 500000000 print as "500000000" under %09d, trim to "5" and give ".5". Zero nanos add
  // no fraction at all.
  if (c.nanos != 0) {
    std::string frac = gofmt::Sprintf("%09d", c.nanos);
    // Nonzero nanos always leave a nonzero digit, so find_last_not_of never returns npos here.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out;
}

Time FromCivil(const CivilTime& c) {
  // Does no range checks of its own; ParseDateTime calls it only after its field and year checks
  // pass.
  std::chrono::sys_days d = std::chrono::year{c.year} / c.month / c.day;
  auto t = d + std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) +
           std::chrono::seconds(c.second) + nanoseconds(c.nanos);
  // Converts to Time's own tick; a coarser tick truncates the nanoseconds.
  return std::chrono::time_point_cast<Time::duration>(t);
}

ParsedTime ParseDateTime(std::string_view text) {
  // Error texts in the form of Go's time.Parse: the rest of the input, and the layout element it
  // failed to match.
  auto fail = [&](std::string_view rest, std::string_view elem) {
    return ParsedTime{Time{}, gofmt::Errorf("parsing time %q as %q: cannot parse %q as %q", text,
                                            kDateTimeLayout, rest, elem)};
  };
  struct Field {
    std::size_t pos, width;
    std::string_view elem;
    int* out;
  };
  CivilTime c;
  // Each field sits at a fixed offset in "YYYY-MM-DD HH:MM:SS", and every field after the first is
  // preceded at pos - 1 by its entry in seps.
  const Field fields[] = {{0, 4, "2006", &c.year},  {5, 2, "01", &c.month},
                          {8, 2, "02", &c.day},     {11, 2, "15", &c.hour},
                          {14, 2, "04", &c.minute}, {17, 2, "05", &c.second}};
  const char seps[] = {'-', '-', ' ', ':', ':'};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const Field& f = fields[i];
    if (i > 0) {
      std::size_t sp = f.pos - 1;
      // "2024/06/01 00:00:00" fails at index 4 with "cannot parse "/06/01 00:00:00" as "-"".
      if (sp >= text.size() || text[sp] != seps[i - 1]) {
        // min keeps substr from throwing when the text ends before the separator; substr at size()
        // gives "".
        return fail(text.substr(std::min(sp, text.size())), std::string_view(&seps[i - 1], 1));
      }
    }
    if (!digitsAt(text, f.pos, f.width, *f.out)) {
      return fail(text.substr(std::min(f.pos, text.size())), f.elem);
    }
  }
  // 19 is the length of "YYYY-MM-DD HH:MM:SS".
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    std::int64_t nanos = 0;
    int used = 0;
    // All fraction digits are consumed, but only the first nine count; further ones are dropped.
    // ".1234567891" gives 123456789 ns.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (used < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    // A '.' with no digit after it fails as the fraction element.
    if (pos == start) return fail(text.substr(start - 1), ".999999999");
    // Scales the digits to nanoseconds: ".5" reads nanos 5 with used 1, and eight multiplications
    // give 500000000.
    for (; used < 9; ++used) nanos *= 10;
    c.nanos = nanos;
  }
  // Anything left over, such as a zone " +0000", is extra text.
  if (pos != text.size()) {
    return {Time{}, gofmt::Errorf("parsing time %q: extra text: %q", text, text.substr(pos))};
  }
  auto range = [&](std::string_view what) {
    return ParsedTime{Time{}, gofmt::Errorf("parsing time %q: %s out of range", text, what)};
  };
  // Fields are checked in this order, with the year last. "1600-13-01 00:00:00" reports the month,
  // and "2023-02-29 00:00:00" reports the day.
  if (c.month < 1 || c.month > 12) return range("month");
  std::chrono::year_month_day ymd{std::chrono::year{c.year}, std::chrono::month(c.month),
                                  std::chrono::day(c.day)};
  // ymd.ok() covers month lengths and leap years.
  if (c.day < 1 || !ymd.ok()) return range("day");
  if (c.hour > 23) return range("hour");
  if (c.minute > 59) return range("minute");
  if (c.second > 59) return range("second");
  // Four digits allow years 0000 to 9999; InTimeRange narrows them to what Time can hold.
  if (!InTimeRange(c)) return range("year");
  return {FromCivil(c), nullptr};
}

std::string FormatRFC3339Nano(Time t) {
  CivilTime c = ToCivil(t);
  std::string out = gofmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                                   c.minute, c.second);
  // Same fraction trimming as FormatDateTime, with 'T' between the date and time and a trailing
  // 'Z'.
  if (c.nanos != 0) {
    std::string frac = gofmt::Sprintf("%09d", c.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace sql
