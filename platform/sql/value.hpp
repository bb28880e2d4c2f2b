#pragma once
// What travels between a statement and the database: the values bound to "?" markers, the
// values a driver hands back for a column, and the conversions Scan applies to them. The
// conversions follow Go's database/sql (convertAssign), narrowed to the types we scan into.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/errors/errors.hpp"
#include "platform/record/record.hpp"

namespace sql {

// A point in time. Drivers write and read it as a UTC date and time.
using Time = std::chrono::system_clock::time_point;

struct NullString {
  std::string String;
  bool Valid = false;

  bool operator==(const NullString&) const = default;
  static constexpr std::string_view recordName = "sql.NullString";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("String", "String", &NullString::String),
                           record::field("Valid", "Valid", &NullString::Valid));
  }
};

struct NullInt64 {
  std::int64_t Int64 = 0;
  bool Valid = false;

  bool operator==(const NullInt64&) const = default;
  static constexpr std::string_view recordName = "sql.NullInt64";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Int64", "Int64", &NullInt64::Int64),
                           record::field("Valid", "Valid", &NullInt64::Valid));
  }
};

struct NullTime {
  std::chrono::system_clock::time_point Time{};
  bool Valid = false;

  bool operator==(const NullTime&) const = default;
  static constexpr std::string_view recordName = "sql.NullTime";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Time", "Time", &NullTime::Time),
                           record::field("Valid", "Valid", &NullTime::Valid));
  }
};

// One value: SQL NULL, a 64-bit integer (signed or not), a double, a bool, text (bytes,
// not necessarily UTF-8) or a point in time. It converts implicitly from the C++ types a
// caller binds, so `db.Exec(q, name, 1, now)` reads like Go.
class Value {
 public:
  enum class Kind { Null, Int64, Uint64, Double, Bool, Text, Time };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(std::in_place_type<bool>, b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : v_(integer(i)) {}
  Value(double d) : v_(std::in_place_type<double>, d) {}
  Value(float f) : v_(std::in_place_type<double>, f) {}
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
  Value(std::string s) : v_(std::in_place_type<std::string>, std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  template <class Dur>
  Value(std::chrono::time_point<std::chrono::system_clock, Dur> t)
      : v_(std::in_place_type<sql::Time>, std::chrono::time_point_cast<sql::Time::duration>(t)) {}
  Value(const NullString& s) : Value(s.Valid ? Value(s.String) : Value()) {}
  Value(const NullInt64& i) : Value(i.Valid ? Value(i.Int64) : Value()) {}
  Value(const NullTime& t) : Value(t.Valid ? Value(t.Time) : Value()) {}
  template <class T>
  requires std::constructible_from<Value, const T&> Value(const std::optional<T>& o)
      : Value(o ? Value(*o) : Value()) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // The held value; the kind must match.
  std::int64_t Int64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t Uint64() const { return std::get<std::uint64_t>(v_); }
  double Double() const { return std::get<double>(v_); }
  bool Bool() const { return std::get<bool>(v_); }
  const std::string& Text() const { return std::get<std::string>(v_); }
  Time TimeValue() const { return std::get<Time>(v_); }

  // Go's name of the type a driver would hand over for this value ("int64", "[]uint8", ...),
  // used in conversion error texts.
  std::string_view GoTypeName() const;
  // The value as conversion errors show it (Go's %v of the driver value): text as is, times
  // as "2006-01-02 15:04:05.999999999 +0000 UTC" with the fraction trimmed.
  std::string String() const;

  bool operator==(const Value&) const = default;

 private:
  using Variant =
      std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string, Time>;

  template <class I>
  static Variant integer(I i) {
    if constexpr (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)) {
      return Variant(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(i));
    } else {
      return Variant(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(i));
    }
  }

  Variant v_;
};

// A type that fills itself from a column value, like Go's sql.Scanner.
class Scanner {
 public:
  virtual ~Scanner() = default;
  [[nodiscard]] virtual errors::error Scan(const Value& v) = 0;
};

// Where Scan stores one column.
using Dest =
    std::variant<std::string*, std::int64_t*, std::int32_t*, std::uint32_t*, std::uint64_t*, bool*,
                 double*, Time*, NullString*, NullInt64*, NullTime*, Value*, Scanner*>;

template <class T>
Dest MakeDest(T* p) {
  if constexpr (std::is_base_of_v<Scanner, T>) {
    return static_cast<Scanner*>(p);
  } else {
    return p;
  }
}

// Stores src into dest, converting as Go's database/sql does: numbers and text convert
// both ways (with range and syntax checks), NULL goes only into the Null types, Value and
// Scanner. Text converts to a time when it reads "YYYY-MM-DD HH:MM:SS[.frac]" (UTC).
// On failure dest is left unchanged.
[[nodiscard]] errors::error ConvertAssign(const Value& src, const Dest& dest);

// Parses "YYYY-MM-DD HH:MM:SS" with an optional "." and up to nine fraction digits, as UTC
// (years 1678 to 2261).
struct ParsedTime {
  Time time;
  errors::error err;
};
[[nodiscard]] ParsedTime ParseDateTime(std::string_view text);

// RFC 3339 with nanoseconds and no trailing zeros, in UTC ("2024-06-01T10:00:00.5Z").
std::string FormatRFC3339Nano(Time t);

// The UTC calendar fields of t and back; seconds are whole, the rest is in nanos.
struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};
CivilTime ToCivil(Time t);
// Time counts nanoseconds in 64 bits: it reaches from 1678 to 2261. FromCivil needs a date in
// that range; drivers hand over dates outside it as text.
bool InTimeRange(const CivilTime& c);
Time FromCivil(const CivilTime& c);
// "YYYY-MM-DD HH:MM:SS" and the fraction, if any, without trailing zeros.
std::string FormatDateTime(const CivilTime& c);

// 1, t, T, TRUE, true and True are true; 0, f, F, FALSE, false and False are false; anything
// else is no bool (the spellings Go's strconv.ParseBool takes, which drivers and connection
// strings use).
std::optional<bool> ParseBool(std::string_view s);

}  // namespace sql
