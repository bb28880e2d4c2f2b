#pragma once
// The reader: the input is parsed whole into a small read-only tree (checked for syntax before
// anything is filled), then the tree is bound to the C++ value by Go's decoding rules.

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/errors/errors.hpp"
#include "platform/json/traits.hpp"
#include "platform/json/value.hpp"
#include "platform/record/record.hpp"

namespace json::detail {

enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };

struct Member;

// One parsed JSON value. Strings are unescaped with invalid UTF-8 already replaced; numbers
// keep their literal text. Objects keep their members in input order, duplicates included.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint32_t size = 0;  // elements or members
  std::string_view text;   // String, Number
  const Node* items = nullptr;
  const Member* members = nullptr;
};

struct Member {
  std::string_view key;
  Node value;
};

// Owns the tree of one parse.
class Document {
 public:
  Document() : arena_(initial_, sizeof initial_) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Node& root() const { return root_; }
  void setRoot(const Node& n) { root_ = n; }
  std::pmr::memory_resource* arena() { return &arena_; }

 private:
  alignas(std::max_align_t) std::byte initial_[1024];
  std::pmr::monotonic_buffer_resource arena_;
  Node root_;
};

// The whole of data is one JSON value, with white space around it at most.
[[nodiscard]] errors::error ParseWhole(std::string_view data, Document& doc);
// The first JSON value of data; what follows it is not looked at.
[[nodiscard]] errors::error ParseFirst(std::string_view data, Document& doc);
// ParseWhole without Boost: Go's scanner and the plain tokenizer, for differential checks.
[[nodiscard]] errors::error ParseWholePlain(std::string_view data, Document& doc);

// A JSON number literal as the nearest double, rounded as Go's strconv.ParseFloat(s, 64)
// rounds; nullopt when out of range.
std::optional<double> ParseFloat(std::string_view literal);
// The value again as compact JSON, for a custom UnmarshalJSON.
std::string RawJSON(const Node& n);
// Go's case folding of a key: ASCII letters, the Kelvin sign and the long s fold to capitals.
std::string FoldKey(std::string_view key);

// Where the walk is, for the "Go struct field" part of type errors: the key path from the
// top-level record down, and the record that holds the innermost field.
struct Frame {
  const Frame* parent;
  std::string_view key;
  std::string_view structName;
};

struct State {
  errors::error saved;  // the first type error, returned when the walk ends
  errors::error fatal;  // a custom UnmarshalJSON failed: the walk stops
  const Frame* frame = nullptr;
  bool goInt = false;  // the current field's std::int64_t is Go's int

  bool failed() const { return fatal != nullptr; }
  // Saves a type error with the current context unless one is saved already.
  void saveTypeError(std::string value, std::string type);
  // A custom UnmarshalJSON's error: a type error gets the current context, as Go adds it.
  void setFatal(errors::error err);
};

std::string_view KindName(Kind k);
void DecodeValue(const Node& n, Value& out, State& st);

// Go's names for the record's keys, folded, and which of its fields are Go ints.
template <record::Record T>
struct RecordKeys {
  static constexpr std::size_t count = record::FieldCount<T>();
  std::array<std::string_view, count> keys;
  std::array<std::string, count> folded;
  std::array<bool, count> goInt;
  std::string_view shortName;

  static const RecordKeys& Get() {
    static const RecordKeys keys;
    return keys;
  }

 private:
  RecordKeys() {
    std::size_t i = 0;
    record::ForEachField<T>([&](const auto& f) {
      keys[i] = f.key;
      folded[i] = FoldKey(f.key);
      goInt[i] = fieldIsGoInt<T>(f.name);
      ++i;
    });
    std::string_view name = T::recordName;
    shortName = name.substr(name.rfind('.') + 1);
  }
};

template <class T>
bool decode(const Node& n, T& out, State& st);

// Go's rule: a key matches a field exactly, else case-insensitively; the first declared
// field wins among case-insensitive matches.
template <record::Record T>
std::size_t findField(const RecordKeys<T>& rk, std::string_view key) {
  for (std::size_t i = 0; i < rk.count; ++i) {
    if (rk.keys[i] == key) return i;
  }
  const std::string folded = FoldKey(key);
  for (std::size_t i = 0; i < rk.count; ++i) {
    if (rk.folded[i] == folded) return i;
  }
  return rk.count;
}

template <record::Record T, std::size_t I>
bool decodeField(const Node& n, T& out, State& st) {
  static constexpr auto fields = T::recordFields();
  const auto& f = std::get<I>(fields);
  const auto& rk = RecordKeys<T>::Get();
  const Frame frame{st.frame, f.key, rk.shortName};
  const Frame* saved = st.frame;
  const bool savedGoInt = st.goInt;
  st.frame = &frame;
  st.goInt = rk.goInt[I];
  const bool ok = decode(n, out.*(f.member), st);
  st.frame = saved;
  st.goInt = savedGoInt;
  return ok;
}

