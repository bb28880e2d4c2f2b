// Expected texts are what Go's fmt prints for the same format and values.

#include "platform/gofmt/gofmt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <unordered_map>

namespace {
// Counts calls to the replaced allocation functions below; only totals read back on the test
// thread are compared.
std::atomic<long> gAllocations{0};
}  // namespace

// Counts heap allocations, to check that formatting writes straight into the output.
// (GCC takes the malloc/free pair of a replaced operator new for a mismatch once inlined.)
// The nothrow forms are replaced as well: AddressSanitizer supplies its own version of each
// one left out, and its nothrow new does not call the replaced operator new as libstdc++'s
// does, so the buffer std::stable_sort takes with nothrow new and gives back with sized
// delete would come from ASan's allocator and go to free().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, so a zero-size request asks for one byte, giving a usable pointer
  // instead of a spurious bad_alloc.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow form counts as well, and returns null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// The size argument is ignored because free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace gofmtt {

// Code has a Go type name and a String method, so it formats as a Stringer: %v, %s, %q and %x all
// work on its text <v>.
struct Code {
  int v = 0;
  static constexpr std::string_view goTypeName = "gofmtt.Code";
  std::string String() const { return "<" + std::to_string(v) + ">"; }
};

// recordFields lists each field with its Go name; %v prints the values in this order and %+v puts
// the first name before each.
struct Inner {
  std::string Name;
  int Port = 0;
  static constexpr std::string_view recordName = "gofmtt.Inner";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Name", "name", &Inner::Name),
                           record::field("Port", "port", &Inner::Port));
  }
};

// Outer holds one field of each kind a record can carry (string, nested record, slice, pointer,
// error, Stringer, map, optional), each with its own nil or empty form.
struct Outer {
  std::string ID;
  Inner In;
  record::Slice<Inner> List;
  const Inner* Ptr = nullptr;
  errors::error Err;
  Code C;
  std::map<std::string, int> M;
  std::optional<int> Opt;
  static constexpr std::string_view recordName = "gofmtt.Outer";
  static constexpr auto recordFields() {
    return std::make_tuple(
        record::field("ID", "id", &Outer::ID), record::field("In", "in", &Outer::In),
        record::field("List", "list", &Outer::List), record::field("Ptr", "ptr", &Outer::Ptr),
        record::field("Err", "err", &Outer::Err), record::field("C", "c", &Outer::C),
        record::field("M", "m", &Outer::M), record::field("Opt", "opt", &Outer::Opt));
  }
};

// A record that is also a Stringer.
struct Named {
  std::string Name;
  static constexpr std::string_view recordName = "gofmtt.Named";
  static constexpr auto recordFields() {
    return std::make_tuple(record::field("Name", "name", &Named::Name));
  }
  // With both fields and String, String is used for %v and %+v, while %d falls back to printing
  // the fields.
  std::string String() const { return "named:" + Name; }
};

// CodedError supplies its own type name, which %T shows both for the concrete pointer and when
// held as errors::error.
class CodedError final : public errors::ErrorObj {
 public:
  std::string Error() const override { return "coded failure"; }
  std::string_view TypeName() const override { return "*gofmtt.CodedError"; }
};

// Level has no String; the Formatter specialization below gives it a type name and formats it as
// an integer, so %s is a bad verb for it.
enum class Level { Debug = 5 };

}  // namespace gofmtt

template <>
struct gofmt::Formatter<gofmtt::Level> {
  static constexpr std::string_view typeName = "gofmtt.Level";
  // Writing through State's integer output makes %v and %d print 5.
  static void Format(gofmt::State& st, gofmtt::Level v) { st.Int(static_cast<int>(v)); }
};

