#pragma once
// The error values of the JSON layer, with the texts and %T names Go's encoding/json gives.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/clip.hpp"
#include "platform/errors/errors.hpp"

namespace json {

// The input is not well-formed JSON: "invalid character 'x' looking for beginning of value".
class SyntaxError final : public errors::ErrorObj {
 public:
  SyntaxError(std::string msg, std::int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Error() const override { return msg_; }
  std::string_view TypeName() const override { return "*json.SyntaxError"; }
  // Bytes read before the error was seen.
  std::int64_t Offset() const { return offset_; }

 private:
  std::string msg_;
  std::int64_t offset_;
};

// A JSON value that does not fit the Go type it was decoded into.
class UnmarshalTypeError final : public errors::ErrorObj {
 public:
  // value: "bool", "array", "number 1.5", ...; type: the Go type's name ("int", "[]string").
  // structName and field: the innermost record and the key path, both empty outside records.
  UnmarshalTypeError(std::string value, std::string type, std::string structName = {},
                     std::string field = {})
      // A number's text and a key path come from the input: kept short enough that the
      // whole message still fits where errors are bounded.
      : value_(errors::Clip(value, kQuotedBytes)),
        type_(std::move(type)),
        struct_(std::move(structName)),
        field_(errors::Clip(field, kQuotedBytes)) {}

  static constexpr std::size_t kQuotedBytes = 1024;

  std::string Error() const override {
    if (!struct_.empty() || !field_.empty()) {
      return "json: cannot unmarshal " + value_ + " into Go struct field " + struct_ + "." +
             field_ + " of type " + type_;
    }
    return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
  }
  std::string_view TypeName() const override { return "*json.UnmarshalTypeError"; }

  const std::string& Value() const { return value_; }
  const std::string& Type() const { return type_; }
  const std::string& Struct() const { return struct_; }
  const std::string& Field() const { return field_; }

 private:
  std::string value_, type_, struct_, field_;
};

// A float that JSON cannot carry (NaN, ±Inf).
class UnsupportedValueError final : public errors::ErrorObj {
 public:
  explicit UnsupportedValueError(std::string str) : str_(std::move(str)) {}
  std::string Error() const override { return "json: unsupported value: " + str_; }
  std::string_view TypeName() const override { return "*json.UnsupportedValueError"; }

 private:
  std::string str_;
};

// A custom MarshalJSON failed or wrote something that is not JSON.
class MarshalerError final : public errors::ErrorObj {
 public:
  MarshalerError(std::string type, errors::error err)
      : type_(std::move(type)), err_(std::move(err)) {}
  std::string Error() const override {
    return "json: error calling MarshalJSON for type " + type_ + ": " + errors::Text(err_);
  }
  std::string_view TypeName() const override { return "*json.MarshalerError"; }
  const errors::error& Unwrap() const { return err_; }

 private:
  std::string type_;
  errors::error err_;
};

// io.EOF: DecodeFirst found nothing but white space.
const errors::error& ErrEOF();
// io.ErrUnexpectedEOF: DecodeFirst found the start of a value but not its end.
const errors::error& ErrUnexpectedEOF();

}  // namespace json
