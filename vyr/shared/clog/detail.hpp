#pragma once
// Pieces of a log line, apart from the facade so that they can be checked on their own.

#include <string>
#include <string_view>

// GCC knows "clog" as the C99 complex logarithm built-in and warns where a namespace first
// takes that name; the package keeps its name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
#endif
namespace clog {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace clog::detail {

// The qualified name of a function from GCC's pretty form: return type, parameter lists,
// qualifiers and the "[with T = ...]" suffix removed, e.g. "void darest::HTTPRest::Do(int)"
// gives "darest::HTTPRest::Do". A lambda keeps GCC's "<lambda(...)>" part after its enclosing
// function's name.
std::string functionName(std::string_view pretty);

}  // namespace clog::detail
