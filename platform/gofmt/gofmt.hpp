#pragma once
// printf with Go's fmt semantics. The service's log lines and error texts are Go format
// strings, and what they print (%v, %+v of records, <nil>, %!d(MISSING), ...) is part of its
// observable behaviour, so no C++ formatting library fits: this reproduces Go's fmt.
//
//   gofmt::Sprintf("Register Agent %+v", req)   -> "Register Agent {Name:a Host:h}"
//   gofmt::Sprint("a", 1, 2, "b")               -> "a1 2b"
//   gofmt::Errorf("open %s: %v", path, err)     -> errors::error with that text
//   gofmt::Append(line, "%d", n)                -> appends to line, no other allocation
//
// C++ values and the Go values they print as (the %T name in quotes):
//   std::string, std::string_view, const char* (null prints <nil>), string literals  "string"
//   bool                                                            "bool"
//   integers: int "int" (so int32_t too), unsigned "uint", others by size: int8_t "int8",
//     int16_t "int16", long and long long "int64"; uint8_t "uint8" .. std::size_t and
//     unsigned long long "uint64"; char32_t is a rune ("int32"), char16_t "uint16".
//     Plain char (and wchar_t, char8_t) is refused at compile time: Go has no such value;
//     pass std::string_view(&c, 1) or int(c)
//   float "float32", double "float64"
//   enums: their underlying integer (specialize Formatter for a Go type name)
//   std::nullptr_t: untyped nil, "<nil>"
//   errors::error and pointers to ErrorObj types: the error interface; nil prints "<nil>",
//     otherwise Error() for %v %s %q %x %X; %T is the object's TypeName(). With other verbs
//     errors::New's error prints as Go's *errorString (&{%!d(string=text)}); other error
//     types, whose Go structure is unknown here, print %!d(type=text)
//   a class with `std::string String() const`: a fmt.Stringer, String() for %v %s %q %x %X,
//     at any depth; %T is its recordName, else its `goTypeName` member, else "fmt.Stringer".
//     Other verbs print a record's fields as Go does; for other classes, whose underlying
//     value is unknown here, they print %!d(type=String())
//   records (platform/record): structs, {a b} with %v, {Name:a Other:b} with %+v; %T recordName
//   T*, std::shared_ptr<T>, std::unique_ptr<T>: *T; at top level a pointer to a record, list
//     or map prints as &{...}, nested it prints its address (0x...), nil prints <nil>.
//     A pointer to a type with no Formatter prints only as an address ("unsafe.Pointer")
//   std::vector<T>, record::Slice<T> and other ranges: []T "[a b c]"; nil and empty "[]";
//     std::array<T, N>: [N]T; ranges of uint8_t print as text with %s %q %x %X ([]byte)
//   std::map, std::unordered_map: map[K]V "map[k1:v1 k2:v2]", keys sorted as Go sorts them
//     (numbers, strings, bools, keys with operator<; others keep the map's own order)
//   std::optional<T>: an interface holding T; nullopt is nil
//   std::chrono::duration: time.Duration, "1.5s" with %v, nanoseconds with %d
//
// Verbs and flags are Go's: %v %+v %s %q %d %b %o %O %x %X %c %U %t %e %E %f %F %g %G %p %T %%,
// flags + - # 0 space, width and precision ("%-8s", "%05d", "%.2f"). Not supported: the '*'
// width and precision and explicit argument indexes ("%[2]d"), which print as Go prints an
// unknown verb; %#v prints Go syntax only for integers and strings, other values as %v.
//
// Making a type printable: specialize gofmt::Formatter. A specialization provides
//
//   static void Format(gofmt::State& st, const T& v);   // print v for st.Verb(), through the
//       // State helpers (String, Int, Uint, Float, Bool, Pointer, Value, BadVerb, Write)
//   static constexpr std::string_view typeName = "pkg.Type";   // what %T prints, or
//   static void AppendTypeName(std::string& out);              // for names built from parts
//
// and optionally
//
//   static void AppendDynamicTypeName(std::string& out, const T& v);  // %T from the value
//   static bool IsNil(const T& v);           // a nil interface: <nil> for %v, %!d(<nil>) else
//   static const void* Address(const T& v);  // what %p prints; without it %p is a bad verb
//   static constexpr bool stringKind = true;  // counts as a string for Sprint's spacing
//   static constexpr bool composite = true;   // a pointer to it prints as &... at top level
//
//   template <>
//   struct gofmt::Formatter<ctserr::ErrorCodeT> {
//     static constexpr std::string_view typeName = "ctserr.ErrorCodeT";
//     static void Format(gofmt::State& st, ctserr::ErrorCodeT c) { st.Int(int(c)); }
//   };
//
// The specialization must be visible where the type is printed. The `Enable` parameter takes
// std::enable_if_t conditions (or use a requires-clause) to cover a family of types at once.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/gofmt/formatters.hpp"

namespace gofmt {

// Appends the text Sprintf would give straight into out.
template <class... A>
void Append(std::string& out, std::string_view format, const A&... args) {
  const detail::Arg argv[sizeof...(A) + 1] = {detail::makeArg(args)..., detail::Arg{}};
  detail::appendf(out, format, argv, sizeof...(A), false);
}

// format with its directives replaced by the arguments, as Go's fmt.Sprintf gives it (see
// the verbs above; misuse prints "%!d(MISSING)", "%!(EXTRA ...)" and the like).
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + (std::size_t{0} + ... + detail::sizeHint(args)));
  Append(out, format, args...);
  return out;
}

// The values' %v forms, with a blank between two operands when neither is a string (Go's
// fmt.Sprint).
template <class... A>
std::string Sprint(const A&... args) {
  const detail::Arg argv[sizeof...(A) + 1] = {detail::makeArg(args)..., detail::Arg{}};
  std::string out;
  out.reserve((sizeof...(A) + ... + detail::sizeHint(args)));
  detail::appendPrint(out, argv, sizeof...(A));
  return out;
}

// A plain error with the text Sprintf would give. %w takes an error as %v does (the result
// does not wrap it, unlike Go's fmt.Errorf).
template <class... A>
errors::error Errorf(std::string_view format, const A&... args) {
  const detail::Arg argv[sizeof...(A) + 1] = {detail::makeArg(args)..., detail::Arg{}};
  std::string out;
  out.reserve(format.size() + (std::size_t{0} + ... + detail::sizeHint(args)));
  detail::appendf(out, format, argv, sizeof...(A), true);
  return errors::New(std::move(out));
}

}  // namespace gofmt
