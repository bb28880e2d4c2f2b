#pragma once
// Records declare their fields once. The JSON writer and reader and the %+v printer all
// walk that one declaration, so a field's name, JSON key and omit rule live in one place.
//
//   struct RunHealthReq {
//     std::string AgentID;
//     static constexpr std::string_view recordName = "model.RunHealthReq";
//     static constexpr auto recordFields() {
//       return std::make_tuple(record::field("AgentID", "agentid", &RunHealthReq::AgentID));
//     }
//   };

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace record {

inline constexpr bool omitempty = true;

template <class C, class M>
struct Field {
  using Class = C;
  using Type = M;
  std::string_view name;  // the field's own name, as %+v prints it
  std::string_view key;   // the JSON key
  M C::*member;
  bool omitEmpty;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, std::string_view key, M C::*member,
                            bool omitEmpty = false) {
  return Field<C, M>{name, key, member, omitEmpty};
}

// A record: a type with a qualified name (package.Type) and a field list.
template <class T>
concept Record = requires {
  { T::recordName } -> std::convertible_to<std::string_view>;
  T::recordFields();
};

// Calls f(field) for each declared field, in declaration order.
template <Record T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... fld) { (f(fld), ...); }, T::recordFields());
}

template <Record T>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(T::recordFields())>;
}

// A list that knows "no list at all" (nil) from "an empty list", as JSON tells null from [].
// Default-constructed it is nil; anything that puts elements in, or Empty(), makes it a list.
template <class T>
class Slice {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  Slice() = default;
  Slice(std::initializer_list<T> items) : items_(items), nil_(false) {}
  explicit Slice(std::vector<T> items) : items_(std::move(items)), nil_(false) {}

  static Slice Empty() {
    Slice s;
    s.nil_ = false;
    return s;
  }

  bool IsNil() const noexcept { return nil_; }
  void SetNil() noexcept {
    items_.clear();
    nil_ = true;
  }
  // Keeps it a list (a present, empty one).
  void clear() noexcept {
    items_.clear();
    nil_ = false;
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void reserve(std::size_t n) {
    items_.reserve(n);
    nil_ = false;
  }

  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }

  void push_back(const T& v) {
    items_.push_back(v);
    nil_ = false;
  }
  void push_back(T&& v) {
    items_.push_back(std::move(v));
    nil_ = false;
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    nil_ = false;
    return items_.emplace_back(std::forward<A>(a)...);
  }

  // The elements; taking them for change makes this a list.
  std::vector<T>& Vec() noexcept {
    nil_ = false;
    return items_;
  }
  const std::vector<T>& Vec() const noexcept { return items_; }

  bool operator==(const Slice&) const = default;

 private:
  std::vector<T> items_;
  bool nil_ = true;
};

template <class T>
struct IsSlice : std::false_type {};
template <class T>
struct IsSlice<Slice<T>> : std::true_type {};
template <class T>
inline constexpr bool isSlice = IsSlice<T>::value;

}  // namespace record