namespace {

using gofmt::Sprint;
using gofmt::Sprintf;
using gofmtt::Code;
using gofmtt::Inner;
using gofmtt::Outer;

// Sprintf runs in the constructor, so each entry is formatted while the initializer list is built;
// want and format are kept for the comparison and the failure message.
struct Case {
  std::string want;
  std::string format;
  std::string got;
  template <class... A>
  Case(std::string_view want, std::string_view format, const A&... args)
      : want(want), format(format), got(Sprintf(format, args...)) {}
};

void expectAll(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "format \"" << c.format << '"';
}

// The expected pointer text comes from C's %p, which Sprintf's pointer output must match.
std::string addressOf(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Sprintf, Integers) {
  // On integers precision is a minimum digit count and turns off zero padding; %.0d of zero prints
  // nothing, so %6.0d and %06.0d both give six blanks.
  expectAll({
      {"12345", "%d", 12345},
      {"-12345", "%v", -12345},
      {"5", "%+v", 5},  // %+v asks for field names, not a sign
      {"   42|42   |00042|-0042", "%5d|%-5d|%05d|%05d", 42, 42, 42, -42},
      {"+5| 5|-5", "%+d|% d|% d", 5, 5, -5},
      {"ff FF 0xff 0XFF -ff", "%x %X %#x %#X %x", 255, 255, 255, 255, -255},
      {"0x000000ff", "%#08x", 255},  // Go's zero padding ignores the 0x prefix
      {"10 010 0o10 101 -0b110", "%o %#o %O %b %#b", 8, 8, 8, 5, -6},
      {"007|||      |      ", "%.3d|%.0d|%.d|%6.0d|%06.0d", 7, 0, 0, 0, 0},
      {"           -00001234", "%020.8d", -1234},
      {"0x01234abc          ", "%-#20.8x", 0x1234abc},
      {"-128 255 -9223372036854775808 18446744073709551615", "%d %d %d %d", std::int8_t{-128},
       std::uint8_t{255}, std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::uint64_t>::max()},
      {"120", "%v", U'x'},  // a rune is a number
      {"日 � 'x' '\\'' '\\u263a' '☺'", "%c %c %q %q %+q %q", 0x65E5, -1, U'x', U'\'', 0x263A,
       0x263A},
      {"U+263A U+263A '☺'   U+002318 '⌘'", "%U %#U %#14.6U", 0x263A, 0x263A, 0x2318},
      {"5 gofmtt.Level %!s(gofmtt.Level=5)", "%v %T %s", gofmtt::Level::Debug, gofmtt::Level::Debug,
       gofmtt::Level::Debug},
  });
}

TEST(Sprintf, Strings) {
  const std::string s = "abc";
  const char* cs = "abc";
  const char arr[8] = "abc";
  // Width and %.N count runes, not bytes: %.5s keeps five of six characters and %5s pads two of
  // them with three blanks, while %x works on bytes, and the space and # flags separate or prefix
  // each byte.
  expectAll({
      {"abc abc abc abc", "%s %v %s %s", s, std::string_view("abc"), cs, arr},
      {"  abc|abc  |00abc|abc  ", "%5s|%-5s|%05s|%-05s", "abc", "abc", "abc", "abc"},
      {"ab|日本語日本|   日本", "%.2s|%.5s|%5s", "abc", "日本語日本語", "日本"},
      {R"("abc" "\n\"\\" "日本語" "\u65e5\u672c\u8a9e")", "%q %q %q %+q", "abc", "\n\"\\", "日本語",
       "日本語"},
      {R"(`abc` "\n" "abc\xffdef" "\x01" "\u00a0" "\U0010ffff")", "%#q %#q %q %q %q %q", "abc",
       "\n", std::string("abc\xff") + "def", "\x01", "\u00a0", "\U0010ffff"},
      {R"(000"abc"|       "⌘"|  "\u2318"|"⌘"       )", "%08q|%10q|%+10q|%-010q", "abc", "⌘", "⌘",
       "⌘"},
      {"616263 78 79 7a 0x78797a 0X78 0X79 0X7A e6", "%x % x %#x %# X %.1x", "abc", "xyz", "xyz",
       "xyz", "日本語"},
      {"  |00000ab cd", "%2x|% 010x", "", "\xab\xcd"},
  });
}