template <record::Record T, std::size_t... I>
bool decodeFieldAt(std::size_t i, const Node& n, T& out, State& st, std::index_sequence<I...>) {
  bool ok = true;
  (void)((i == I ? (ok = decodeField<T, I>(n, out, st), true) : false) || ...);
  return ok;
}

template <record::Record T>
bool decodeRecord(const Node& n, T& out, State& st) {
  const auto& rk = RecordKeys<T>::Get();
  for (std::uint32_t m = 0; m < n.size; ++m) {
    const Member& member = n.members[m];
    const std::size_t i = findField(rk, member.key);
    if (i == rk.count) continue;  // unknown keys are skipped unread
    if (!decodeFieldAt(i, member.value, out, st,
                       std::make_index_sequence<RecordKeys<T>::count>{})) {
      return false;
    }
  }
  return true;
}

template <class I>
void decodeInteger(const Node& n, I& out, State& st) {
  using Wide = std::conditional_t<std::is_signed_v<I>, std::int64_t, std::uint64_t>;
  Wide v{};
  const char* end = n.text.data() + n.text.size();
  auto res = std::from_chars(n.text.data(), end, v);
  if (res.ec != std::errc() || res.ptr != end || !std::in_range<I>(v)) {
    if (!st.saved) st.saveTypeError("number " + std::string(n.text), goTypeName<I>(st.goInt));
    return;
  }
  out = static_cast<I>(v);
}

template <class List>
bool decodeList(const Node& n, List& out, State& st) {
  using E = typename List::value_type;
  static_assert(!isByteElement<E>, "json: byte lists are not supported");
  out.clear();
  out.reserve(n.size);
  for (std::uint32_t i = 0; i < n.size; ++i) {
    if (!decode(n.items[i], out.emplace_back(), st)) return false;
  }
  return true;
}

template <class Map>
bool decodeMap(const Node& n, Map& out, State& st) {
  for (std::uint32_t i = 0; i < n.size; ++i) {
    typename Map::mapped_type elem{};
    if (!decode(n.members[i].value, elem, st)) return false;
    out.insert_or_assign(std::string(n.members[i].key), std::move(elem));
  }
  return true;
}

template <class T>
bool decode(const Node& n, T& out, State& st) {
  if constexpr (Unmarshaler<T>) {
    // Called for null too, as Go calls it for a non-pointer.
    if (auto err = out.UnmarshalJSON(RawJSON(n))) {
      st.setFatal(std::move(err));
      return false;
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (n.kind == Kind::Null) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return decode(n, *out, st);
  } else if constexpr (std::is_same_v<T, Value>) {
    DecodeValue(n, out, st);
    return true;
  } else {
    if (n.kind == Kind::Null) {
      // Null empties what Go would set to nil and leaves everything else alone.
      if constexpr (record::isSlice<T>) {
        out.SetNil();
      } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
        out.clear();
      }
      return true;
    }
    const auto mismatch = [&] {
      if (!st.saved) st.saveTypeError(std::string(KindName(n.kind)), goTypeName<T>(st.goInt));
      return true;
    };
    if constexpr (std::is_same_v<T, bool>) {
      if (n.kind != Kind::Bool) return mismatch();
      out = n.boolean;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (n.kind != Kind::String) return mismatch();
      out.assign(n.text);
    } else if constexpr (isInteger<T>) {
      if (n.kind != Kind::Number) return mismatch();
      decodeInteger(n, out, st);
    } else if constexpr (std::is_same_v<T, double>) {
      if (n.kind != Kind::Number) return mismatch();
      if (auto d = ParseFloat(n.text)) {
        out = *d;
      } else if (!st.saved) {
        st.saveTypeError("number " + std::string(n.text), "float64");
      }
    } else if constexpr (record::Record<T>) {
      if (n.kind != Kind::Object) return mismatch();
      return decodeRecord(n, out, st);
    } else if constexpr (record::isSlice<T> || IsVector<T>::value) {
      if (n.kind != Kind::Array) return mismatch();
      return decodeList(n, out, st);
    } else if constexpr (IsStringMap<T>::value) {
      if (n.kind != Kind::Object) return mismatch();
      return decodeMap(n, out, st);
    } else {
      static_assert(sizeof(T) == 0, "json: unsupported type");
    }
    return true;
  }
}

template <class T>
errors::error bind(const Node& root, T& out) {
  State st;
  if (!decode(root, out, st)) return st.fatal;
  return st.saved;
}

}  // namespace json::detail
