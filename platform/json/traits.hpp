#pragma once
// What the writer and the reader need to know about a C++ type: its kind and Go's name for it.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/json/value.hpp"
#include "platform/record/record.hpp"

namespace json::detail {

// A type that writes its own JSON: appends it to out (Go's json.Marshaler).
template <class T>
concept Marshaler = requires(const T& v, std::string& out) {
  { v.MarshalJSON(out) } -> std::same_as<errors::error>;
};

// A type that reads its own value from the raw JSON, null included (Go's json.Unmarshaler).
template <class T>
concept Unmarshaler = requires(T& v, std::string_view raw) {
  { v.UnmarshalJSON(raw) } -> std::same_as<errors::error>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool isInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// Lists of bytes are base64 text in Go; nothing here needs that, so they are refused.
template <class E>
inline constexpr bool isByteElement =
    std::is_same_v<E, std::uint8_t> || std::is_same_v<E, unsigned char>;

// A record may say which of its std::int64_t fields Go declares as int rather than int64,
// so that decode errors name the type as Go does:
//   static constexpr bool recordGoInt(std::string_view field) { return field == "Limit"; }
template <class T>
constexpr bool fieldIsGoInt(std::string_view field) {
  if constexpr (requires { T::recordGoInt(field); }) {
    return T::recordGoInt(field);
  } else {
    return false;
  }
}

// Go's reflect.Type.String() of the Go type that T stands for. goInt: std::int64_t is Go's int.
template <class T>
std::string goTypeName(bool goInt = false) {
  if constexpr (requires { T::recordName; }) {
    return std::string(T::recordName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (isInteger<T>) {
    if (goInt && std::is_same_v<T, std::int64_t>) return "int";
    std::string name = std::is_signed_v<T> ? "int" : "uint";
    return name + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (record::isSlice<T> || IsVector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>(goInt);
  } else if constexpr (IsOptional<T>::value) {
    return "*" + goTypeName<typename T::value_type>(goInt);
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + goTypeName<typename T::mapped_type>(goInt);
  } else {
    static_assert(sizeof(T) == 0, "json: type without a Go name (give it a recordName)");
  }
}

}  // namespace json::detail