TEST(Sprintf, FloatDefaultForm) {
  // %v on floats uses the shortest digits that read back exactly and turns to exponent form when
  // the decimal exponent is below -4 or at least 6 (100000 stays plain, 1e6 becomes 1e+06); a
  // float argument gets float precision, so 0.1f prints 0.1.
  expectAll({
      {"1e+06 100000 1.23456789e+08 1900", "%v %v %v %v", 1e6, 100000.0, 123456789.0, 1900.0},
      {"0.0001 1e-05 0 -0", "%v %v %v %v", 0.0001, 0.00001, 0.0, -0.0},
      {"0.30000000000000004 1e+21 123456.7 1.234567e+06", "%v %v %v %v", 0.1 + 0.2, 1e21, 123456.7,
       1234567.0},
      {"5e-324 1.7976931348623157e+308", "%v %v", 5e-324, 1.7976931348623157e308},
      {"0.1 1.6777216e+07 1.2345678e+06", "%v %v %g", 0.1f, 16777216.0f, 1234.5678e3f},
      {"NaN +Inf -Inf", "%v %v %v", kNaN, kInf, -kInf},
  });
}

TEST(Sprintf, FloatVerbs) {
  // Halves round to even on the stored binary value: 2.5 and 0.25 are exact and become 2 and 0.2,
  // while 0.35 is stored just below and gives 0.3; %b prints the integer mantissa and binary
  // exponent, 2^52p-52 for a double and 2^23p-23 for a float; infinities always carry a sign, and
  // NaN and Inf are padded with blanks even under the 0 flag.
  expectAll({
      {"3.141590 3.14    3.142 3.14    | -003.142", "%f %.2f %8.3f %-8.2f| %08.3f", 3.14159,
       3.14159, 3.14159, 3.14159, -3.14159},
      {"+2.0  2.0 2 4 0.2 0.3", "%+.1f % .1f %.0f %.0f %.1f %.1f", 2.0, 2.0, 2.5, 3.5, 0.25, 0.35},
      {"1.234568e+03 1.234568E+03 1.23e-04 2e+00", "%e %E %.2e %.0e", 1234.5678, 1234.5678,
       0.000123, 2.5},
      {"1.2345678e+06 -1e-09 -1E-09 1234.56789", "%g %g %G %g", 1234.5678e3, -1e-9, -1e-9,
       1.23456789e3},
      {"3.14 1.23e+06 1e+05 0.667 0.3333333333", "%.3g %.3g %.3g %.3v %.10g", 3.14159, 1234567.0,
       100000.0, 2.0 / 3, 1.0 / 3},
      {"1.00000 123456. 1. 0.01200 1.e+06", "%#g %#g %#.0f %#.4g %#.0g", 1.0, 123456.0, 1.0, 0.012,
       1100000.0},
      {"+001.00|-1.00  | 001.00|1.0  ", "%+07.2f|%-07.2f|% 07.2f|%-05.1f", 1.0, -1.0, 1.0, 1.0},
      {"  NaN  +Inf +NaN  NaN +Inf", "%5.1f %05.1f %+f % f %f", kNaN, kInf, kNaN, kNaN, kInf},
      {"+0.000e+00 +0", "%+.3e %+.3g", 0.0, 0.0},
      {"0x1p+00 0x1.000p+00 0x1.ec00p+06 4503599627370496p-52 8388608p-23", "%x %.3x %#.4x %b %b",
       1.0, 1.0, 123.0, 1.0, 1.0f},
      {"1." + std::string(68, '0'), "%.68f", 1.0},
  });
}

TEST(Sprintf, BoolsAndBadVerbs) {
  // A verb that does not suit the argument prints %!verb(type=value) with the value in its default
  // form, still honouring the width (%5z of 1 shows four blanks and 1), and each element of a
  // slice is checked on its own.
  expectAll({
      {"true false  true", "%t %v %5t", true, false, true},
      {"%!s(bool=true) %!d(string=hi) %!s(int=5) %!t(int=1)", "%s %d %s %t", true, "hi", 5, 1},
      {"%!z(int=1) %!☠(int=0) %!z(int=    1) %!s(float64=1.5)", "%z %☠ %5z %s", 1, 0, 1, 1.5},
      {"[%!d(string=a)] [%!☠(uint8=0) %!☠(uint8=1)]", "%d %☠", std::vector<std::string>{"a"},
       std::vector<std::uint8_t>{0, 1}},
      {"%!.(int=3)", "%.", 3},
      {"%!p(int=27)", "%p", 27},
  });
}

