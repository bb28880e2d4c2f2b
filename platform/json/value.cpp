/*
 * The out-of-line members of Value keep the Object invariant of members sorted by key with unique
 * keys. The constructor establishes it, Find binary-searches it, and Set inserts in place to
 * preserve it. GoTypeName maps each Kind to a fixed name.
 */
#include "platform/json/value.hpp"

#include <algorithm>

namespace json {

Value::Value(Object o) {
  // A stable sort keeps input order among equal keys, so the loop below meets the last duplicate
  // last: {b:1, a:2, b:3} becomes {a:2, b:3}.
  std::stable_sort(o.begin(), o.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  // Of equal keys keep the last, as a decoded map keeps the last duplicate.
  Object unique;
  unique.reserve(o.size());
  for (auto& m : o) {
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back().value = std::move(m.value);
    } else {
      unique.push_back(std::move(m));
    }
  }
  v_ = std::move(unique);
}

const Value* Value::Find(std::string_view key) const {
  const Object* o = GetObject();
  if (!o) return nullptr;
  // The binary search is valid only because every Object member list stays sorted.
  auto it = std::lower_bound(o->begin(), o->end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == o->end() || it->key != key) return nullptr;
  return &it->value;
}

void Value::Set(std::string key, Value v) {
  if (!GetObject()) v_ = Object();
  Object& o = *GetObject();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != o.end() && it->key == key) {
    it->value = std::move(v);
  } else {
    // Inserting at the lower bound keeps the sorted, unique order.
    o.insert(it, Member{std::move(key), std::move(v)});
  }
}

bool Value::operator==(const Value& other) const {
  return v_ == other.v_;
}

std::string GoTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "<nil>";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "float64";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "[]interface {}";
    case Value::Kind::Object:
      return "map[string]interface {}";
  }
  return "";
}

}  // namespace json
