#pragma once
// The writer: appends Go's encoding/json output for a value straight to one std::string.

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/errors/errors.hpp"
#include "platform/json/traits.hpp"
#include "platform/json/value.hpp"
#include "platform/record/record.hpp"

namespace json::detail {

// s as a quoted JSON string: \" \\ \n \r \t, other control bytes and < > & as \u00XX,
// U+2028 and U+2029 as \u2028 and \u2029, each invalid UTF-8 byte as \ufffd. These are Go's
// bytes with HTML escaping on, so our replies match the suite's other daemons byte for byte.
void appendString(std::string& out, std::string_view s);
// v in its shortest round-trip digits, plain below 1e21 and from 1e-6 up, else with an
// exponent ("1e+21", "1e-7"), as Go writes a float64; false (nothing written) for NaN and ±Inf.
[[nodiscard]] bool appendFloat(std::string& out, double v);
errors::error unsupportedFloat(double v);
// Checks and compacts the JSON a MarshalJSON appended from start on; an error leaves out as
// it was before start.
errors::error compactMarshalerOutput(std::string& out, std::size_t start, std::string_view type);
errors::error wrapMarshalerError(std::string_view type, errors::error err);
[[nodiscard]] errors::error appendValue(std::string& out, const Value& v);

template <class I>
void appendInteger(std::string& out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// What omitempty leaves out: false, 0, an empty string, list or map, an empty optional, a
// null Value; never a record or a custom type (Go's isEmptyValue).
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (isInteger<T> || std::is_same_v<T, double>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || record::isSlice<T> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else {
    return false;  // records and custom types, like Go structs, are never empty
  }
}

// The escaped `,"key":` of each field; the first field written drops the comma.
template <record::Record T>
const auto& fieldPrefixes() {
  static const auto prefixes = [] {
    std::array<std::string, record::FieldCount<T>()> p;
    std::size_t i = 0;
    record::ForEachField<T>([&](const auto& f) {
      p[i] = ",";
      appendString(p[i], f.key);
      p[i++] += ':';
    });
    return p;
  }();
  return prefixes;
}

template <class T>
[[nodiscard]] errors::error encode(std::string& out, const T& v);

template <record::Record T, std::size_t... I>
[[nodiscard]] errors::error encodeFields(std::string& out, const T& v, std::index_sequence<I...>) {
  static constexpr auto fields = T::recordFields();
  const auto& prefixes = fieldPrefixes<T>();
  bool first = true;
  errors::error err;
  auto one = [&](const auto& f, const std::string& prefix) {
    const auto& member = v.*(f.member);
    if (f.omitEmpty && isEmpty(member)) return true;
    out.append(prefix, first ? 1 : 0);
    first = false;
    err = encode(out, member);
    return !err;
  };
  (one(std::get<I>(fields), prefixes[I]) && ...);
  return err;
}

template <class T>
errors::error encode(std::string& out, const T& v) {
  if constexpr (Marshaler<T>) {
    const std::size_t start = out.size();
    if (auto err = v.MarshalJSON(out)) {
      out.resize(start);
      return wrapMarshalerError(goTypeName<T>(), std::move(err));
    }
    return compactMarshalerOutput(out, start, goTypeName<T>());
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? std::string_view("true") : std::string_view("false");
  } else if constexpr (isInteger<T>) {
    appendInteger(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!appendFloat(out, v)) return unsupportedFloat(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return appendValue(out, v);
  } else if constexpr (record::Record<T>) {
    out += '{';
    if (auto err = encodeFields(out, v, std::make_index_sequence<record::FieldCount<T>()>{})) {
      return err;
    }
    out += '}';
  } else if constexpr (record::isSlice<T> || IsVector<T>::value) {
    static_assert(!isByteElement<typename T::value_type>, "json: byte lists are not supported");
    if constexpr (record::isSlice<T>) {
      if (v.IsNil()) {
        out += "null";
        return nullptr;
      }
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (auto err = encode(out, e)) return err;
    }
    out += ']';
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return nullptr;
    }
    return encode(out, *v);
  } else if constexpr (IsStringMap<T>::value) {
    // std::map keeps its keys in byte order, the order Go sorts map keys in.
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ',';
      first = false;
      appendString(out, key);
      out += ':';
      if (auto err = encode(out, value)) return err;
    }
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "json: unsupported type");
  }
  return nullptr;
}

}  // namespace json::detail
