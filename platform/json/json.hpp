#pragma once
// JSON with Go's encoding/json behaviour, written by hand because no packaged library gives
// Go's output bytes, key folding, null rules and error texts. Boost.JSON does the parsing.
//
// Supported types: std::string, bool, integers (range-checked), double, record::Slice<T>
// (nil <-> null), std::vector<T>, std::optional<T> (a Go pointer), std::map<std::string, T>,
// records (platform/record), json::Value (interface{}), and types with their own
//   [[nodiscard]] errors::error MarshalJSON(std::string& out) const;   // appends raw JSON
//   [[nodiscard]] errors::error UnmarshalJSON(std::string_view raw);   // null included
// Such a type names itself for error texts with `static constexpr std::string_view recordName`.
// A record whose std::int64_t fields are Go ints (not int64) says so for decode error texts:
//   static constexpr bool recordGoInt(std::string_view field) { return field == "Limit"; }
//
// Where C++ cannot say what Go says:
// - std::vector and std::map have no nil: they write [] and {} when empty, and null empties them.
// - UnmarshalJSON gets the value as compact JSON (numbers as written, strings re-escaped),
//   not the input's own bytes.
// - Lists of bytes (Go's base64 []byte) and 32-bit floats are not supported.
// - Key folding covers ASCII letters plus the two runes that fold onto them (U+212A Kelvin
//   sign, U+017F long s): complete for ASCII keys, which is what records declare.

#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/errors.hpp"
#include "platform/json/value.hpp"

namespace json {

// Appends the JSON of v to out, in the bytes Go's json.Marshal gives; on error out is left
// as it was.
template <class T>
[[nodiscard]] errors::error AppendMarshal(std::string& out, const T& v) {
  const std::size_t start = out.size();
  auto err = detail::encode(out, v);
  if (err) out.resize(start);
  return err;
}

// The JSON of v, as AppendMarshal writes it.
template <class T>
[[nodiscard]] std::pair<std::string, errors::error> Marshal(const T& v) {
  std::string out;
  out.reserve(256);
  if (auto err = detail::encode(out, v)) return {std::string(), std::move(err)};
  return {std::move(out), nullptr};
}

// The JSON of v and one newline, the body Go's Encoder.Encode writes.
template <class T>
[[nodiscard]] std::pair<std::string, errors::error> Encode(const T& v) {
  auto [out, err] = Marshal(v);
  if (err) return {std::string(), std::move(err)};
  out += '\n';
  return {std::move(out), nullptr};
}

// Decodes data, which must be exactly one JSON value (white space around it allowed).
// A syntax error changes nothing; a type error still fills the other fields and is returned.
template <class T>
[[nodiscard]] errors::error Unmarshal(std::string_view data, T& out) {
  detail::Document doc;
  if (auto err = detail::ParseWhole(data, doc)) return err;
  return detail::bind(doc.root(), out);
}

// Decodes the first JSON value of a whole body and ignores the rest (Go's Decoder.Decode).
// Empty or white-space-only data fails with "EOF", a cut-off value with "unexpected EOF".
template <class T>
[[nodiscard]] errors::error DecodeFirst(std::string_view data, T& out) {
  detail::Document doc;
  if (auto err = detail::ParseFirst(data, doc)) return err;
  return detail::bind(doc.root(), out);
}

}  // namespace json
