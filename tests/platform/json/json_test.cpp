/*
 * Tests json's Marshal, Encode, AppendMarshal, Unmarshal and DecodeFirst against the texts and
 * behaviour of Go's encoding/json: escaping, float formatting, omitempty, key matching, null
 * handling, type and syntax error texts, depth limits and UTF-8 repair. Each record type declares
 * a recordName and a recordFields tuple of record::field(member name, JSON key, member pointer,
 * options). The library writes fields in that order and matches keys against it on read. Kitchen
 * holds one field of each supported kind, Omit one omitempty field of each, Keys the case-folding
 * pairs, and Custom a type with its own MarshalJSON and UnmarshalJSON. The marshal and
 * unmarshalError helpers turn each check into a string comparison.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using record::Slice;

// Nested record: its recordName shows up in type errors as test.Inner, and its key shows up in
// field paths such as Inner.nested.inner.
struct Inner {
  std::string Text;
  static constexpr std::string_view recordName = "test.Inner";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Text", "inner", &Inner::Text));
  }
};

// Writes what it is told to and records what it was given.
struct Custom {
  // Text handed to the writer, which parses it as one JSON value and compacts it before appending.
  std::string out = "1";
  // When set, both MarshalJSON and UnmarshalJSON return it; a null error means success.
  errors::error fail;
  // The exact text UnmarshalJSON received: the compact form of the value, or the literal null.
  std::string raw;
  static constexpr std::string_view recordName = "test.Custom";
  // Appends out to o only on success; the library wraps any failure with the type's recordName.
  [[nodiscard]] errors::error MarshalJSON(std::string& o) const {
    if (fail) return fail;
    o += out;
    return nullptr;
  }
  // Records its input before failing, so a test can see what a failing decoder was given.
  [[nodiscard]] errors::error UnmarshalJSON(std::string_view r) {
    raw = r;
    return fail;
  }
};

// One field of each kind the library writes and reads; the order in recordFields is the key order
// of the output.
struct Kitchen {
  std::string Name;
  bool Flag = false;
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int64_t Big = 0;
  std::int64_t Count = 0;
  std::uint64_t U64 = 0;
  double F = 0;
  // Slice tells nil from empty: a default one writes null, while Empty() writes [].
  Slice<std::string> List;
  // A vector has no nil state, so an empty one writes [].
  std::vector<std::int32_t> Vec;
  // Plays the part of a Go pointer: nullopt writes null, and reading null resets it.
  std::optional<std::int32_t> Ptr;
  // Written with its keys sorted byte-wise, so uppercase B comes before a.
  std::map<std::string, std::int32_t> Map;
  // Untyped value: objects are written with sorted keys, and numbers are read as float64.
  json::Value Any;
  Inner Nested;
  Custom Cust;

  static constexpr std::string_view recordName = "test.Kitchen";
  static constexpr auto recordFields() {
    return std::make_tuple(
        record::field("Name", "name", &Kitchen::Name),
        record::field("Flag", "flag", &Kitchen::Flag), record::field("I8", "i8", &Kitchen::I8),
        record::field("U8", "u8", &Kitchen::U8), record::field("Big", "big", &Kitchen::Big),
        record::field("Count", "count", &Kitchen::Count),
        record::field("U64", "u64", &Kitchen::U64), record::field("F", "f", &Kitchen::F),
        record::field("List", "list", &Kitchen::List), record::field("Vec", "vec", &Kitchen::Vec),
        record::field("Ptr", "ptr", &Kitchen::Ptr), record::field("Map", "map", &Kitchen::Map),
        record::field("Any", "any", &Kitchen::Any),
        record::field("Nested", "nested", &Kitchen::Nested),
        record::field("Cust", "cust", &Kitchen::Cust));
  }
  // Marks Count as Go's int, so its type errors say "of type int"; Big is not marked and still
  // reports int64.
  static constexpr bool recordGoInt(std::string_view field) { return field == "Count"; }
};

// Every omitempty kind.
struct Omit {
  std::string S;
  bool B = false;
  std::int32_t I = 0;
  double F = 0;
  // A nil Slice and an empty but present one both count as empty.
  Slice<std::string> L;
  std::vector<std::string> V;
  // An engaged optional holding an empty string is not empty, so it is written.
  std::optional<std::string> P;
  std::map<std::string, std::string> M;
  // A null Value counts as empty, but false does not.
  json::Value A;
  Inner R;
  static constexpr std::string_view recordName = "test.Omit";
  static constexpr auto recordFields() {
    using record::omitempty;
    // R is a record, and a record is never empty in the omitempty sense, so it is written even
    // when all its fields are empty.
    return std::make_tuple(
        record::field("S", "s", &Omit::S, omitempty), record::field("B", "b", &Omit::B, omitempty),
        record::field("I", "i", &Omit::I, omitempty), record::field("F", "f", &Omit::F, omitempty),
        record::field("L", "l", &Omit::L, omitempty), record::field("V", "v", &Omit::V, omitempty),
        record::field("P", "p", &Omit::P, omitempty), record::field("M", "m", &Omit::M, omitempty),
        record::field("A", "a", &Omit::A, omitempty), record::field("R", "r", &Omit::R, omitempty));
  }
};

// Two keys equal but for case, and keys that only fold together through non-ASCII runes.
struct Keys {
  // "name" and "Name" fold together. An exact match picks one of them; otherwise the first
  // declared, Lower, wins.
  std::string Lower;
  std::string Upper;
  // "kind" also matches a key spelled with the Kelvin sign, which folds to k.
  std::string K;
  // "size" also matches a key spelled with the long s, which folds to s.
  std::string S;
  static constexpr std::string_view recordName = "test.Keys";
  static constexpr auto recordFields() {
    return std::make_tuple(
        record::field("Lower", "name", &Keys::Lower), record::field("Upper", "Name", &Keys::Upper),
        record::field("K", "kind", &Keys::K), record::field("S", "size", &Keys::S));
  }
};

// Fails the test on an error but still returns the output, so the comparison that follows still
// runs.
template <class T>
std::string marshal(const T& v) {
  auto [out, err] = json::Marshal(v);
  EXPECT_EQ(err, nullptr) << errors::Text(err);
  return out;
}

// Returns the error's text; a null error reads as "<nil>", as the cases in WholeValueAndFirstValue
// compare.
template <class T>
std::string unmarshalError(std::string_view data, T& out) {
  return errors::Text(json::Unmarshal(data, out));
}

TEST(JsonWrite, StringsAreEscapedAsGoDoes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"del\x7f", "\"del\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(marshal(c.in), c.want) << c.in;
  // Map keys go through the same escaping as string values.
  const std::map<std::string, int> keys{{"<k>", 1}};
  EXPECT_EQ(marshal(keys), R"({"\u003ck\u003e":1})");
}

// Numbers from 1e-6 up to below 1e21 are written as plain decimals, and numbers outside that range
// in exponent form, each with the shortest digits that round-trip. -0 keeps its sign.
TEST(JsonWrite, FloatsAreFormattedAsGoDoes) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, then zeros
      {1e21, "1e+21"},
      {1.2345678901234567e21, "1.2345678901234568e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  // For 2^60 = 1152921504606846976, the shortest round-trip digits are 1152921504606847. They are
  // padded with zeros to the integer's width, which gives 1152921504606847000.
  for (const auto& c : cases) EXPECT_EQ(marshal(c.in), c.want) << c.in;

  // Each non-finite value sits in a list after a 1, so the check also shows that nothing already
  // written comes back on error.
  const struct {
    double in;
    const char* want;
  } bad[] = {{std::nan(""), "json: unsupported value: NaN"},
             {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
             {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const auto& c : bad) {
    auto [out, err] = json::Marshal(std::vector<double>{1, c.in});
    EXPECT_EQ(errors::Text(err), c.want);
    EXPECT_EQ(out, "");
  }
}

// The extremes of each integer width must print exactly, without passing through double.
TEST(JsonWrite, RecordsListsMapsAndValues) {
  Kitchen k;
  k.Name = "n";
  k.Flag = true;
  k.I8 = std::numeric_limits<std::int8_t>::min();
  k.U8 = std::numeric_limits<std::uint8_t>::max();
  k.Big = std::numeric_limits<std::int64_t>::min();
  k.Count = std::numeric_limits<std::int64_t>::max();
  k.U64 = std::numeric_limits<std::uint64_t>::max();
  k.F = 2.5;
  // A present, empty Slice writes [], where a default one writes null.
  k.List = Slice<std::string>::Empty();
  k.Ptr = 7;
  // Inserted out of order; the output lists them as B, a, b by byte order.
  k.Map = {{"b", 1}, {"a", 2}, {"B", 3}};
  k.Any = json::Value(json::Value::Object{{"z", 1}, {"a", json::Value::Array{true, nullptr, "s"}}});
  k.Nested.Text = "in";
  EXPECT_EQ(marshal(k),
            R"({"name":"n","flag":true,"i8":-128,"u8":255,"big":-9223372036854775808,)"
            R"("count":9223372036854775807,"u64":18446744073709551615,"f":2.5,"list":[],)"
            R"("vec":[],"ptr":7,"map":{"B":3,"a":2,"b":1},"any":{"a":[true,null,"s"],"z":1},)"
            R"("nested":{"inner":"in"},"cust":1})");

  // A default Kitchen shows the nil cases: null for List, Ptr and Any, but [] and {} for the
  // vector and the map. Encode also appends a newline after the value.
  Kitchen nils;
  auto [out, err] = json::Encode(nils);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(out,
            R"({"name":"","flag":false,"i8":0,"u8":0,"big":0,"count":0,"u64":0,"f":0,"list":null,)"
            R"("vec":[],"ptr":null,"map":{},"any":null,"nested":{"inner":""},"cust":1})"
            "\n");
}

TEST(JsonWrite, OmitEmptyLeavesOutGoEmptyValues) {
  // With every field empty, only the record R is written.
  EXPECT_EQ(marshal(Omit{}), R"({"r":{"inner":""}})");
  Omit o;
  o.L = Slice<std::string>::Empty();  // empty but present still counts as empty
  EXPECT_EQ(marshal(o), R"({"r":{"inner":""}})");
  o.S = "s";
  o.B = true;
  o.I = -1;
  o.F = 0.5;
  o.L.push_back("l");
  o.V = {"v"};
  // An engaged but empty optional is written, unlike an empty string field.
  o.P = "";
  o.M = {{"k", "v"}};
  // false is a present Value, so it is written.
  o.A = false;
  EXPECT_EQ(marshal(o),
            R"({"s":"s","b":true,"i":-1,"f":0.5,"l":["l"],"v":["v"],"p":"","m":{"k":"v"},)"
            R"("a":false,"r":{"inner":""}})");
}

TEST(JsonWrite, CustomMarshalerOutputIsCheckedAndCompacted) {
  Custom c;
  c.out = " { \"a\" : [ 1 , \"<x>\" ] } ";
  EXPECT_EQ(marshal(c), R"({"a":[1,"\u003cx\u003e"]})");

  const struct {
    std::string out;
    errors::error fail;
    const char* want;
  } bad[] = {
      {"{", nullptr,
       "json: error calling MarshalJSON for type test.Custom: unexpected end of JSON input"},
      {"1 2", nullptr,
       "json: error calling MarshalJSON for type test.Custom: invalid character '2' after "
       "top-level value"},
      {"", nullptr,
       "json: error calling MarshalJSON for type test.Custom: unexpected end of JSON input"},
      {"1", errors::New("boom"), "json: error calling MarshalJSON for type test.Custom: boom"},
  };
  // Each failure names the type by its recordName. AppendMarshal leaves the buffer as it was
  // rather than with a partial list.
  for (const auto& b : bad) {
    c.out = b.out;
    c.fail = b.fail;
    std::string out = "kept";
    EXPECT_EQ(errors::Text(json::AppendMarshal(out, std::vector<Custom>{c})), b.want);
    EXPECT_EQ(out, "kept");
  }
}

// An exact key match wins. Otherwise keys are compared case-folded, and the first declared field
// that folds equal gets the value. Duplicate keys are applied in order, so the last one wins.
TEST(JsonRead, KeysMatchExactlyFirstThenFoldingCase) {
  const struct {
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {R"({"name":"a"})", "a", ""},
      {R"({"Name":"b"})", "", "b"},
      {R"({"NAME":"c"})", "c", ""},  // the first declared of the folding matches
      {R"({"nAmE":"d","Name":"e"})", "d", "e"},
      {R"({"name":"f","NAME":"g"})", "g", ""},  // duplicates: the last wins
      {R"({"unknown":[1,{"x":true}],"other":null})", "", ""},
  };
  for (const auto& c : cases) {
    Keys k;
    ASSERT_EQ(json::Unmarshal(c.in, k), nullptr) << c.in;
    EXPECT_EQ(k.Lower, c.lower) << c.in;
    EXPECT_EQ(k.Upper, c.upper) << c.in;
  }
  // "kınd" uses a dotless i, which does not fold to i, so it matches nothing and K keeps the
  // Kelvin spelling's value.
  Keys k;
  ASSERT_EQ(
      json::Unmarshal("{\"\u212aIND\":\"kelvin\",\"\u017fIZE\":\"long s\",\"kınd\":\"no\"}", k),
      nullptr);
  EXPECT_EQ(k.K, "kelvin");
  EXPECT_EQ(k.S, "long s");
}

// null leaves strings, bools, numbers and records as they were. It clears only lists, maps,
// optionals and Values, and a custom decoder receives the literal null.
TEST(JsonRead, NullEmptiesOnlyWhatGoSetsToNil) {
  Kitchen k;
  k.Name = "n";
  k.Flag = true;
  k.I8 = 1;
  k.F = 1;
  k.List = {"x"};
  k.Vec = {1};
  k.Ptr = 1;
  k.Map = {{"a", 1}};
  k.Any = "x";
  k.Nested.Text = "in";
  ASSERT_EQ(json::Unmarshal(R"({"name":null,"flag":null,"i8":null,"f":null,"list":null,"vec":null,)"
                            R"("ptr":null,"map":null,"any":null,"nested":null,"cust":null})",
                            k),
            nullptr);
  EXPECT_EQ(k.Name, "n");
  EXPECT_TRUE(k.Flag);
  EXPECT_EQ(k.I8, 1);
  EXPECT_EQ(k.F, 1);
  EXPECT_EQ(k.Nested.Text, "in");
  EXPECT_TRUE(k.List.IsNil());
  EXPECT_TRUE(k.Vec.empty());
  EXPECT_FALSE(k.Ptr.has_value());
  EXPECT_TRUE(k.Map.empty());
  EXPECT_TRUE(k.Any.IsNull());
  EXPECT_EQ(k.Cust.raw, "null");  // a custom decoder sees null
}

TEST(JsonRead, FillsEveryKind) {
  Kitchen k;
  // Decoding merges into an existing map, so keep stays. Of the duplicate key b, the last value,
  // 4, remains.
  k.Map = {{"keep", 9}};
  ASSERT_EQ(json::Unmarshal(R"({"list":[],"vec":[1,-2],"ptr":3,"map":{"b":2,"b":4},)"
                            R"("any":{"z":[1.5,"s",false,null],"a":{}},"f":-0,)"
                            R"("u64":18446744073709551615,"cust":{"b" : [1, "x<"]}})",
                            k),
            nullptr);
  // An empty JSON list gives a present, empty Slice, not a nil one.
  EXPECT_FALSE(k.List.IsNil());
  EXPECT_TRUE(k.List.empty());
  EXPECT_EQ(k.Vec, (std::vector<std::int32_t>{1, -2}));
  EXPECT_EQ(k.Ptr, 3);
  EXPECT_EQ(k.Map, (std::map<std::string, std::int32_t>{{"b", 4}, {"keep", 9}}));
  EXPECT_EQ(marshal(k.Any), R"({"a":{},"z":[1.5,"s",false,null]})");
  // -0 is read with its sign.
  EXPECT_TRUE(std::signbit(k.F));
  EXPECT_EQ(k.U64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(k.Cust.raw, R"({"b":[1,"x\u003c"]})");  // compact form of the value
}

// Range errors quote the number's text, while kind errors, such as a string for a bool, name only
// the JSON kind. The field path is the record name followed by the JSON keys, and errors in list
// or map elements give the element type.
TEST(JsonRead, TypeErrorsHaveGoTexts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"name":1})",
       "json: cannot unmarshal number into Go struct field Kitchen.name of type string"},
      {R"({"flag":"true"})",
       "json: cannot unmarshal string into Go struct field Kitchen.flag of type bool"},
      {R"({"i8":128})",
       "json: cannot unmarshal number 128 into Go struct field Kitchen.i8 of type int8"},
      {R"({"i8":-129})",
       "json: cannot unmarshal number -129 into Go struct field Kitchen.i8 of type int8"},
      {R"({"u8":-1})",
       "json: cannot unmarshal number -1 into Go struct field Kitchen.u8 of type uint8"},
      {R"({"u8":256})",
       "json: cannot unmarshal number 256 into Go struct field Kitchen.u8 of type uint8"},
      {R"({"big":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into Go struct field Kitchen.big of "
       "type int64"},
      {R"({"u64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into Go struct field Kitchen.u64 of "
       "type uint64"},
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Kitchen.count of type int"},
      {R"({"count":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Kitchen.count of type int"},
      {R"({"count":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Kitchen.count of type int"},
      {R"({"f":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Kitchen.f of type float64"},
      {R"({"list":{}})",
       "json: cannot unmarshal object into Go struct field Kitchen.list of type []string"},
      {R"({"list":[1]})",
       "json: cannot unmarshal number into Go struct field Kitchen.list of type string"},
      {R"({"vec":[true]})",
       "json: cannot unmarshal bool into Go struct field Kitchen.vec of type int32"},
      {R"({"ptr":"7"})",
       "json: cannot unmarshal string into Go struct field Kitchen.ptr of type int32"},
      {R"({"map":[]})",
       "json: cannot unmarshal array into Go struct field Kitchen.map of type map[string]int32"},
      {R"({"map":{"a":"x"}})",
       "json: cannot unmarshal string into Go struct field Kitchen.map of type int32"},
      {R"({"any":[1e400]})",
       "json: cannot unmarshal number 1e400 into Go struct field Kitchen.any of type float64"},
      {R"({"nested":{"inner":true}})",
       "json: cannot unmarshal bool into Go struct field Inner.nested.inner of type string"},
      {R"({"nested":"x"})",
       "json: cannot unmarshal string into Go struct field Kitchen.nested of type test.Inner"},
      {R"([])", "json: cannot unmarshal array into Go value of type test.Kitchen"},
      {R"("s")", "json: cannot unmarshal string into Go value of type test.Kitchen"},
  };
  for (const auto& c : cases) {
    Kitchen k;
    EXPECT_EQ(unmarshalError(c.in, k), c.want) << c.in;
  }
  // Outside a record, the message says "Go value" instead of naming a struct field.
  double d = 1;
  EXPECT_EQ(unmarshalError("1e400", d),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  // A number's text is quoted only so far: the input may hold a megabyte of digits.
  const std::string digits = "1" + std::string(100'000, '0');
  // The input is 100001 digits. The message keeps 1024 - 7 = 1017 of them and marks the other
  // 98984 as cut.
  EXPECT_EQ(unmarshalError(digits, d), "json: cannot unmarshal number " +
                                           digits.substr(0, 1024 - 7) +
                                           "...[98984 bytes cut] into Go value of type float64");
  // A failed number leaves its target as it was.
  EXPECT_EQ(d, 1);
  // A Value reads numbers as float64, so an overflow names that type.
  json::Value v;
  EXPECT_EQ(unmarshalError("-1e400", v),
            "json: cannot unmarshal number -1e400 into Go value of type float64");
}

// A type error does not stop decoding: later fields are still filled and the bad field keeps its
// value. Only the first error is returned, so the flag error is dropped.
TEST(JsonRead, TypeErrorKeepsDecodingAndReturnsTheFirst) {
  Kitchen k;
  EXPECT_EQ(unmarshalError(R"({"i8":300,"name":"x","flag":1,"u8":3})", k),
            "json: cannot unmarshal number 300 into Go struct field Kitchen.i8 of type int8");
  EXPECT_EQ(k.Name, "x");
  EXPECT_EQ(k.U8, 3);
  EXPECT_EQ(k.I8, 0);
}

// An error from UnmarshalJSON stops the walk and is returned as is, in place of the earlier i8
// type error. name comes after cust, so it is never set.
TEST(JsonRead, CustomDecoderErrorStopsTheWalk) {
  Kitchen k;
  k.Cust.fail = errors::New("Unknown Type: bool");
  EXPECT_EQ(unmarshalError(R"({"i8":300,"cust":true,"name":"x"})", k), "Unknown Type: bool");
  EXPECT_EQ(k.Name, "");
  EXPECT_EQ(k.Cust.raw, "true");

  // A type error from inside a custom decoder gets the field, as Go adds it.
  k.Cust.fail = std::make_shared<json::UnmarshalTypeError>("number 1e400", "float64");
  EXPECT_EQ(
      unmarshalError(R"({"cust":1e400})", k),
      "json: cannot unmarshal number 1e400 into Go struct field Kitchen.cust of type float64");
}

// Any syntax error leaves Name unchanged and carries the type name *json.SyntaxError. Input that
// ends inside a token is reported as if a space followed it.
TEST(JsonRead, SyntaxErrorsHaveGoTextsAndChangeNothing) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"name":)", "unexpected end of JSON input"},
      {"garbage", "invalid character 'g' looking for beginning of value"},
      {R"({"name" 1})", "invalid character '1' after object key"},
      {R"({"name":"a" "flag":true})", "invalid character '\"' after object key:value pair"},
      {R"({"list":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"name":"a",})", "invalid character '}' looking for beginning of object key string"},
      {"{'name':1}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"name":"n"} x)", "invalid character 'x' after top-level value"},
      {R"({}{})", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.5e", "invalid character ' ' in exponent of numeric literal"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Kitchen k;
    k.Name = "before";
    auto err = json::Unmarshal(c.in, k);
    EXPECT_EQ(errors::Text(err), c.want) << c.in;
    EXPECT_EQ(err ? err->TypeName() : "", "*json.SyntaxError") << c.in;
    EXPECT_EQ(k.Name, "before") << c.in;
  }
}

// Up to 10000 nested arrays are read and written back; one more fails, and Unmarshal and
// DecodeFirst give the same text.
TEST(JsonRead, DepthLimitIsGos) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  json::Value v;
  ASSERT_EQ(json::Unmarshal(nested(10000), v), nullptr);
  EXPECT_EQ(marshal(v), nested(10000));
  EXPECT_EQ(unmarshalError(nested(10001), v), "invalid character '[' exceeded max depth");
  EXPECT_EQ(errors::Text(json::DecodeFirst(nested(10001), v)),
            "invalid character '[' exceeded max depth");
}

// Invalid UTF-8 and lone or unpaired surrogate escapes become U+FFFD. A high surrogate followed by
// a non-surrogate escape gives U+FFFD and then that character.
TEST(JsonRead, StringsBecomeValidUtf8AsInGo) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\ufffd"
       "b"},
      {"\"\xe2\x82\"", "\ufffd\ufffd"},
      {R"("\ud83d\ude00 \u00e9\n\/")", "😀 é\n/"},
      {R"("\ud800")", "\ufffd"},  // lone surrogates: Go takes them, Boost does not
      {R"("\udc00x")", "\ufffdx"},
      {R"("\ud800\u0041")",
       "\ufffd"
       "A"},
      {R"("\ud800\ud83d\ude00")", "\ufffd😀"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_EQ(json::Unmarshal(c.in, s), nullptr) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
  // Object keys are repaired in the same way as values.
  std::map<std::string, int> m;
  ASSERT_EQ(json::Unmarshal("{\"k\xff\":1,\"\\udfff\":2}", m), nullptr);
  EXPECT_EQ(m, (std::map<std::string, int>{{"k\ufffd", 1}, {"\ufffd", 2}}));
}

// Underflow reads as a zero of the same sign, and an exponent of any length is accepted.
TEST(JsonRead, NumbersAsGoReadsThem) {
  const struct {
    const char* in;
    double want;
  } cases[] = {
      {"-0", -0.0},           {"1e-400", 0},
      {"-1e-400", -0.0},      {"0.1e1", 1},
      {"4.9e-324", 4.9e-324}, {"1e-99999999999999999999", 0},  // an exponent too long for Boost
  };
  for (const auto& c : cases) {
    double d = 7;
    ASSERT_EQ(json::Unmarshal(c.in, d), nullptr) << c.in;
    EXPECT_EQ(d, c.want) << c.in;
    EXPECT_EQ(std::signbit(d), std::signbit(c.want)) << c.in;
  }
  // Overflow fails only for a typed target: the same number under an unknown key is skipped
  // without error.
  Kitchen k;
  EXPECT_EQ(unmarshalError(R"({"unknown":1e99999999999999999999,"f":1e99999999999999999999})", k),
            "json: cannot unmarshal number 1e99999999999999999999 into Go struct field Kitchen.f "
            "of type float64");
}

// Unmarshal needs exactly one value with only whitespace around it. DecodeFirst reads the first
// value and ignores what follows; it reports EOF on empty input and unexpected EOF on a value cut
// short.
TEST(JsonRead, WholeValueAndFirstValue) {
  const struct {
    std::string in;
    const char* whole;  // Unmarshal's error
    const char* first;  // DecodeFirst's error
  } cases[] = {
      {R"({"name":"a"} {"name":"b"})", "invalid character '{' after top-level value", "<nil>"},
      {R"({"name":"a"}garbage)", "invalid character 'g' after top-level value", "<nil>"},
      {R"(  {"name":"a"}  )", "<nil>", "<nil>"},
      {"", "unexpected end of JSON input", "EOF"},
      {" \r\n", "unexpected end of JSON input", "EOF"},
      {R"({"name":)", "unexpected end of JSON input", "unexpected EOF"},
      {R"({"name":"a")", "unexpected end of JSON input", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value",
       "invalid character 'x' looking for beginning of value"},
      {R"({"name":"\ud800"} x)", "invalid character 'x' after top-level value", "<nil>"},
  };
  for (const auto& c : cases) {
    Kitchen whole, first;
    EXPECT_EQ(unmarshalError(c.in, whole), c.whole) << c.in;
    EXPECT_EQ(errors::Text(json::DecodeFirst(c.in, first)), c.first) << c.in;
    if (std::string_view(c.first) == "<nil>") {
      EXPECT_FALSE(first.Name.empty()) << c.in;
    }
  }
  double d = 0;
  EXPECT_EQ(json::DecodeFirst("", d), json::ErrEOF());
  ASSERT_EQ(json::DecodeFirst("123", d), nullptr);  // a number ends at the end of input
  EXPECT_EQ(d, 123);
  // The number ends at the space, so 12 is read and the 3 is left unread.
  ASSERT_EQ(json::DecodeFirst("12 3", d), nullptr);
  EXPECT_EQ(d, 12);
}

// GoTypeName gives the Go type that each JSON kind becomes in an untyped value.
TEST(JsonValue, GoTypeNames) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"null", "<nil>"},    {"true", "bool"},         {"1", "float64"},
               {R"("s")", "string"}, {"[]", "[]interface {}"}, {"{}", "map[string]interface {}"}};
  for (const auto& c : cases) {
    json::Value v;
    ASSERT_EQ(json::Unmarshal(c.in, v), nullptr);
    EXPECT_EQ(json::GoTypeName(v), c.want);
  }
  // Set on an existing key replaces its value, and keys are written in sorted order.
  json::Value obj;
  obj.Set("b", 1);
  obj.Set("a", "x");
  obj.Set("b", 2);
  EXPECT_EQ(marshal(obj), R"({"a":"x","b":2})");
  ASSERT_NE(obj.Find("b"), nullptr);
  EXPECT_EQ(*obj.Find("b")->GetNumber(), 2);
  // Find returns null for a missing key.
  EXPECT_EQ(obj.Find("c"), nullptr);
}

}  // namespace