TEST(Sprintf, ArgumentCountErrors) {
  // Missing arguments print %!verb(MISSING); leftover ones are gathered into one trailing %!(EXTRA
  // type=value, ...) list without flags, with nil shown as <nil>; a format that ends inside a
  // directive, or whose width overflows, prints %!(NOVERB); %% prints a percent sign even with a
  // width.
  expectAll({
      {"1 %!d(MISSING)", "%d %d", 1},
      {"%!(EXTRA int=2)", "", 2},
      {"no args%!(EXTRA string=hello)", "no args", "hello"},
      {"x%!(EXTRA int=1, string=a, <nil>)", "x", 1, "a", nullptr},
      {"hello %!(NOVERB)", "%s %", "hello"},
      {"hello %!(NOVERB)", "%s %.2", "hello"},
      {"%!|(int=1)", "%|", 1},
      {"%!(NOVERB)%!(EXTRA int=0)", "%184467440737095516170v", 0},
      {"%!(NOVERB)%!(EXTRA string=12345)", "%010.2", "12345"},  // EXTRA prints without flags
      {"100% 100%", "100%% 100%5%"},
  });
}

TEST(Sprintf, NilValues) {
  const errors::error noErr;
  const Inner* noInner = nullptr;
  // An untyped nullptr has no type, so its bad-verb form is %!d(<nil>); a typed null pointer keeps
  // its type, and under %p it prints 0x0 while under %d it prints 0.
  expectAll({
      {"<nil> %!d(<nil>)      <nil>|<nil>     |%!p(<nil>)", "%v %d %10v|%-10T|%p", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"<nil> %!s(<nil>) <nil>", "%v %s %T", noErr, noErr, noErr},
      {"<nil> %!s(*gofmtt.Inner=<nil>) 0x0 0 *gofmtt.Inner 0", "%v %s %p %#p %T %d", noInner,
       noInner, noInner, noInner, noInner, noInner},
      {"<nil> %!d(<nil>) 5 int", "%v %d %v %T", std::optional<int>{}, std::optional<int>{},
       std::optional<int>{5}, std::optional<int>{5}},
  });
}

TEST(Sprintf, Errors) {
  const errors::error err = errors::New("boom");
  const auto coded = std::make_shared<const gofmtt::CodedError>();
  const errors::error asError = coded;
  // %q and %x work on the error's text; %d, and %w outside Errorf, fall back to the struct that
  // errors.New makes, shown as &{boom}.
  expectAll({
      {R"(boom boom "boom" 626f6f6d *errors.errorString)", "%v %s %q %x %T", err, err, err, err,
       err},
      {"coded failure *gofmtt.CodedError *gofmtt.CodedError", "%v %T %T", coded, coded, asError},
      // %w belongs to Errorf; other verbs show errors.New's *errorString struct.
      {"%!w(*errors.errorString=&{boom}) &{%!d(string=boom)}", "%w %d", err, err},
  });
}

TEST(Sprintf, Records) {
  const Inner in{"a", 8000};
  Outer empty;
  empty.In = in;
  empty.C = Code{1};
  Outer full = empty;
  full.ID = "x";
  full.List = {Inner{"b", 1}};
  full.Ptr = &in;
  full.Err = errors::New("boom");
  full.M = {{"k", 2}};
  full.Opt = 7;
  const std::string at = addressOf(&in);
  // Inside a record a null pointer, error or optional prints <nil>, an empty slice [] and an empty
  // map map[], while a non-null pointer field prints its address rather than the &{...} a
  // top-level pointer gets.
  expectAll({
      {"{a 8000} {Name:a Port:8000} { 5}", "%v %+v %v", in, in, Inner{"", 5}},
      {"{ {a 8000} [] <nil> <nil> <1> map[] <nil>}", "%v", empty},
      {"{ID: In:{Name:a Port:8000} List:[] Ptr:<nil> Err:<nil> C:<1> M:map[] Opt:<nil>}", "%+v",
       empty},
      {"{x {a 8000} [{b 1}] " + at + " boom <1> map[k:2] 7}", "%v", full},
      {"{ID:x In:{Name:a Port:8000} List:[{Name:b Port:1}] Ptr:" + at +
           " Err:boom C:<1> M:map[k:2] Opt:7}",
       "%+v", full},
      {"{%!d(string=a) 8000} {a %!s(int=8000)}", "%d %s", in, in},
      {"gofmtt.Inner gofmtt.Outer []gofmtt.Inner *gofmtt.Inner", "%T %T %T %T", in, full, full.List,
       &in},
  });
}

