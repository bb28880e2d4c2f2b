#include "vyr/dashboard/model/model.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/json/json.hpp"

namespace model {
namespace {

constexpr double kTwo63 = 9.223372036854776e18;  // 2^63

// x cut toward zero to int64; out of range (and NaN) gives 0x8000000000000000, as the agents'
// conversion (Go's int64(x) on amd64) does.
std::int64_t goInt64(double x) {
  if (!(x >= -kTwo63 && x < kTwo63)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// The agents' conversion of a JSON number to the epoch: below 2^63 the int64's bit pattern
// (so -1 is 18446744073709551615), from 2^63 on (x - 2^63) with the top bit set. At 2^64 and
// above, x - 2^63 is out of int64 range, and the result is 9223372036854775808.
std::uint64_t epochOf(double x) {
  if (x < kTwo63) return static_cast<std::uint64_t>(goInt64(x));
  return static_cast<std::uint64_t>(goInt64(x - kTwo63)) | (std::uint64_t{1} << 63);
}

}  // namespace

errors::error StrOrEpochTime::MarshalJSON(std::string& out) const {
  if (epoch) return json::AppendMarshal(out, *epoch);
  if (str) return json::AppendMarshal(out, *str);
  out += "null";
  return nullptr;
}

errors::error StrOrEpochTime::UnmarshalJSON(std::string_view raw) {
  json::Value v;
  if (auto err = json::Unmarshal(raw, v)) return err;
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return nullptr;
    case json::Value::Kind::Number:
      epoch = epochOf(*v.GetNumber());
      return nullptr;
    case json::Value::Kind::String:
      str = *v.GetString();
      return nullptr;
    default:
      return errors::New("Unknown Type: " + json::GoTypeName(v));
  }
}

std::string StrOrEpochTime::String() const {
  if (epoch) return std::to_string(*epoch);
  if (str) return *str;
  return "<nil>";
}

}  // namespace model
