#pragma once
// json::Value holds decoded JSON of unknown shape, as Go's interface{} does: null, bool,
// float64 (every number), string, []interface{} and map[string]interface{}.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value {
 public:
  enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };
  struct Member;
  using Array = std::vector<Value>;
  // Kept sorted by key with unique keys, so it writes in Go's map order.
  using Object = std::vector<Member>;

  // Defined below, where Member is complete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <class N>
  requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>) Value(N n);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  // Sorts the members; of equal keys the last one stays, as in a decoded map.
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // The value when it is of that kind, else nullptr.
  const bool* GetBool() const { return std::get_if<bool>(&v_); }
  const double* GetNumber() const { return std::get_if<double>(&v_); }
  const std::string* GetString() const { return std::get_if<std::string>(&v_); }
  const Array* GetArray() const { return std::get_if<Array>(&v_); }
  Array* GetArray() { return std::get_if<Array>(&v_); }
  const Object* GetObject() const { return std::get_if<Object>(&v_); }
  Object* GetObject() { return std::get_if<Object>(&v_); }

  // The member with this key of an object, else nullptr.
  const Value* Find(std::string_view key) const;
  // Sets a member, turning a non-object into an empty object first.
  void Set(std::string key, Value v);

  bool operator==(const Value&) const;

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
template <class N>
requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>) inline Value::Value(N n)
    : v_(static_cast<double>(n)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}

// Go's %T of a decoded interface{}: "bool", "float64", "string", "[]interface {}",
// "map[string]interface {}", and "<nil>" for null.
std::string GoTypeName(const Value& v);

}  // namespace json