TEST(Sprintf, PointersAtTopLevel) {
  const Inner in{"a", 1};
  const auto shared = std::make_shared<Inner>(in);
  const std::vector<int> list{1, 2};
  const std::map<std::string, int> m{{"k", 1}};
  const int n = 5;
  // Only at top level does a pointer to a record, vector or map print as & followed by its
  // contents; %p gives the address (a vector's data pointer), %#p drops the 0x, and pointers held
  // in a vector print as addresses.
  expectAll({
      {"&{a 1} &{Name:a Port:1} &{a 1}", "%v %+v %v", &in, &in, shared},
      {"&{%!d(string=a) 1}", "%d", &in},
      {"&[1 2] &map[k:1]", "%v %v", &list, &m},
      {addressOf(&n) + " " + addressOf(&in) + " " + addressOf(list.data()), "%v %p %p", &n, &in,
       list},
      {std::string(addressOf(&in)).substr(2), "%#p", &in},
      {"[" + addressOf(&in) + " <nil>]", "%v", std::vector<const Inner*>{&in, nullptr}},
  });
}

TEST(Sprintf, Stringers) {
  const Code one{1};
  const Code* none = nullptr;
  const gofmtt::Named named{"n"};
  // Stringers held in vectors and map values are formatted through String as well, and a null
  // Stringer pointer prints <nil> without String being called.
  expectAll({
      {"<1> <1> \"<1>\" 3c313e gofmtt.Code", "%v %s %q %x %T", one, one, one, one, one},
      {"[<1> <2>] map[a:<3>]", "%v %v", std::vector<Code>{{1}, {2}},
       std::map<std::string, Code>{{"a", {3}}}},
      {"<1> <nil>", "%v %v", &one, none},
      {"named:n named:n {%!d(string=n)}", "%v %+v %d", named, named, named},
  });
}

TEST(Sprintf, ListsAndMaps) {
  const record::Slice<std::string> nilList;
  const auto emptyList = record::Slice<std::string>::Empty();
  const std::unordered_map<int, std::string> byNumber{{10, "z"}, {2, "y"}, {1, "x"}};
  // Both a default slice and Empty() print []; byte vectors act as text under %s and %x but as
  // numbers under %v; maps print with keys sorted, numbers numerically (1 2 10), whatever
  // container holds them.
  expectAll({
      {"[] [] [a b] [\"a\" \"b\"]", "%v %v %v %q", nilList, emptyList,
       std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}},
      {"[  1   2] [1 2 f] [000010 000011]", "%3v %x %06v", std::vector<int>{1, 2},
       std::vector<int>{1, 2, 15}, std::vector<double>{10, 11}},
      {"hi 6869 [104 105]", "%s %x %v", std::vector<std::uint8_t>{'h', 'i'},
       std::vector<std::uint8_t>{'h', 'i'}, std::vector<std::uint8_t>{'h', 'i'}},
      {"map[a:1 b:2] map[1:x 2:y 10:z] map[]", "%v %v %v",
       std::map<std::string, int>{{"b", 2}, {"a", 1}}, byNumber, std::map<int, int>{}},
      {"map[k:{Name:a Port:1}]", "%+v", std::map<std::string, Inner>{{"k", Inner{"a", 1}}}},
      {"[]string [3]int map[string]int map[int][]string [][]float64", "%T %T %T %T %T", nilList,
       std::array<int, 3>{}, std::map<std::string, int>{},
       std::unordered_map<int, std::vector<std::string>>{}, std::vector<std::vector<double>>{}},
  });
}

TEST(Sprintf, TypeNames) {
  // Type names use Go's sizes: int32_t and int both print int, long long and size_t print int64
  // and uint64, char32_t prints int32, and every string kind prints string.
  expectAll({
      {"int int64 int64 int8 int16 int", "%T %T %T %T %T %T", 1, std::int64_t{1}, 1LL,
       std::int8_t{1}, std::int16_t{1}, std::int32_t{1}},
      {"uint uint8 uint64 uint64 uint16", "%T %T %T %T %T", 1u, std::uint8_t{1}, std::size_t{1},
       1ULL, std::uint16_t{1}},
      {"float64 float32 bool string string string", "%T %T %T %T %T %T", 1.0, 1.0f, true, "lit",
       std::string(), std::string_view()},
      {"  *int|int32", "%6T|%T", static_cast<const int*>(nullptr), U'x'},
  });
}

TEST(Sprintf, Durations) {
  using namespace std::chrono;
  // Chrono durations print as Go Duration text whatever their period or representation, including
  // a floating 0.25s; %d prints the count in nanoseconds.
  expectAll({
      {"1.5s 0s 1µs 999ns 2ms", "%v %v %v %v %v", milliseconds(1500), seconds(0), microseconds(1),
       nanoseconds(999), milliseconds(2)},
      {"1h30m0s -1.5s 250ms 2000000 time.Duration", "%v %v %v %d %T", minutes(90),
       milliseconds(-1500), duration<double>(0.25), milliseconds(2), seconds(1)},
  });
}

// Sprint puts a blank between two neighbouring operands only when neither is a string; errors,
// Stringers, records and nil are not strings, and an optional holding a string counts as one.
TEST(Sprint, BlanksOnlyBetweenNonStrings) {
  const errors::error err = errors::New("boom");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(1, 2, 3.5), "1 2 3.5");
  EXPECT_EQ(Sprint("a", "b", std::string("c")), "abc");
  EXPECT_EQ(Sprint(err, err), "boom boom");  // errors and Stringers are not strings
  EXPECT_EQ(Sprint(Code{1}, 2), "<1> 2");
  EXPECT_EQ(Sprint(nullptr, 1, std::optional<std::string>("s"), 2), "<nil> 1s2");
  EXPECT_EQ(Sprint(Inner{"a", 1}, "x"), "{a 1}x");
  EXPECT_EQ(Sprint(), "");
}

TEST(Errorf, TextAndWrapVerb) {
  const errors::error cause = errors::New("boom");
  // Errorf formats %w like %v for an error, and the result takes errors.New's type; %w given a
  // non-error or a nil error prints a bad-verb form.
  const errors::error err = gofmt::Errorf("open %s: %w", "f", cause);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "open f: boom");
  EXPECT_EQ(err->TypeName(), "*errors.errorString");
  EXPECT_EQ(gofmt::Errorf("%w %w", 1, errors::error())->Error(), "%!w(int=1) %!w(<nil>)");
  EXPECT_EQ(gofmt::Errorf("plain")->Error(), "plain");
}

// Append must format into the capacity already reserved in out: the checks are zero heap
// allocations and an unchanged data pointer, so neither a temporary buffer nor a reallocation took
// place.
TEST(Append, WritesStraightIntoTheOutput) {
  const Inner in{"agent", 8000};
  const std::string id = "0123456789abcdef";
  std::string out = "msg=";
  out.reserve(256);
  const char* data = out.data();

  const long before = gAllocations.load();
  // out already holds msg=, and Append adds after it, so that prefix stays at the front of the
  // result.
  gofmt::Append(out, "%s %d %5.2f %v %+v %q %x %-4t|", id, 42, 3.14159, 1e21, in, "q", 255u, true);
  const long allocations = gAllocations.load() - before;

  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out, "msg=0123456789abcdef 42  3.14 1e+21 {Name:agent Port:8000} \"q\" ff true|");

  const long beforeSprintf = gAllocations.load();
  const std::string line = Sprintf("agent %s registered on port %d", id, 8000);
  EXPECT_EQ(gAllocations.load() - beforeSprintf, 1);  // the result itself
  EXPECT_EQ(line, "agent 0123456789abcdef registered on port 8000");
}

}  // namespace
